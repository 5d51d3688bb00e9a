"""The picture under a preview: PNG, JPEG and the other formats Pillow reads, and DICOM."""

from __future__ import annotations

import io
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

from quorin_dataset.conversion import (
    ImageConversionError,
    dicom_facts,
    dicom_picture,
    read_dicom,
    read_dicom_facts,
    read_dicom_header,
)
from quorin_dataset.images import (
    INSTALL_HINT,
    MAX_IMAGE_PIXELS,
    ImageReadError,
    check_pixel_limit,
    is_dicom,
    library_warnings,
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
    # [row, column] millimetres per pixel, where a DICOM header gives them.
    pixel_spacing: tuple[float, float] | None = None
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


def _dicom_picture(path: Path) -> PILImage.Image:
    """The first frame of a DICOM file, windowed as the data set converts it."""
    try:
        facts = read_dicom_facts(str(path))
        dataset, _ = read_dicom(str(path), facts)
        return dicom_picture(dataset, facts, frame=1 if facts.frames > 1 else None).picture
    except PreviewError:
        raise
    except ImportError as error:
        raise PreviewError(f"showing the DICOM image {path} needs {error}") from None
    # pydicom and its pixel decoders raise many kinds of error for a damaged file.
    except Exception as error:  # noqa: BLE001
        raise PreviewError(f"{path}: cannot be shown as DICOM: {error}") from None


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


def _dicom_background(image: Path) -> Background:
    """A DICOM image from its header, read within the header budget."""
    try:
        header = read_dicom_header(str(image))
        facts = dicom_facts(header)
    except (ImageConversionError, ImportError) as error:
        raise PreviewError(str(error)) from None
    except (AttributeError, TypeError, ValueError):
        raise PreviewError(f"{image}: the DICOM file has no Rows or Columns") from None
    if not header.has_pixel_data:
        raise PreviewError(f"{image}: the DICOM file has no pixel data")
    size = (facts.columns, facts.rows)
    _within_limit(image, size)
    return Background(image, size, True, None, facts.pixel_spacing)
