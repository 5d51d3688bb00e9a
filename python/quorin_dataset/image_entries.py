"""What a data set's image entries say of their images, and the converted image tree.

The builder calls one ``ImageEntries`` for each usable file's image, in input
order, with the size that the annotation file gives. It reads the image's
header, checks the size, and says what the entry holds beyond it: the pixel
spacing of a DICOM image (and so the area of each annotation in mm²) and,
with an output folder for images, the converted file and how it was made.
The conversions themselves run on a pool of threads while the build reads
on, each into a new file beside its place; ``finish`` waits for them and
only then, before the data set is written, renames each into its place. So a
data set never names an image that is not there, every image is written
whole, and a build that fails or is interrupted leaves the images of the
previous build as they were.

Nothing that identifies a person (names, IDs, dates of birth) is read into
the entries: only sizes, spacing, window, rescaling and paths.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import os
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from quorin_dataset import conversion
from quorin_dataset._options import make_parent_folders, remove_made_folders
from quorin_dataset.conversion import (
    DicomFacts,
    DicomMode,
    ImageConversionError,
    Window,
    conversion_problem,
    dicom_picture,
    missing_frame,
    png_bytes,
    read_dicom,
    read_dicom_facts,
)
from quorin_dataset.images import (
    MAX_IMAGE_PIXELS,
    ImageReadError,
    ImageTooLargeError,
    check_pixel_limit,
    image_header,
    is_dicom,
    library_warnings,
)
from quorin_dataset.linking import DEFAULT_LINK, place_file, temporary_beside, write_bytes

if TYPE_CHECKING:
    from PIL import Image as PILImage

Member = tuple[str, str | int | float | list[float]]
Verdict = tuple[bytes, str, list[Member], float]

# Formats that training code opens as they are: linked or copied unchanged.
_KEPT_FORMATS = {"PNG", "JPEG"}
# "cine.dcm#3": frame 3 (from 1) of a multi-frame file.
_FRAME_SUFFIX = re.compile(r"^(?P<file>.+)#(?P<frame>[0-9]{1,9})$")
# Pillow modes that PNG holds as they are.
_PNG_MODES = {"1", "L", "LA", "P", "RGB", "RGBA", "I;16"}
# Conversions queued ahead of the build, per worker.
_QUEUED_PER_WORKER = 2


def _encoded(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def size_mismatch(path: str, size: tuple[int, int], width: int, height: int) -> str:
    return (
        f"the image {path} is {size[0]}x{size[1]} pixels, not {width}x{height} as the "
        "annotation file says"
    )


def relative_to(path: str, root: str) -> str:
    """``path`` relative to ``root``, with '/' separators."""
    return os.path.relpath(os.path.abspath(path), root).replace(os.sep, "/")


@dataclass(frozen=True)
class _Source:
    path: str
    frame: int | None


def _source_of(path: str) -> _Source:
    if not os.path.lexists(path):
        match = _FRAME_SUFFIX.match(path)
        if match and os.path.lexists(match["file"]):
            return _Source(match["file"], int(match["frame"]))
    return _Source(path, None)


@dataclass(frozen=True)
class ConversionSettings:
    """How the images are put into the output folder."""

    folder: str
    dicom: DicomMode = conversion.DEFAULT_DICOM
    window: Window | None = None
    link: str = DEFAULT_LINK
    workers: int = 1


def _dicom_members(
    facts: DicomFacts, made: conversion.DicomPicture | None, settings: ConversionSettings | None
) -> list[Member]:
    members: list[Member] = []
    if facts.pixel_spacing is not None:
        members.append(("pixel_spacing", list(facts.pixel_spacing)))
    if settings is None or facts.colour:
        return members
    members.append(("dicom_conversion", settings.dicom))
    if settings.dicom == "raw16":
        members += [
            ("raw16_offset", conversion.raw16_offset(facts)),
            ("rescale_slope", 1.0 if facts.slope is None else facts.slope),
            ("rescale_intercept", 0.0 if facts.intercept is None else facts.intercept),
        ]
        return members
    if facts.slope is not None:
        members.append(("rescale_slope", facts.slope))
    if facts.intercept is not None:
        members.append(("rescale_intercept", facts.intercept))
    window = made.window if made is not None else settings.window or facts.window
    if window is not None:
        members += [("window_center", window.center), ("window_width", window.width)]
    return members


def _convert_dicom(
    source: _Source, target: str, facts: DicomFacts, settings: ConversionSettings
) -> None:
    try:
        dataset, _ = read_dicom(source.path, facts)
        made = dicom_picture(dataset, facts, settings.dicom, settings.window, source.frame)
    except ImageConversionError:
        raise
    # pydicom's pixel handlers raise many kinds of error for damaged data.
    except Exception as error:  # noqa: BLE001
        raise ImageConversionError(f"{source.path}: cannot be converted: {error}") from None
    write_bytes(target, png_bytes(made.picture))


def _write_picture(picture: PILImage.Image, target: str) -> None:
    write_bytes(target, png_bytes(picture))


def _png_ready(source: str, picture: PILImage.Image) -> PILImage.Image:
    """The picture in a mode that PNG holds, its values unchanged."""
    if picture.mode in _PNG_MODES:
        return picture
    if picture.mode.startswith("I") or picture.mode == "F":
        import numpy
        from PIL import Image

        values = numpy.asarray(picture)
        whole = numpy.array_equal(values, numpy.round(values))
        if values.size and whole and values.min() >= 0 and values.max() <= 0xFFFF:
            return Image.fromarray(values.astype(numpy.uint16))
        raise ImageConversionError(
            f"{source}: holds values that 16-bit PNG cannot keep exactly (mode {picture.mode})"
        )
    return picture.convert("RGBA" if "A" in picture.mode else "RGB")


def _convert_picture(source: str, target: str) -> None:
    from PIL import Image

    try:
        with library_warnings(), Image.open(source) as opened:
            # The header's size, before a pixel is decoded.
            check_pixel_limit(source, *opened.size)
            opened.load()
            data = png_bytes(_png_ready(source, opened))
    except ImageTooLargeError as error:
        raise ImageConversionError(str(error)) from None
    except Image.DecompressionBombError:
        raise ImageConversionError(
            f"{source}: it declares more than the {MAX_IMAGE_PIXELS:,} pixels that an image "
            "may have here"
        ) from None
    except (OSError, ValueError) as error:
        raise ImageConversionError(f"{source}: cannot be converted: {error}") from None
    write_bytes(target, data)


class ImageEntries:
    """The builder's image check: size, entry members and, with settings, conversion.

    ``folders`` maps each image folder that the builder passes to the folder
    below the input folder that its annotation files are in: the converted
    tree keeps that layout. ``root`` is the data set's image root.
    """

    def __init__(
        self,
        root: str,
        folders: dict[str, str] | None = None,
        settings: ConversionSettings | None = None,
    ) -> None:
        self._root = root
        self._folders = folders or {}
        self._settings = settings
        self._claimed: dict[str, str] = {}
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        self._queued: collections.deque[concurrent.futures.Future[None]] = collections.deque()
        # (new file, its place) of every image queued, in input order.
        self._staged: list[tuple[str, str]] = []
        # Folders made for the images, taken back (as far as they stay empty)
        # when the build fails.
        self._made: list[str] = []
        if settings is not None:
            if os.path.lexists(settings.folder) and not os.path.isdir(settings.folder):
                raise ValueError(
                    f"the images folder {settings.folder} is there but is not a folder"
                )
            self._made += make_parent_folders(os.path.join(settings.folder, "_"))
            self._pool = concurrent.futures.ThreadPoolExecutor(
                max_workers=settings.workers, thread_name_prefix="quorin-images"
            )

    def __call__(self, image: bytes, width: int, height: int) -> bytes | Verdict:
        # A failed conversion stops the build (its file's text is written
        # already), never makes a later file bad input.
        self._raise_failed()
        verdict = self._checked(os.fsdecode(image), width, height)
        self._wait_for_room()
        return verdict

    def _checked(self, path: str, width: int, height: int) -> bytes | Verdict:
        source = _source_of(path)
        try:
            if is_dicom(source.path):
                return self._dicom(path, source, width, height)
            if source.frame is not None:
                return _encoded(f"the image {path}: only a DICOM file has frames")
            found = image_header(source.path)
        except ImageReadError as error:
            return _encoded(f"the image {error}")
        except ImageConversionError as error:
            return _encoded(f"the image {error}")
        if found[:2] != (width, height):
            return _encoded(size_mismatch(path, found[:2], width, height))
        if self._settings is None:
            return b""
        keep = found[2] in _KEPT_FORMATS
        if not keep:
            try:
                check_pixel_limit(path, *found[:2])
            except ImageReadError as error:
                return _encoded(f"the image {error}")
        target = self._target(path, source.path, os.path.basename(path) if keep else None)
        if isinstance(target, bytes):
            return target
        settings = self._settings
        if keep:
            self._queue(place_file, source.path, target, settings.link)
        else:
            self._queue(_convert_picture, source.path, target)
        return self._verdict(target, source.path, [], 0.0)

    def _dicom(self, path: str, source: _Source, width: int, height: int) -> bytes | Verdict:
        facts = read_dicom_facts(source.path)
        if facts.rows <= 0 or facts.columns <= 0:
            return _encoded(f"the image {path}: the DICOM file has no Rows or Columns")
        if (facts.columns, facts.rows) != (width, height):
            return _encoded(size_mismatch(path, (facts.columns, facts.rows), width, height))
        settings = self._settings
        area = facts.pixel_spacing[0] * facts.pixel_spacing[1] if facts.pixel_spacing else 0.0
        if settings is None:
            missing = missing_frame(facts, source.frame)
            if missing:
                return _encoded(f"the image {path}: {missing}")
            return self._verdict("", None, _dicom_members(facts, None, None), area)
        problem = conversion_problem(facts, settings.dicom, source.frame)
        if problem:
            return _encoded(f"the image {path}: {problem}")
        target = self._target(path, source.path, None)
        if isinstance(target, bytes):
            return target
        made = None
        if (
            settings.dicom == "windowed"
            and not facts.colour
            and (settings.window or facts.window) is None
        ):
            # The window is the values' full range, which the entry records:
            # known only from the pixels, so this one is made here.
            try:
                dataset, _ = read_dicom(source.path, facts)
                made = dicom_picture(dataset, facts, "windowed", None, source.frame)
            except ImageConversionError as error:
                return _encoded(f"the image {error}")
            except Exception as error:  # noqa: BLE001
                return _encoded(f"the image {source.path}: cannot be converted: {error}")
            self._queue(_write_picture, made.picture, target)
        else:
            self._queue(_convert_dicom, source, target, facts, settings)
        members = _dicom_members(facts, made, settings)
        if source.frame is not None:
            members.append(("frame", source.frame))
        return self._verdict(target, source.path, members, area)

    def _target(self, path: str, source: str, kept_name: str | None) -> str | bytes:
        """Where the image goes below the output folder, or why it cannot."""
        assert self._settings is not None
        folder = self._folders.get(os.path.dirname(path), "")
        name = kept_name or _converted_name(os.path.basename(path))
        target = os.path.join(self._settings.folder, folder, name)
        key = os.path.normcase(os.path.abspath(target))
        earlier = self._claimed.get(key)
        if earlier is not None:
            return _encoded(f"its converted image {target} is that of {earlier} already")
        # Into the source's own folder, a converted x.dcm would replace an x.png beside it.
        if os.path.realpath(os.path.dirname(target)) == os.path.realpath(os.path.dirname(source)):
            return _encoded(
                f"the image {path}: its converted image would go into its own folder; "
                "the images folder must be another"
            )
        if os.path.isdir(target) and not os.path.islink(target):
            return _encoded(f"the image {path}: its converted image {target} is a folder")
        self._claimed[key] = path
        self._made += make_parent_folders(target)
        return target

    def _verdict(
        self, target: str | None, source: str | None, members: list[Member], area: float
    ) -> Verdict:
        head: list[Member] = []
        if source is not None:
            head.append(("source_file", relative_to(source, self._root)))
        file_name = relative_to(target, self._root) if target else ""
        return b"", file_name, head + members, area

    def _queue(self, work: Callable[..., None], first: Any, target: str, *rest: Any) -> None:
        """Runs ``work(first, new file, *rest)`` on the pool; the new file takes
        ``target``'s place in ``finish``."""
        assert self._pool is not None
        staged = temporary_beside(target)
        self._staged.append((staged, target))
        self._queued.append(self._pool.submit(work, first, staged, *rest))

    def _wait_for_room(self) -> None:
        """Waits while more conversions are queued than the workers take soon."""
        if self._settings is None:
            return
        while len(self._queued) > self._settings.workers * _QUEUED_PER_WORKER:
            self._queued.popleft().result()
        self._raise_failed()

    def _raise_failed(self) -> None:
        while self._queued and self._queued[0].done():
            self._queued.popleft().result()

    def finish(self) -> None:
        """Waits for every conversion, then puts each image in its place; raises
        the first failure."""
        while self._queued:
            self._queued.popleft().result()
        staged_files, self._staged = self._staged, []
        placed = 0
        try:
            for staged, target in staged_files:
                try:
                    os.replace(staged, target)
                except OSError as error:
                    raise OSError(
                        error.errno, f"{target}: cannot be put in place: {error.strerror or error}"
                    ) from None
                placed += 1
        finally:
            # What is left is removed by close.
            self._staged = staged_files[placed:]

    def close(self) -> None:
        """Stops the conversions not begun, waits for the others and removes
        the images that were not put in place."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None
        for staged, _ in self._staged:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(staged)
        self._staged = []

    def take_back_folders(self) -> None:
        """After a failed build: removes the folders made for images that stayed empty."""
        self.close()
        remove_made_folders(self._made)
        self._made = []


def _converted_name(name: str) -> str:
    match = _FRAME_SUFFIX.match(name)
    if match:
        stem = os.path.splitext(match["file"])[0]
        return f"{stem}_frame{int(match['frame'])}.png"
    return os.path.splitext(name)[0] + ".png"
