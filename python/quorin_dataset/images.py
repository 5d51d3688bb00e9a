"""Where the image of an annotation file is, and how large it is.

An annotation file names its image in ``<FileName>``, often with the folder of
the machine it was drawn on (``C:\\Data\\CT\\slice_000.png``). Only the last
path component counts: the image is looked for beside the annotation file, or,
with an images folder, at the same relative folder below it as the annotation
file has below its input folder (``annotations/p1/s1/x.xml`` and
``images/p1/s1/x.png``).

Pixel sizes come from the image headers, read by Pillow (PNG, JPEG, TIFF, BMP
and the other formats it knows) or pydicom (DICOM ``Rows`` and ``Columns``,
without the pixel data). Both are optional: ``pip install quorin[images]``.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import BinaryIO

from quorin_dataset import _native
from quorin_dataset._options import PathLike, open_regular_file

INSTALL_HINT = "pip install quorin[images]"

_DICOM_SUFFIXES = {".dcm", ".dicom"}
# A DICOM file has a 128-byte preamble, then these four bytes.
_DICOM_MAGIC_OFFSET = 128
_DICOM_MAGIC = b"DICM"


# The most pixels (all frames together) that an image may declare before any
# of it is decoded: Pillow's own limit for a decompression bomb.
MAX_PIXELS = 2 * 89_478_485


def check_declared_pixels(width: int, height: int, frames: int = 1) -> None:
    """ValueError when a header declares more pixels than an image may have."""
    if width * height * max(1, frames) > MAX_PIXELS:
        frames_text = f" x {frames} frames" if frames > 1 else ""
        raise ValueError(
            f"declares {width} x {height} pixels{frames_text}, more than the {MAX_PIXELS:,} "
            "that an image may have"
        )


class ImageReadError(ValueError):
    """An image whose size cannot be read: missing, unreadable or of an unknown format."""

    def __init__(self, path: PathLike, reason: str) -> None:
        super().__init__(f"{os.fsdecode(path)}: {reason}")
        self.path = os.fsdecode(path)
        self.reason = reason


class MissingImageLibraryError(ImportError):
    """Pillow or pydicom is needed and not installed."""


def image_base_name(file_name: str) -> str:
    """The last path component of a ``<FileName>`` text, with either separator.

    Empty when that is empty, ``.`` or ``..``: such a text names no image. The
    data set builder names images by the same rule.
    """
    return _native.image_base_name(file_name)


def image_folder(
    annotation_path: PathLike,
    *,
    input_folder: PathLike | None = None,
    images: PathLike | None = None,
) -> Path:
    """The folder in which the image of ``annotation_path`` is looked for.

    Without ``images`` it is the annotation file's own folder. With it, the
    annotation file's folder relative to ``input_folder`` (the folder that was
    named as input; default: the annotation file's own folder) is taken below
    ``images``.
    """
    folder = Path(os.fspath(annotation_path)).parent
    if images is None:
        return folder
    images_root = Path(os.fspath(images))
    if input_folder is None:
        return images_root
    relative = os.path.relpath(folder, os.fspath(input_folder))
    if relative == os.curdir:
        return images_root
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        raise ValueError(
            f"{os.fsdecode(annotation_path)} is not below its input folder "
            f"{os.fsdecode(input_folder)}"
        )
    return images_root / relative


def image_path(
    annotation_path: PathLike,
    file_name: str,
    *,
    input_folder: PathLike | None = None,
    images: PathLike | None = None,
) -> Path | None:
    """Where the image of the annotation file should be; None when it names none."""
    name = image_base_name(file_name)
    if not name:
        return None
    return image_folder(annotation_path, input_folder=input_folder, images=images) / name


def _is_dicom(path: Path, stream: BinaryIO) -> bool:
    if path.suffix.lower() in _DICOM_SUFFIXES:
        return True
    stream.seek(_DICOM_MAGIC_OFFSET)
    magic = stream.read(len(_DICOM_MAGIC))
    stream.seek(0)
    return magic == _DICOM_MAGIC


def _dicom_size(path: Path, stream: BinaryIO) -> tuple[int, int]:
    try:
        import pydicom
    except ImportError:
        raise MissingImageLibraryError(
            f"reading the size of {path} needs pydicom ({INSTALL_HINT})"
        ) from None
    try:
        dataset = pydicom.dcmread(stream, stop_before_pixels=True, force=True)
        columns, rows = dataset.Columns, dataset.Rows
    except AttributeError:
        raise ImageReadError(path, "the DICOM file has no Rows or Columns") from None
    except Exception as error:  # pydicom raises many kinds for a damaged file
        raise ImageReadError(path, f"cannot be read as DICOM: {error}") from None
    return int(columns), int(rows)


def _picture_size(path: Path, stream: BinaryIO) -> tuple[int, int]:
    width, height, _ = _picture_header(path, stream)
    return width, height


def _picture_header(path: Path, stream: BinaryIO) -> tuple[int, int, str]:
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise MissingImageLibraryError(
            f"reading the size of {path} needs Pillow ({INSTALL_HINT})"
        ) from None
    try:
        # Opening reads the header only; the pixels are decoded on demand.
        with Image.open(stream) as image:
            width, height = image.size
            found = image.format or ""
    except UnidentifiedImageError:
        raise ImageReadError(path, "is not an image of a known format") from None
    except (OSError, ValueError, Image.DecompressionBombError) as error:
        raise ImageReadError(path, f"cannot be read: {error}") from None
    return int(width), int(height), found


def _opened(image: Path) -> BinaryIO:
    try:
        stream = open_regular_file(image)
    except FileNotFoundError:
        raise ImageReadError(image, "does not exist") from None
    except OSError as error:
        raise ImageReadError(image, f"cannot be read: {error.strerror or error}") from None
    if stream is None:
        raise ImageReadError(image, "is not a regular file")
    return stream


def _sniffed_dicom(image: Path, stream: BinaryIO) -> bool:
    try:
        return _is_dicom(image, stream)
    except OSError as error:
        raise ImageReadError(image, f"cannot be read: {error.strerror or error}") from None


def is_dicom(path: PathLike) -> bool:
    """Whether the file is DICOM, by its suffix or its magic bytes.

    Raises ``ImageReadError`` as ``image_size`` does for a file that cannot be read.
    """
    image = Path(os.fspath(path))
    with _opened(image) as stream:
        return _sniffed_dicom(image, stream)


def image_size(path: PathLike) -> tuple[int, int]:
    """(width, height) in pixels, from the image's header.

    Raises ``ImageReadError`` for a file that is missing, is not a regular
    file or is not an image, and ``MissingImageLibraryError`` when the library
    for its format is not installed.
    """
    image = Path(os.fspath(path))
    with _opened(image) as stream:
        dicom = _sniffed_dicom(image, stream)
        return _dicom_size(image, stream) if dicom else _picture_size(image, stream)


def image_header(path: PathLike) -> tuple[int, int, str]:
    """(width, height, format) from the image's header; the format is Pillow's
    name for it ("PNG", "JPEG", ...) or "DICOM". Raises as ``image_size`` does."""
    image = Path(os.fspath(path))
    with _opened(image) as stream:
        if _sniffed_dicom(image, stream):
            return (*_dicom_size(image, stream), "DICOM")
        return _picture_header(image, stream)
