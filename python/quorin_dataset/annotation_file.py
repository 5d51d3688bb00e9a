"""Annotation files as typed, immutable Python objects, read without a word on any stream.

``read_file`` reads one file; ``read_files`` reads many on native threads and
yields them in input order. Every annotation of the fifteen kinds is a
``Shape`` in document order, carrying the very record that the reader of its
kind in ``quorin_python_implementation`` returns, and its coordinates as
float64 arrays.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Self, Union

from quorin_dataset import _native
from quorin_dataset._build import MAX_WORKERS, check_in_range
from quorin_dataset._options import memory_budget_bytes
from quorin_dataset.errors import QuorinError
from quorin_dataset.messages import SkippedFile, load_failure_message

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Record = dict[str, str]

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Coordinates = npt.NDArray[np.float64]

# More digits than this are no image side but a damaged file.
_MOST_SIDE_DIGITS = 15


class AnnotationFileError(QuorinError, ValueError):
    """A file that is not well-formed XML; the message is ``path:line:column: description``."""

    def __init__(self, path: str, line: int, column: int, description: str) -> None:
        super().__init__(load_failure_message(path, description, line, column))
        self.path = path
        self.line = line
        self.column = column
        self.description = description

    @property
    def reason(self) -> str:
        """What the parser found wrong; ``line`` and ``column`` say where."""
        return self.description

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.line, self.column, self.description))


class NotRegularFileError(QuorinError, OSError):
    """A path that names a FIFO, a socket or a device: refused without reading from it."""

    def __init__(self, path: str, kind: str) -> None:
        self._reason = f"not a regular file but a {kind}"
        super().__init__(f"{path}: {self._reason}")
        self.filename = path
        self.kind = kind
        self.strerror = self._reason

    @property
    def reason(self) -> str:
        return self._reason

    def __str__(self) -> str:
        return f"{self.filename}: {self.strerror}"

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.filename, self.kind))


@dataclass(frozen=True, slots=True)
class ImageInformation:
    file_name: str
    # None where the file's text is not a whole number.
    width: int | None
    height: int | None


@dataclass(frozen=True, slots=True)
class UserInformation:
    user_id: str
    mode: str
    state: str
    time: str


@dataclass(frozen=True, slots=True)
class Mask:
    index: str
    color: str
    description: str


@dataclass(frozen=True, slots=True, eq=False)
class Shape:
    """One annotation. ``record`` is what the reader of its kind returns for it;
    ``arrays`` holds each coordinate field of the record as an (n, 2) array."""

    kind: str
    index: str
    label: str
    color: str
    description: str
    # The Index of the Mask that holds the shape, or None.
    mask: str | None
    record: Record
    arrays: dict[str, Coordinates]

    @property
    def points(self) -> Coordinates | None:
        """``arrays["points"]``, or None for a kind without points."""
        return self.arrays.get("points")


@dataclass(frozen=True, slots=True, eq=False)
class AnnotationFile:
    path: str
    image: ImageInformation
    # None for a file without a User element.
    user: UserInformation | None
    labels: tuple[Record, ...]
    masks: tuple[Mask, ...]
    shapes: tuple[Shape, ...]


def whole_number(text: str) -> int | None:
    """``text`` as a whole number when it is one (blanks around it aside), else None."""
    digits = text.strip(" \t\r\n")
    if not digits.isascii() or not digits.isdigit() or len(digits) > _MOST_SIDE_DIGITS:
        return None
    return int(digits)


def _pairs(data: bytes) -> Coordinates:
    """The doubles of ``data`` as a read-only (n, 2) array that shares its bytes."""
    # numpy loads with the first arrays that a read makes: importing the package
    # for build_coco alone neither pays for it nor starts its BLAS threads.
    import numpy

    return numpy.frombuffer(data, dtype=numpy.float64).reshape(-1, 2)


def _shape(kind: str, record: Record, coordinates: dict[str, bytes]) -> Shape:
    get = record.get
    return Shape(
        kind,
        get("index", ""),
        get("label", ""),
        get("color", ""),
        get("description", ""),
        get("mask_id"),
        record,
        {key: _pairs(data) for key, data in coordinates.items()},
    )


def _annotation_file(raw: tuple[Any, ...]) -> AnnotationFile:
    path, image, user, labels, masks, shapes = raw
    return AnnotationFile(
        path,
        ImageInformation(
            image["file_name"], whole_number(image["width"]), whole_number(image["height"])
        ),
        None
        if user is None
        else UserInformation(user["user_id"], user["mode"], user["state"], user["time"]),
        tuple(labels),
        tuple(Mask(mask["index"], mask["color"], mask["description"]) for mask in masks),
        tuple(_shape(*shape) for shape in shapes),
    )


def read_file(path: PathLike) -> AnnotationFile:
    """Everything in the annotation file at ``path``, printing nothing.

    Raises FileNotFoundError, IsADirectoryError or PermissionError as Python's
    own file functions do, NotRegularFileError for a FIFO, socket or device,
    and AnnotationFileError for a file that is not well-formed XML.
    """
    return _annotation_file(_native.read_annotation_file(path))


class AnnotationFiles(Iterator[AnnotationFile]):
    """The files of ``read_files``, in input order; ``skipped`` lists those left out."""

    def __init__(self, reader: _native.FileReader) -> None:
        self._reader = reader

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> AnnotationFile:
        return _annotation_file(next(self._reader))

    @property
    def skipped(self) -> list[SkippedFile]:
        """(path, reason) of every file left out so far with ``skip_bad``; each
        entry's ``message`` words it as ``path:line:column: reason``."""
        return self._reader.skipped

    def close(self) -> None:
        """Stops the reading threads; the iteration ends."""
        self._reader.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


def read_files(
    inputs: PathLike | Iterable[PathLike],
    *,
    workers: int | None = None,
    skip_bad: bool = False,
    memory_budget: int | str | None = None,
) -> AnnotationFiles:
    """The annotation files that ``inputs`` name, read by ``workers`` native threads.

    ``inputs`` are files or folders, as ``quorin-coco`` takes them: a folder
    gives every ``*.xml`` file below it, in sorted order of the paths. Files
    are read ahead of the caller and yielded in input order; the files being
    read and those waiting take at most ``memory_budget`` (bytes, or a text
    such as ``"2G"``; default an eighth of the machine's memory), reckoned from
    their sizes, and a file that needs more is read alone. A bad file raises
    what ``read_file`` raises for it when its turn comes, or with ``skip_bad``
    is left out and listed in ``skipped``. Breaking off, ``close()`` or
    dropping the iterator stops the threads.
    """
    given = [inputs] if isinstance(inputs, (str, bytes, os.PathLike)) else list(inputs)
    for path in given:
        os.stat(path)  # a missing input raises FileNotFoundError, as reading it would
    if workers is not None:
        check_in_range("workers", workers, 1, MAX_WORKERS)
    budget = 0 if memory_budget is None else memory_budget_bytes(memory_budget)
    return AnnotationFiles(_native.FileReader(given, workers or 0, skip_bad, budget))
