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

Every image that the package decodes, in any format, is first held to one
limit: ``check_pixel_limit`` compares the size that the file declares with
``MAX_IMAGE_PIXELS`` before a pixel is decoded. A DICOM header is read from a
bounded amount of data: a deflated file is inflated up to
``MAX_DICOM_HEADER_BYTES`` for its header, and only as far as its declared
pixels need for its pixels. What the image libraries warn about becomes the
package's own message (``ImageReadError``, or a note of the preview).
"""

from __future__ import annotations

import contextlib
import io
import os
import threading
import warnings
import zlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any, BinaryIO

from quorin_dataset import _native
from quorin_dataset._options import PathLike, open_regular_file
from quorin_dataset.errors import QuorinError

INSTALL_HINT = "pip install quorin[images]"

_DICOM_SUFFIXES = {".dcm", ".dicom"}
# A DICOM file has a 128-byte preamble, then these four bytes.
_DICOM_MAGIC_OFFSET = 128
_DICOM_MAGIC = b"DICM"
_DEFLATED_SYNTAX = "1.2.840.10008.1.2.1.99"
_EXPLICIT_LITTLE_ENDIAN = "1.2.840.10008.1.2.1"
_PIXEL_DATA_TAGS = {0x7FE00008, 0x7FE00009, 0x7FE00010}

# The one limit for every image decode, whatever the format: 100 million
# pixels, 400 MB as RGBA.
MAX_IMAGE_PIXELS = 100_000_000
# The pixel data that a deflated DICOM may inflate to: the limit's pixels at
# four bytes each, as much as an RGBA picture of them takes.
MAX_DICOM_PIXEL_BYTES = 4 * MAX_IMAGE_PIXELS
# What a DICOM header (its elements before the pixel data) may take, inflated.
MAX_DICOM_HEADER_BYTES = 16 << 20
# Element values larger than this are not read with a header.
_DEFERRED_VALUE_BYTES = 1 << 20
_INFLATE_CHUNK = 1 << 20


class ImageReadError(QuorinError, ValueError):
    """An image whose size cannot be read: missing, unreadable or of an unknown format."""

    def __init__(self, path: PathLike, reason: str) -> None:
        super().__init__(f"{os.fsdecode(path)}: {reason}")
        self.path = os.fsdecode(path)
        self.reason = reason


class ImageTooLargeError(ImageReadError):
    """An image that declares more pixels than the package decodes."""


class MissingImageLibraryError(QuorinError, ImportError):
    """Pillow or pydicom is needed and not installed."""


def check_pixel_limit(path: PathLike, width: int, height: int, frames: int = 1) -> None:
    """Raises ``ImageTooLargeError`` when an image of ``width`` x ``height``
    pixels (as its header declares them), times the ``frames`` that one
    decode gives, is beyond ``MAX_IMAGE_PIXELS``.

    Every decode calls it with the declared size before it decodes a pixel.
    """
    if min(width, height, frames) < 0 or width * height * max(1, frames) > MAX_IMAGE_PIXELS:
        frames_text = f" x {frames} frames" if frames > 1 else ""
        raise ImageTooLargeError(
            path,
            f"{width} x {height} pixels{frames_text} is more than the {MAX_IMAGE_PIXELS:,} "
            "pixels that an image may have here",
        )


# The warning filters belong to the process: one block at a time, and a block
# inside another (on its thread) adds to the outer one's list.
_LIBRARY_WARNINGS_LOCK = threading.RLock()
_ACTIVE_WARNINGS = threading.local()


def _is_bomb_warning(category: type[Warning]) -> bool:
    return category.__name__ == "DecompressionBombWarning"


@contextlib.contextmanager
def library_warnings() -> Iterator[list[str]]:
    """The warnings that the image libraries give inside the block, as
    texts, instead of on standard error. Pillow's decompression bomb warning
    is left out: ``check_pixel_limit`` stands in its place."""
    outer: list[str] | None = getattr(_ACTIVE_WARNINGS, "messages", None)
    if outer is not None:
        yield outer
        return
    messages: list[str] = []
    with _LIBRARY_WARNINGS_LOCK, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _ACTIVE_WARNINGS.messages = messages
        try:
            yield messages
        finally:
            _ACTIVE_WARNINGS.messages = None
            messages.extend(
                str(warning.message) for warning in caught if not _is_bomb_warning(warning.category)
            )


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


def _pydicom(path: PathLike) -> Any:
    try:
        import pydicom
    except ImportError:
        raise MissingImageLibraryError(
            f"reading the DICOM file {os.fsdecode(path)} needs pydicom ({INSTALL_HINT})"
        ) from None
    return pydicom


def _inflated(path: PathLike, stream: BinaryIO, budget: int, *, cut: bool = False) -> bytes:
    """The rest of a deflated DICOM file inflated, at most ``budget`` bytes:
    cut there with ``cut``, else refused beyond it."""
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    data = bytearray()
    pending = b""
    while not inflater.eof and len(data) <= budget:
        if not pending:
            pending = stream.read(_INFLATE_CHUNK)
            if not pending:
                break
        data += inflater.decompress(pending, budget + 1 - len(data))
        pending = inflater.unconsumed_tail
    if len(data) > budget and not cut:
        raise ImageReadError(
            path, f"the deflated DICOM data inflates to more than {budget:,} bytes"
        )
    del data[budget:]
    return bytes(data)


def _file_meta(stream: BinaryIO) -> Any:
    """The file's meta information (group 2), the stream left after it; None
    where it cannot be read so (dcmread then says what is wrong)."""
    from pydicom.dataset import FileMetaDataset
    from pydicom.filereader import read_dataset, read_preamble

    try:
        read_preamble(stream, True)
        meta = read_dataset(stream, False, True, stop_when=lambda tag, vr, length: tag.group != 2)
        return FileMetaDataset(meta)
    except Exception:  # noqa: BLE001
        return None


def _pixel_bytes(dataset: Any) -> int:
    """The bytes that the pixel data of ``dataset`` declares, every frame."""
    bits = int(dataset.get("BitsAllocated", 8) or 8)
    samples = int(dataset.get("SamplesPerPixel", 1) or 1)
    frames = int(dataset.get("NumberOfFrames", 1) or 1)
    return int(dataset.Rows) * int(dataset.Columns) * samples * frames * ((bits + 7) // 8)


def _stop_at_pixels(seen: list[bool]) -> Any:
    def stop(tag: int, vr: str | None, length: int) -> bool:
        if int(tag) in _PIXEL_DATA_TAGS:
            seen.append(True)
            return True
        return False

    return stop


def read_dicom_data(path: PathLike, stream: BinaryIO, *, pixels: bool = False) -> Any:
    """The DICOM data set of the file open as ``stream``; without ``pixels``
    only its header, the elements before the pixel data.

    The memory is bounded by the file's size, and for a deflated file by
    ``MAX_DICOM_HEADER_BYTES`` plus the pixels that its header declares,
    which ``check_pixel_limit`` bounds. The result's ``has_pixel_data``
    attribute (set here) tells whether the file holds pixel data.
    Raises ``ImageReadError`` for a file that cannot be read so.
    """
    pydicom = _pydicom(path)
    try:
        with library_warnings():
            meta = _file_meta(stream)
            # pydicom would read the same meta information on its own, and
            # inflate a deflated file whole.
            if meta is None:
                raise ImageReadError(
                    path, "cannot be read as DICOM: its meta information is damaged"
                )
            if meta.get("TransferSyntaxUID", "") == _DEFLATED_SYNTAX:
                return _deflated_dicom(path, stream, meta, pixels)
            stream.seek(0)
            seen: list[bool] = []
            if pixels:
                dataset = pydicom.dcmread(stream, force=True)
                seen = [any(int(tag) in _PIXEL_DATA_TAGS for tag in dataset.keys())]
            else:
                from pydicom.filereader import read_partial

                dataset = read_partial(
                    stream, _stop_at_pixels(seen), defer_size=_DEFERRED_VALUE_BYTES, force=True
                )
            dataset.has_pixel_data = any(seen)
            return dataset
    except ImageReadError:
        raise
    except Exception as error:  # pydicom raises many kinds for a damaged file
        raise ImageReadError(path, f"cannot be read as DICOM: {error}") from None


def _deflated_dicom(path: PathLike, stream: BinaryIO, meta: Any, pixels: bool) -> Any:
    from pydicom.filereader import read_dataset

    start = stream.tell()
    prefix = _inflated(path, stream, MAX_DICOM_HEADER_BYTES, cut=True)
    seen: list[bool] = []
    try:
        header = read_dataset(
            io.BytesIO(prefix),
            False,
            True,
            stop_when=_stop_at_pixels(seen),
            defer_size=_DEFERRED_VALUE_BYTES,
        )
        if not seen and len(prefix) == MAX_DICOM_HEADER_BYTES:
            raise EOFError
    except EOFError:
        raise ImageReadError(
            path,
            f"the DICOM header inflates to more than {MAX_DICOM_HEADER_BYTES:,} bytes",
        ) from None
    header.file_meta = meta
    header.has_pixel_data = bool(seen)
    if not pixels or not seen:
        return header
    frames = int(header.get("NumberOfFrames", 1) or 1)
    # Inflating gives every frame at once: all of them count.
    check_pixel_limit(path, int(header.Columns), int(header.Rows), frames)
    pixel_bytes = _pixel_bytes(header)
    if pixel_bytes > MAX_DICOM_PIXEL_BYTES:
        raise ImageTooLargeError(
            path,
            f"its pixel data of {pixel_bytes:,} bytes is more than the "
            f"{MAX_DICOM_PIXEL_BYTES:,} bytes that it may inflate to",
        )
    stream.seek(start)
    data = _inflated(path, stream, MAX_DICOM_HEADER_BYTES + pixel_bytes + _INFLATE_CHUNK)
    dataset = read_dataset(io.BytesIO(data), False, True)
    dataset.file_meta = meta
    # Its data is inflated now.
    dataset.file_meta.TransferSyntaxUID = _EXPLICIT_LITTLE_ENDIAN
    dataset.has_pixel_data = True
    return dataset


def _dicom_size(path: Path, stream: BinaryIO) -> tuple[int, int]:
    dataset = read_dicom_data(path, stream)
    try:
        columns, rows = dataset.Columns, dataset.Rows
    except AttributeError:
        raise ImageReadError(path, "the DICOM file has no Rows or Columns") from None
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
        with library_warnings(), Image.open(stream) as image:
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
