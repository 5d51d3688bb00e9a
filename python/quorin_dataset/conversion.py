"""DICOM and other images as files that training code opens: PNG, or the source itself.

How a DICOM image becomes pixels (``dicom=``):

- ``windowed`` (the default): 8-bit grey. The stored values are rescaled
  (Rescale Slope and Intercept, or the Modality LUT) and mapped through the
  linear DICOM window: the file's first Window Center and Width, or the one
  given, or the full range of the values when neither is there. MONOCHROME1
  is inverted.
- ``raw16``: 16-bit grey holding the stored values exactly, plus an offset
  (half the stored range for signed values) so that they fit; the original
  value is ``(grey - offset) * slope + intercept``.

Colour DICOM (RGB and the YBR kinds) becomes RGB in both. The decoders are
pydicom and its pixel handlers; a compressed transfer syntax whose handler is
missing names the package that decodes it.
"""

from __future__ import annotations

import io
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, get_args

from quorin_dataset._options import open_regular_file
from quorin_dataset.errors import QuorinError
from quorin_dataset.images import (
    INSTALL_HINT,
    ImageReadError,
    ImageTooLargeError,
    MissingImageLibraryError,
    check_pixel_limit,
    read_dicom_data,
)

if TYPE_CHECKING:
    from PIL import Image as PILImage

DicomMode = Literal["windowed", "raw16"]
DICOM_MODES: tuple[str, ...] = get_args(DicomMode)
DEFAULT_DICOM: DicomMode = "windowed"

# What decodes each family of compressed transfer syntaxes, for the message
# when none is installed.
_DECODER_EXTRAS = {
    "1.2.840.10008.1.2.4.50": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.51": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.57": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.70": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.80": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.81": "pylibjpeg pylibjpeg-libjpeg",
    "1.2.840.10008.1.2.4.90": "pylibjpeg pylibjpeg-openjpeg",
    "1.2.840.10008.1.2.4.91": "pylibjpeg pylibjpeg-openjpeg",
    "1.2.840.10008.1.2.4.201": "pylibjpeg pylibjpeg-openjpeg",
    "1.2.840.10008.1.2.4.202": "pylibjpeg pylibjpeg-openjpeg",
    "1.2.840.10008.1.2.4.203": "pylibjpeg pylibjpeg-openjpeg",
    "1.2.840.10008.1.2.5": "pylibjpeg pylibjpeg-rle",
}
_GREY_INTERPRETATIONS = {"MONOCHROME1", "MONOCHROME2", ""}
_COLOUR_INTERPRETATIONS = {
    "RGB",
    "YBR_FULL",
    "YBR_FULL_422",
    "YBR_ICT",
    "YBR_RCT",
    "YBR_PARTIAL_420",
}


# zlib's level for the PNG files: 16-bit slices take 19 ms at 3 and 92 ms at
# 6 (512 x 512 CT), for 3 % more bytes; 8-bit ones about 5 ms at either.
PNG_COMPRESSION = 3


class ImageConversionError(QuorinError, ValueError):
    """An image that cannot be converted; the message names it and says why."""


@dataclass(frozen=True)
class Window:
    """A linear DICOM window: values from center - width/2 to center + width/2 span black to white."""

    center: float
    width: float


def parse_window(text: str) -> Window:
    """``"C,W"`` as a window; ValueError for anything else."""
    parts = text.split(",")
    try:
        center, width = (float(part) for part in parts)
    except ValueError:
        raise ValueError(f"a window is CENTER,WIDTH (two numbers), not {text!r}") from None
    if not (math.isfinite(center) and math.isfinite(width)) or width < 1:
        raise ValueError(f"a window's width is at least 1 and both are finite, not {text!r}")
    return Window(center, width)


def checked_dicom_mode(dicom: str) -> DicomMode:
    if dicom not in DICOM_MODES:
        raise ValueError(f"dicom must be one of {', '.join(DICOM_MODES)}, not {dicom!r}")
    return dicom  # type: ignore[return-value]


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise MissingImageLibraryError(f"converting images needs numpy ({INSTALL_HINT})") from None
    return numpy


def _pillow() -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise MissingImageLibraryError(f"converting images needs Pillow ({INSTALL_HINT})") from None
    return Image


def pydicom_module() -> Any:
    try:
        import pydicom
    except ImportError:
        raise MissingImageLibraryError(
            f"reading DICOM images needs pydicom ({INSTALL_HINT})"
        ) from None
    return pydicom


def first_value(value: Any) -> float | None:
    """A DICOM number that may hold several values (one per window), as a float."""
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        value = value[0] if len(value) else None
    try:
        number = None if value is None else float(value)
    except (TypeError, ValueError):
        return None
    return number if number is not None and math.isfinite(number) else None


def _whole(dataset: Any, keyword: str, default: int) -> int:
    value = dataset.get(keyword, default)
    try:
        return int(value if value not in (None, "") else default)
    except (TypeError, ValueError):
        return default


@dataclass(frozen=True)
class DicomFacts:
    """What the conversion and the data set take from a DICOM header."""

    rows: int
    columns: int
    frames: int
    samples: int
    photometric: str
    bits_allocated: int
    bits_stored: int
    signed: bool
    slope: float | None
    intercept: float | None
    window: Window | None
    # [row, column] spacing in millimetres.
    pixel_spacing: tuple[float, float] | None
    transfer_syntax: str
    # Why the Rescale Slope or Intercept that the file gives cannot be applied.
    rescale_problem: str | None = None
    # Whether a Modality LUT, not the slope and intercept, rescales the values.
    modality_lut: bool = False

    @property
    def colour(self) -> bool:
        return self.samples == 3 or self.photometric in _COLOUR_INTERPRETATIONS


def _pixel_spacing(dataset: Any) -> tuple[float, float] | None:
    for keyword in ("PixelSpacing", "ImagerPixelSpacing"):
        value = dataset.get(keyword)
        if value is None or isinstance(value, (str, bytes)):
            continue
        try:
            row, column = (float(part) for part in value)
        except (TypeError, ValueError):
            continue
        # A pixel's area must be a number too: 1e200 squared is none.
        area = row * column
        if row > 0 and column > 0 and math.isfinite(area) and area > 0:
            return row, column
    return None


def _window_of(center: float | None, width: float | None) -> Window | None:
    if center is None or width is None or width < 1:
        return None
    return Window(center, width)


def _rescale_problem(dataset: Any) -> str | None:
    """Why the file's Rescale Slope or Intercept, where it gives them, cannot be applied."""
    for keyword in ("RescaleSlope", "RescaleIntercept"):
        if keyword not in dataset:
            continue
        number = first_value(dataset.get(keyword))
        if number is None:
            return f"has a {keyword} that is not a finite number"
        if keyword == "RescaleSlope" and number == 0:
            return "has a RescaleSlope of 0, which makes every value one"
    return None


def dicom_facts(dataset: Any) -> DicomFacts:
    """The facts of a DICOM data set read as far as its header."""
    center = first_value(dataset.get("WindowCenter"))
    width = first_value(dataset.get("WindowWidth"))
    meta = getattr(dataset, "file_meta", None)
    syntax = str(meta.get("TransferSyntaxUID", "")) if meta is not None else ""
    rescaled = "RescaleSlope" in dataset and "RescaleIntercept" in dataset
    return DicomFacts(
        rows=_whole(dataset, "Rows", 0),
        columns=_whole(dataset, "Columns", 0),
        frames=max(1, _whole(dataset, "NumberOfFrames", 1)),
        samples=_whole(dataset, "SamplesPerPixel", 1),
        photometric=str(dataset.get("PhotometricInterpretation", "") or "").upper(),
        bits_allocated=_whole(dataset, "BitsAllocated", 0),
        bits_stored=_whole(dataset, "BitsStored", _whole(dataset, "BitsAllocated", 0)),
        signed=_whole(dataset, "PixelRepresentation", 0) == 1,
        # Rescaled only by both, as pydicom rescales (one alone changes nothing).
        slope=first_value(dataset.get("RescaleSlope")) if rescaled else None,
        intercept=first_value(dataset.get("RescaleIntercept")) if rescaled else None,
        window=_window_of(center, width),
        pixel_spacing=_pixel_spacing(dataset),
        transfer_syntax=syntax,
        rescale_problem=_rescale_problem(dataset),
        modality_lut=bool(dataset.get("ModalityLUTSequence")),
    )


def _bounded_dicom(path: str, pixels: bool) -> Any:
    """The DICOM file read within the header budget (``images.read_dicom_data``)."""
    pydicom_module()
    try:
        stream = open_regular_file(path)
        if stream is None:
            raise ImageConversionError(f"{path}: is not a regular file")
        with stream:
            return read_dicom_data(path, stream, pixels=pixels)
    except OSError as error:
        raise ImageConversionError(f"{path}: cannot be read: {error.strerror or error}") from None
    except ImageReadError as error:
        raise ImageConversionError(str(error)) from None


def read_dicom_header(path: str) -> Any:
    """The header of the DICOM file at ``path``, without its pixel data; its
    ``has_pixel_data`` tells whether the file holds any."""
    return _bounded_dicom(path, pixels=False)


def read_dicom_facts(path: str) -> DicomFacts:
    """The header facts of the DICOM file at ``path``, without its pixel data."""
    header = read_dicom_header(path)
    try:
        return dicom_facts(header)
    # pydicom raises many kinds of error for a damaged file.
    except Exception as error:  # noqa: BLE001
        raise ImageConversionError(f"{path}: cannot be read as DICOM: {error}") from None


def _missing_decoder(facts: DicomFacts) -> str | None:
    """The packages to install when no installed handler decodes the transfer syntax."""
    extra = _DECODER_EXTRAS.get(facts.transfer_syntax)
    if extra is None:
        return None
    try:
        from pydicom.pixels import get_decoder  # type: ignore[attr-defined]
    except ImportError:  # pydicom before 3: its handlers report at decoding
        return None
    try:
        available = get_decoder(facts.transfer_syntax).is_available
    except (NotImplementedError, ValueError):
        available = False
    return None if available else extra


def missing_frame(facts: DicomFacts, frame: int | None) -> str | None:
    """Why the file has no frame ``frame`` (from 1), or None."""
    if frame is not None and not 1 <= frame <= facts.frames:
        return f"has {facts.frames} frame{'s' * (facts.frames != 1)}, not a frame {frame}"
    return None


def conversion_problem(facts: DicomFacts, mode: DicomMode, frame: int | None) -> str | None:
    """Why a DICOM image with these facts cannot be converted, or None."""
    if facts.rows <= 0 or facts.columns <= 0:
        return "the DICOM file has no Rows or Columns"
    try:
        check_pixel_limit("", facts.columns, facts.rows, facts.frames)
    except ImageTooLargeError as error:
        return error.reason
    if frame is None and facts.frames > 1:
        return (
            f"is a multi-frame DICOM ({facts.frames} frames); name the frame in <FileName> "
            "as file.dcm#N (N from 1)"
        )
    missing = missing_frame(facts, frame)
    if missing:
        return missing
    if facts.photometric not in _GREY_INTERPRETATIONS and not facts.colour:
        return f"has the photometric interpretation {facts.photometric!r}, which is not converted"
    if facts.colour:
        if facts.bits_allocated != 8:
            return f"is colour DICOM of {facts.bits_allocated} bits; only 8-bit colour is converted"
    elif facts.bits_allocated not in (1, 8, 16, 32):
        return f"has {facts.bits_allocated} bits per pixel, which is not converted"
    elif not 1 <= facts.bits_stored <= facts.bits_allocated:
        return (
            f"stores {facts.bits_stored} bits per pixel in {facts.bits_allocated}, which cannot be"
        )
    elif facts.rescale_problem:
        return facts.rescale_problem
    elif mode == "raw16" and facts.bits_stored > 16:
        return f"stores {facts.bits_stored} bits per pixel; raw16 keeps at most 16"
    elif mode == "raw16" and facts.modality_lut:
        return (
            "is rescaled by a Modality LUT, which a raw16 entry cannot record; convert it windowed"
        )
    extra = _missing_decoder(facts)
    if extra:
        return (
            f"is compressed ({facts.transfer_syntax}) and no installed decoder reads it: "
            f"pip install {extra}"
        )
    return None


def frame_values(dataset: Any, frame: int | None) -> Any:
    """The stored values of one frame (from 1), or of the only one."""
    try:
        from pydicom.pixels import pixel_array  # type: ignore[attr-defined]
    except ImportError:  # pydicom before 3 decodes every frame
        values = dataset.pixel_array
        return values[(frame or 1) - 1] if _whole(dataset, "NumberOfFrames", 1) > 1 else values
    if _whole(dataset, "NumberOfFrames", 1) > 1:
        return pixel_array(dataset, index=(frame or 1) - 1)
    return pixel_array(dataset)


def modality_values(values: Any, dataset: Any) -> Any:
    """The stored values rescaled (slope and intercept, or the Modality LUT)."""
    try:
        from pydicom.pixels import apply_modality_lut  # type: ignore[attr-defined]
    except ImportError:
        from pydicom.pixel_data_handlers.util import (  # type: ignore[no-redef]
            apply_modality_lut,
        )
    return apply_modality_lut(values, dataset)


def full_range_window(values: Any) -> Window:
    """The window that maps the smallest value to black and the largest to white."""
    numpy = _numpy()
    low, high = float(numpy.nanmin(values)), float(numpy.nanmax(values))
    return Window((low + high) / 2 + 0.5, high - low + 1)


def windowed_grey(values: Any, window: Window) -> Any:
    """Values through the linear DICOM window, as 8-bit grey (rounded)."""
    numpy = _numpy()
    values = numpy.asarray(values, dtype=numpy.float64)
    if window.width <= 1:
        return numpy.where(values <= window.center - 0.5, 0, 255).astype(numpy.uint8)
    scaled = ((values - (window.center - 0.5)) / (window.width - 1) + 0.5) * 255.0
    return numpy.rint(numpy.nan_to_num(numpy.clip(scaled, 0, 255))).astype(numpy.uint8)


# Whole stored values spanning at most this many are windowed through a table
# of every value between the smallest and the largest.
_MOST_TABLE_VALUES = 1 << 17


def _windowed(values: Any, dataset: Any, window: Window | None) -> tuple[Any, Window]:
    """Stored values rescaled and windowed to grey; the full range without a window."""
    numpy = _numpy()
    if values.dtype.kind not in "iu" or values.size == 0:
        rescaled = modality_values(values, dataset)
        used = window or full_range_window(rescaled)
        return windowed_grey(rescaled, used), used
    low, high = int(values.min()), int(values.max())
    if high - low >= _MOST_TABLE_VALUES:
        rescaled = modality_values(values, dataset)
        used = window or full_range_window(rescaled)
        return windowed_grey(rescaled, used), used
    # The same function of each value, worked out once per value: the rescale
    # and the window cost a few operations per distinct value, not per pixel.
    index = values.astype(numpy.intp)
    index -= low
    table = modality_values(numpy.arange(low, high + 1).astype(values.dtype), dataset)
    if window is None:
        # A Modality LUT need not be monotonic: only the values present count.
        present = table[index] if "ModalityLUTSequence" in dataset else table
        window = full_range_window(present)
    return windowed_grey(table, window)[index], window


def raw16_offset(facts: DicomFacts) -> int:
    """What is added to every stored value so that it fits 0 to 65,535."""
    return 1 << (facts.bits_stored - 1) if facts.signed else 0


@dataclass(frozen=True)
class DicomPicture:
    """A DICOM frame as pixels, and how they were made."""

    picture: PILImage.Image
    # The window of a windowed grey image; None for raw16 and colour.
    window: Window | None = None
    offset: int | None = None


def dicom_picture(
    dataset: Any,
    facts: DicomFacts,
    mode: DicomMode = DEFAULT_DICOM,
    window: Window | None = None,
    frame: int | None = None,
) -> DicomPicture:
    """One frame of a DICOM data set (read with its pixels) as a picture.

    ``window`` replaces the file's own; without either, the full range of the
    values is shown.
    """
    Image = _pillow()
    numpy = _numpy()
    values = frame_values(dataset, frame)
    if facts.colour:
        if facts.photometric.startswith("YBR") and not _converts_colour_itself():
            from pydicom.pixel_data_handlers.util import convert_color_space

            values = convert_color_space(values, facts.photometric, "RGB")
        rgb = numpy.ascontiguousarray(values, dtype=numpy.uint8)
        return DicomPicture(Image.fromarray(rgb, "RGB"))
    if mode == "raw16":
        offset = raw16_offset(facts)
        shifted = numpy.asarray(values, dtype=numpy.int64) + offset
        return DicomPicture(Image.fromarray(shifted.astype(numpy.uint16)), offset=offset)
    # Values beyond what a float holds are refused below, not warned about.
    with numpy.errstate(over="ignore", invalid="ignore"):
        grey, used = _windowed(values, dataset, window or facts.window)
    if not (math.isfinite(used.center) and math.isfinite(used.width)):
        # Rescaled beyond what a float holds: no window shows such values.
        raise ValueError("its rescaled values are not all finite numbers")
    if facts.photometric == "MONOCHROME1":
        grey = 255 - grey
    return DicomPicture(Image.fromarray(grey), window=used)


def _converts_colour_itself() -> bool:
    """Whether pydicom's own pixel_array gives YBR data as RGB (pydicom 3 does)."""
    try:
        from pydicom.pixels import pixel_array  # type: ignore[attr-defined]  # noqa: F401
    except ImportError:
        return False
    return True


def png_bytes(picture: PILImage.Image) -> bytes:
    """The picture as a PNG file: the same pixels give the same bytes."""
    buffer = io.BytesIO()
    picture.save(buffer, format="PNG", compress_level=PNG_COMPRESSION)
    return buffer.getvalue()


def read_dicom(path: str, facts: DicomFacts | None = None) -> tuple[Any, DicomFacts]:
    """The DICOM file with its pixel data, and its facts.

    One frame is decoded from it: its declared size is held to the one
    pixel limit first (the whole pixel data of a deflated file, which is
    inflated at once, by ``images.read_dicom_data``).
    """
    facts = facts or read_dicom_facts(path)
    try:
        check_pixel_limit(path, facts.columns, facts.rows)
    except ImageTooLargeError as error:
        raise ImageConversionError(str(error)) from None
    dataset = _bounded_dicom(path, pixels=True)
    if not dataset.has_pixel_data:
        raise ImageConversionError(f"{path}: the DICOM file has no pixel data")
    return dataset, facts
