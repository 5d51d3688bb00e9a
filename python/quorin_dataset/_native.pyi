from typing import Callable

def build(
    files: list[str],
    output: str,
    workers: int,
    categories: list[str] | None,
    skip_bad: bool,
    indent: int,
    date_created: str,
    progress: Callable[[int, int], None] | None,
) -> tuple[dict[str, object], None] | tuple[None, tuple[str, str]]: ...

def list_files(inputs: list[str]) -> tuple[list[str], None] | tuple[None, tuple[str, str]]: ...
