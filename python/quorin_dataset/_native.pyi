from collections.abc import Callable, Sequence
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
    files: Sequence[_Path],
    outputs: Sequence[_Path],
    workers: int,
    categories: list[str] | None,
    skip_bad: bool,
    indent: int,
    date_created: str,
    progress: Callable[[int, int], None] | None,
    cancellation: Cancellation | None,
    label_map: dict[str, str],
    ignore_unknown: bool,
    placements: Sequence[tuple[_Path, _Path, _Path, int]],
    clip: bool,
    check_image: Callable[[bytes, int, int], bytes] | None,
) -> dict[str, Any]: ...

def list_files(inputs: Sequence[_Path]) -> tuple[list[str], list[tuple[str, str]]]: ...

def image_base_name(file_name: str) -> str: ...
