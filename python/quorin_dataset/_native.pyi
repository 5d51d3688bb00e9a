import os
from collections.abc import Callable
from typing import Any

type _Path = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]

class DatasetError(RuntimeError):
    """A file that cannot go into the data set, or inputs that name no file."""

    path: str
    reason: str
    def __init__(self, path: str, reason: str) -> None: ...

def build(
    files: list[str],
    output: str,
    workers: int,
    categories: list[str] | None,
    skip_bad: bool,
    indent: int,
    date_created: str,
    progress: Callable[[int, int], None] | None,
) -> dict[str, object]: ...

def list_files(inputs: list[str]) -> list[str]: ...

def read_annotation_file(path: _Path) -> tuple[Any, ...]: ...

class FileReader:
    """Annotation files read on native threads, in input order."""

    def __init__(self, inputs: list[_Path], workers: int, skip_bad: bool) -> None: ...
    def __iter__(self) -> FileReader: ...
    def __next__(self) -> tuple[Any, ...]: ...
    def close(self) -> None: ...
    @property
    def skipped(self) -> list[tuple[str, str]]: ...
