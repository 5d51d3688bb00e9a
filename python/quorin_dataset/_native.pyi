from collections.abc import Callable

class DatasetError(RuntimeError):
    """A file that cannot go into the data set, or inputs that name no file."""

    path: str
    reason: str
    def __init__(self, path: str, reason: str) -> None: ...

def build(
    files: list[bytes],
    outputs: list[bytes],
    workers: int,
    categories: list[str] | None,
    skip_bad: bool,
    indent: int,
    date_created: str,
    progress: Callable[[int, int], None] | None,
    label_map: dict[str, str],
    ignore_unknown: bool,
    placements: list[tuple[bytes, bytes, bytes, int]],
    clip: bool,
    check_image: Callable[[bytes, int, int], bytes] | None,
) -> dict[str, object]: ...

def list_files(inputs: list[bytes]) -> list[str]: ...

def image_base_name(file_name: str) -> str: ...
