from typing import Callable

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
