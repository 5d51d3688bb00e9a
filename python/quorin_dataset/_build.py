from __future__ import annotations

import atexit
import contextlib
import os
import stat
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Union

from quorin_dataset import _native
from quorin_dataset._native import DatasetError
from quorin_dataset._progress import ProgressBar

PathLike = Union[str, "os.PathLike[str]"]

MAX_WORKERS = 1024
MAX_INDENT = 16
# Lists of categories or label maps are small; anything near this size is not one.
MAX_OPTION_FILE_BYTES = 16 << 20


@dataclass(frozen=True)
class Report:
    """What a build put into the data set and what it left out."""

    output: str
    files: int
    images: int
    annotations: int
    categories: int
    # (path, reason) of every file left out with skip_bad, in input order.
    skipped: list[tuple[str, str]] = field(default_factory=list)
    # Annotations of kinds that COCO segmentations cannot hold, by kind.
    left_out: dict[str, int] = field(default_factory=dict)
    # Threads that read the files: fewer than asked for when the system
    # refused to start more.
    workers: int = field(default=0, compare=False)


def _listing(inputs: Iterable[PathLike]) -> tuple[list[str], list[tuple[str, str]]]:
    given = [os.fspath(path) for path in inputs]
    if not given:
        raise DatasetError("", "no annotation file was given")
    return _native.list_files(given)


def annotation_files(inputs: Iterable[PathLike]) -> list[str]:
    """The files that ``inputs`` name, in order.

    A file is taken as it is; a folder gives every ``*.xml`` file below it, in
    sorted order of their paths. A folder that cannot be read raises
    ``DatasetError`` naming it.
    """
    files, unreadable = _listing(inputs)
    if unreadable:
        raise DatasetError(*unreadable[0])
    return files


class _RunningBuilds:
    """The builds in progress, so that the interpreter's exit can stop them.

    A build in a daemon thread would otherwise be cut off in the middle of
    native code, its temporary file left behind, while the interpreter is torn
    down around it. At exit each one is cancelled, and the exit waits until
    its thread is back in Python (a build stops between two files or two
    pieces of its text).
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running: dict[_native.Cancellation, threading.Event] = {}
        atexit.register(self.stop_all)

    @contextlib.contextmanager
    def running(self) -> Iterator[_native.Cancellation]:
        cancellation = _native.Cancellation()
        finished = threading.Event()
        with self._lock:
            self._running[cancellation] = finished
        try:
            yield cancellation
        finally:
            with self._lock:
                del self._running[cancellation]
            finished.set()

    def stop_all(self, timeout: float = 60.0) -> None:
        with self._lock:
            running = list(self._running.items())
        for cancellation, _ in running:
            cancellation.cancel()
        for _, finished in running:
            finished.wait(timeout)


_RUNNING_BUILDS = _RunningBuilds()


def read_small_text_file(path: PathLike, what: str) -> str:
    """The text of a small UTF-8 option file such as a list of categories.

    It must be a regular file of at most 16 MiB; a leading byte-order mark is
    dropped. Anything else raises ``ValueError`` naming the file as ``what``.
    """
    shown = os.fsdecode(path)
    # Without O_NONBLOCK, opening a FIFO would wait for a writer.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # Before a stream is made: Python refuses a folder's descriptor with
        # an error that names the number, not the path.
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise ValueError(f"{shown}: the {what} is not a regular file")
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            data = stream.read(MAX_OPTION_FILE_BYTES + 1)
    finally:
        os.close(descriptor)
    if len(data) > MAX_OPTION_FILE_BYTES:
        raise ValueError(f"{shown}: the {what} is larger than 16 MiB")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(f"{shown}: the {what} is not UTF-8 text ({error.reason} "
                         f"at byte {error.start})") from None


def read_category_file(path: PathLike) -> list[str]:
    """Category names, one a line; blank lines and surrounding blanks do not count."""
    text = read_small_text_file(path, "categories file")
    return [line.strip() for line in text.splitlines() if line.strip()]


def check_in_range(name: str, value: int, least: int, most: int) -> int:
    """``value`` when it is a whole number from ``least`` to ``most``; else ValueError or TypeError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must not be negative" if least == 0
                         else f"{name} must be at least {least}")
    if value > most:
        raise ValueError(f"{name} must be at most {most}")
    return value


def _progress_callback(progress: bool | Callable[[int, int], None]) -> Callable[[int, int], None] | None:
    if callable(progress):
        return progress
    if progress and sys.stderr is not None and sys.stderr.isatty():
        return ProgressBar(sys.stderr)
    return None


def build_coco(
    inputs: PathLike | Sequence[PathLike],
    output: PathLike,
    *,
    workers: int | None = None,
    categories: PathLike | Sequence[str] | None = None,
    skip_bad: bool = False,
    progress: bool | Callable[[int, int], None] = True,
    indent: int | None = None,
    date_created: str | None = None,
) -> Report:
    """Build one COCO data set from annotation files and write it to ``output``.

    ``inputs`` are files or folders (searched recursively for ``*.xml``).
    ``workers`` threads read the files (default: one per core); the output is
    the same whatever their number. ``categories`` pins the categories to
    exactly these names in this order: a sequence of names, or the path of a
    text file with one name a line. A bad file raises ``DatasetError``, or with
    ``skip_bad`` is left out and listed in the report. ``progress`` draws a bar
    on standard error when that is a terminal, or is a callable that gets
    (files done, files in all). ``indent`` pretty-prints the JSON;
    ``date_created`` (YYYY-MM-DD) fixes the creation date for reproducible
    output. The output is replaced only when the build succeeds.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    files, unreadable = _listing(inputs)
    if unreadable and not skip_bad:
        raise DatasetError(*unreadable[0])
    if isinstance(categories, (str, os.PathLike)):
        categories = read_category_file(categories)
    elif categories is not None:
        categories = list(categories)
    if workers is not None:
        check_in_range("workers", workers, 1, MAX_WORKERS)
    if indent is not None:
        check_in_range("indent", indent, 0, MAX_INDENT)

    callback = _progress_callback(progress)
    try:
        with _RUNNING_BUILDS.running() as cancellation:
            report = _native.build(
                files,
                os.fspath(output),
                workers or 0,
                categories,
                skip_bad,
                -1 if indent is None else indent,
                date_created or "",
                callback,
                cancellation,
            )
    finally:
        if isinstance(callback, ProgressBar):
            callback.close()
    # Folders that could not be read come first: they were found first.
    report["skipped"] = list(unreadable) + report["skipped"]
    return Report(output=os.fspath(output), **report)  # type: ignore[arg-type]
