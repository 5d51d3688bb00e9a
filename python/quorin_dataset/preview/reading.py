"""What the preview takes from an annotation file: its records, image header and masks."""

from __future__ import annotations

import contextlib
import ctypes
import json
import math
import os
import re
import sys
import tempfile
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import quorin_python_implementation as quorin

Record = dict[str, str]

_STANDARD_OUTPUT = 1
_STANDARD_ERROR = 2
_silencing_lock = threading.Lock()
_c_library = ctypes.CDLL(None)

# A coordinate token as the readers write it: a decimal number, optionally
# with an exponent. Anything else in a point text is skipped.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")


class PreviewError(RuntimeError):
    """An annotation file or image that the preview cannot show."""


@contextlib.contextmanager
def _descriptors_silenced(descriptors: tuple[int, ...]) -> Iterator[None]:
    """Sends the given file descriptors to the null device for the duration.

    The readers write every path they load to the process's standard output.
    Descriptors are shared by all threads, so the switch is serialised;
    buffered output from before is flushed to the real descriptors first.
    """
    with _silencing_lock, contextlib.ExitStack() as restore:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        _c_library.fflush(None)
        null = os.open(os.devnull, os.O_WRONLY)
        restore.callback(os.close, null)
        for descriptor in descriptors:
            try:
                saved = os.dup(descriptor)
            except OSError:  # closed: nothing to protect
                continue
            restore.callback(os.close, saved)
            os.dup2(null, descriptor)
            restore.callback(os.dup2, saved, descriptor)
        # Callbacks run last first: what the call left in the C buffers goes to
        # the null device before the descriptors are given back.
        restore.callback(_c_library.fflush, None)
        yield


def quietly[T](reader: Callable[[str], T], path: str, *, errors_too: bool = False) -> T:
    """Calls one of the library's readers without its path output.

    ``errors_too`` also silences standard error, where the library's point
    reading reports each token that is not a number.
    """
    descriptors = (_STANDARD_OUTPUT, _STANDARD_ERROR) if errors_too else (_STANDARD_OUTPUT,)
    with _descriptors_silenced(descriptors):
        return reader(path)


@dataclass(frozen=True)
class MaskInfo:
    index: str
    color: str
    description: str


@dataclass
class FileContent:
    path: str
    image: Record
    labels: list[Record]
    annotations: dict[str, list[Record]]
    masks: list[MaskInfo] = field(default_factory=list)


def _mask_entries(path: str) -> list[MaskInfo]:
    # The Python module has no reader for Mask elements; the per-file COCO
    # conversion lists them, so their colours come from there. A file that
    # does not convert keeps its masks, only without their colours.
    with tempfile.TemporaryDirectory(prefix="quorin-preview-") as folder:
        target = os.path.join(folder, "masks.json")
        try:
            quietly(lambda source: quorin.generate_coco_json(source, target), path, errors_too=True)
            with open(target, encoding="utf-8") as stream:
                entries = json.load(stream).get("masks", [])
        except (RuntimeError, ValueError, IndexError, OSError):
            return []
    return [
        MaskInfo(str(entry.get("index", "")), str(entry.get("color", "")),
                 str(entry.get("description", "")))
        for entry in entries
        if isinstance(entry, dict)
    ]


def read_file(path: str) -> FileContent:
    """Everything the preview draws from one annotation file."""
    try:
        annotations = quietly(quorin.get_all_annotations, path)
        image = quietly(quorin.parse_image_information, path)
        labels = quietly(quorin.parse_label_list, path)
    except (RuntimeError, UnicodeDecodeError) as error:
        raise PreviewError(f"{path}: {error}") from None
    masks = _mask_entries(path) if _has_mask_members(annotations) else []
    return FileContent(path, image, labels, annotations, masks)


def _has_mask_members(annotations: dict[str, list[Record]]) -> bool:
    return any("mask_id" in record for records in annotations.values() for record in records)


@dataclass(frozen=True)
class Points:
    """The coordinates of a point text, read as the library reads them."""

    values: list[tuple[float, float]]
    # Tokens that were not numbers, or numbers that are not finite.
    unreadable: int = 0


def read_points(text: str) -> Points:
    """Pairs of the numbers in "x,y,x,y,..."; tokens that are not numbers are skipped."""
    numbers: list[float] = []
    unreadable = 0
    for token in text.split(","):
        token = token.strip()
        if not token:
            continue
        if _NUMBER.fullmatch(token) and math.isfinite(value := float(token)):
            numbers.append(value)
        else:
            unreadable += 1
    pairs = list(zip(numbers[0::2], numbers[1::2]))
    return Points(pairs, unreadable + len(numbers) % 2)


def whole_number(text: str) -> int | None:
    """A Width or Height text as a positive whole number, or None."""
    text = text.strip()
    return int(text) if text.isascii() and text.isdigit() and 0 < int(text) else None
