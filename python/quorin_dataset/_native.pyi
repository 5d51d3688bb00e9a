from collections.abc import Callable
from os import PathLike
from typing import Any

class DatasetError(RuntimeError):
    """A file that cannot go into the data set, or inputs that name no file."""

    path: str
    reason: str
    def __init__(self, path: str, reason: str) -> None: ...

class Cancellation:
    """Stops a build from another thread."""

    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

_Path = str | bytes | PathLike[str] | PathLike[bytes]

def build(
    files: list[_Path],
    output: _Path,
    workers: int,
    categories: list[str] | None,
    skip_bad: bool,
    indent: int,
    date_created: str,
    progress: Callable[[int, int], None] | None,
    cancellation: Cancellation | None,
) -> dict[str, Any]: ...

def list_files(inputs: list[_Path]) -> tuple[list[str], list[tuple[str, str]]]: ...
