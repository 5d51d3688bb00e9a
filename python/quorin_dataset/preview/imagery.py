"""The picture under a preview: PNG, JPEG and the other formats Pillow reads, and DICOM."""

from __future__ import annotations

import io
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

from quorin_dataset._options import open_regular_file
from quorin_dataset.images import (
    INSTALL_HINT,
    MAX_IMAGE_PIXELS,
    ImageReadError,
    check_pixel_limit,
    is_dicom,
    library_warnings,
    read_dicom,
)
from quorin_dataset.preview.reading import PreviewError

if TYPE_CHECKING:
    from PIL import Image as PILImage

# Formats that a browser shows as they are; others are embedded as PNG.
_BROWSER_FORMATS = {"PNG": "image/png", "JPEG": "image/jpeg"}


@dataclass
class Background:
    """An image file as the preview draws it."""

    path: Path
    size: tuple[int, int]
    dicom: bool
    # The browser format of the file when its bytes can be embedded unchanged.
    mime: str | None
    # What the image libraries warned about while it was read.
    notes: list[str] = field(default_factory=list)

    def picture(self) -> PILImage.Image:
        """The pixels, ready to show: 8-bit grey, RGB or RGBA."""
        with library_warnings() as warned:
            try:
                if self.dicom:
                    return _dicom_picture(self.path)
                return _display_ready(_open_picture(self.path))
            finally:
                self.notes.extend(f"{self.path}: {message}" for message in warned)

    def embedded(self) -> tuple[str, bytes]:
        """(media type, bytes) for a data URI: the file itself, or its pixels as PNG."""
        if self.mime is not None:
            return self.mime, _read_bytes(self.path)
        buffer = io.BytesIO()
        self.picture().save(buffer, format="PNG")
        return "image/png", buffer.getvalue()


def _pillow() -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise PreviewError(f"drawing over images needs Pillow ({INSTALL_HINT})") from None
    return Image


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise PreviewError(f"showing this image needs numpy ({INSTALL_HINT})") from None
    return numpy


def _read_bytes(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError as error:
        raise PreviewError(f"{path}: cannot be read: {error.strerror or error}") from None


def _within_limit(path: Path, size: tuple[int, int]) -> None:
    try:
        check_pixel_limit(path, *size)
    except ImageReadError as error:
        raise PreviewError(str(error)) from None


def _too_large(path: Path) -> PreviewError:
    """Pillow refuses to open an image of more than twice its own limit; the
    message is ours, with our limit."""
    return PreviewError(
        f"{path}: it declares more than the {MAX_IMAGE_PIXELS:,} pixels that an image may have here"
    )


def _open_picture(path: Path) -> PILImage.Image:
    Image = _pillow()
    try:
        picture = Image.open(path)
        # The header's size, before a pixel is decoded.
        _within_limit(path, picture.size)
        picture.load()
    except Image.DecompressionBombError:
        raise _too_large(path) from None
    except (OSError, ValueError) as error:
        raise PreviewError(f"{path}: cannot be read as an image: {error}") from None
    return picture  # type: ignore[no-any-return]


def _display_ready(picture: PILImage.Image) -> PILImage.Image:
    if picture.mode in ("L", "RGB", "RGBA"):
        return picture
    if picture.mode.startswith("I;16"):
        numpy = _numpy()
        return _pillow().fromarray(  # type: ignore[no-any-return]
            (numpy.asarray(picture).astype(numpy.uint32) // 257).astype(numpy.uint8)
        )
    if picture.mode in ("I", "F"):
        return _pillow().fromarray(_stretched(_numpy().asarray(picture)))  # type: ignore[no-any-return]
    return picture.convert("RGBA")


def _stretched(values: Any, low: float | None = None, high: float | None = None) -> Any:
    """Values from low to high as 0 to 255 (default: their minimum and maximum)."""
    numpy = _numpy()
    values = values.astype(numpy.float64)
    low = float(numpy.nanmin(values)) if low is None else low
    high = float(numpy.nanmax(values)) if high is None else high
    if not high > low:
        return numpy.zeros(values.shape, dtype=numpy.uint8)
    scaled = (values - low) * (255.0 / (high - low))
    return numpy.nan_to_num(numpy.clip(scaled, 0, 255)).astype(numpy.uint8)


def _first_value(value: Any) -> float | None:
    """A DICOM number that may hold several values (one per window), as a float."""
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        value = value[0] if len(value) else None
    try:
        return None if value is None else float(value)
    except (TypeError, ValueError):
        return None


def dicom_window(dataset: Any, values: Any) -> tuple[float, float]:
    """The value range shown from black to white: the stored window, else minimum to maximum."""
    numpy = _numpy()
    center = _first_value(dataset.get("WindowCenter"))
    width = _first_value(dataset.get("WindowWidth"))
    if center is not None and width is not None and width >= 1:
        # The linear window of DICOM: the centre is between two values.
        return center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2
    return float(numpy.nanmin(values)), float(numpy.nanmax(values))


def _first_frame(dataset: Any) -> Any:
    try:
        from pydicom.pixels import pixel_array  # type: ignore[attr-defined]
    except ImportError:  # pydicom before 3 decodes every frame
        frames = dataset.pixel_array
        return frames[0] if int(dataset.get("NumberOfFrames", 1) or 1) > 1 else frames
    return (
        pixel_array(dataset, index=0)
        if int(dataset.get("NumberOfFrames", 1) or 1) > 1
        else pixel_array(dataset)
    )


def _modality_values(values: Any, dataset: Any) -> Any:
    try:
        from pydicom.pixels import apply_modality_lut  # type: ignore[attr-defined]
    except ImportError:
        from pydicom.pixel_data_handlers.util import (  # type: ignore[no-redef]
            apply_modality_lut,
        )
    return apply_modality_lut(values, dataset)


def _dicom_picture(path: Path) -> PILImage.Image:
    Image = _pillow()
    try:
        dataset = _dicom_dataset(path, pixels=True)
        if not dataset.has_pixel_data:
            raise PreviewError(f"{path}: the DICOM file has no pixel data")
        _within_limit(path, (int(dataset.Columns), int(dataset.Rows)))
        values = _first_frame(dataset)
        if int(dataset.get("SamplesPerPixel", 1) or 1) == 3:
            colour = values if values.dtype.itemsize == 1 else _stretched(values)
            return Image.fromarray(colour)  # type: ignore[no-any-return]
        values = _modality_values(values, dataset)
        low, high = dicom_window(dataset, values)
        grey = _stretched(values, low, high)
        if str(dataset.get("PhotometricInterpretation", "")).upper() == "MONOCHROME1":
            grey = 255 - grey
        return Image.fromarray(grey)  # type: ignore[no-any-return]
    except PreviewError:
        raise
    # pydicom and its pixel decoders raise many kinds of error for a damaged file.
    except Exception as error:  # noqa: BLE001
        raise PreviewError(f"{path}: cannot be shown as DICOM: {error}") from None


def _dicom_dataset(path: Path, *, pixels: bool) -> Any:
    try:
        stream = open_regular_file(path)
        if stream is None:
            raise PreviewError(f"{path}: is not a regular file")
        with stream:
            return read_dicom(path, stream, pixels=pixels)
    except ImportError:
        raise PreviewError(
            f"showing the DICOM image {path} needs pydicom ({INSTALL_HINT})"
        ) from None
    except OSError as error:
        raise PreviewError(f"{path}: cannot be read: {error.strerror or error}") from None
    except ImageReadError as error:
        raise PreviewError(str(error)) from None


def _dicom_background(image: Path) -> Background:
    header = _dicom_dataset(image, pixels=False)
    try:
        size = int(header.Columns), int(header.Rows)
    except (AttributeError, TypeError, ValueError):
        raise PreviewError(f"{image}: the DICOM file has no Rows or Columns") from None
    if not header.has_pixel_data:
        raise PreviewError(f"{image}: the DICOM file has no pixel data")
    _within_limit(image, size)
    return Background(image, size, True, None)


def open_background(path: os.PathLike[str] | str) -> Background:
    """The image file at ``path``, read as far as its header."""
    image = Path(os.fspath(path))
    try:
        dicom = is_dicom(image)
    except ImageReadError as error:
        raise PreviewError(str(error)) from None
    if dicom:
        return _dicom_background(image)
    Image = _pillow()
    try:
        with library_warnings() as warned, Image.open(image) as picture:
            _within_limit(image, picture.size)
            background = Background(
                image, picture.size, False, _BROWSER_FORMATS.get(picture.format or "")
            )
    except Image.DecompressionBombError:
        raise _too_large(image) from None
    except (OSError, ValueError) as error:
        raise PreviewError(f"{image}: cannot be read as an image: {error}") from None
    background.notes.extend(f"{image}: {message}" for message in warned)
    return background
