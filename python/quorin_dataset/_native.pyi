import os
from collections.abc import Callable, Sequence
from typing import Any

from quorin_dataset.errors import QuorinError
from quorin_dataset.messages import SkippedFile

type _Path = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]

class DatasetError(QuorinError, RuntimeError):
    """A file that cannot go into the data set, or inputs that name no file."""

    path: str
    reason: str
    line: int
    column: int
    def __init__(self, path: str, reason: str, line: int = 0, column: int = 0) -> None: ...

# (reason, converted file name or "", members of the image entry, pixel area
# in square millimetres or 0). A check with a finish() method has it called
# once every file is taken, before the outputs are written.
type ImageVerdict = tuple[bytes, str, list[tuple[str, str | int | float | list[float]]], float]

class Cancellation:
    """Stops a build from another thread."""

    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class BuildOptions:
    """Everything a build takes but its files."""

    def __init__(
        self,
        *,
        outputs: Sequence[_Path],
        formats: Sequence[str],
        folder: _Path,
        split_names: Sequence[str],
        image_root: _Path,
        yolo_task: str,
        instance_masks: bool,
        nifti_masks: bool,
        gallery: bool,
        workers: int,
        categories: list[str] | None,
        skip_bad: bool,
        indent: int,
        date_created: str,
        label_map: dict[str, str],
        ignore_unknown: bool,
        clip: bool,
        # The placements that quorin_dataset.placement decided, as columns: per
        # folder (image folder, image prefix, tree prefix), per file its folder
        # and annotation file, and with splits its split and group.
        folders: Sequence[tuple[_Path, _Path, _Path]],
        file_folders: Sequence[int],
        annotation_files: Sequence[_Path],
        file_splits: Sequence[int],
        file_groups: Sequence[_Path],
        progress: Callable[[int, int], None] | None,
        check_image: Callable[[bytes, int, int], bytes | ImageVerdict] | None,
        memory_budget: int,
        cancellation: Cancellation | None,
    ) -> None: ...

def build(files: Sequence[_Path], options: BuildOptions) -> dict[str, Any]: ...
def output_formats() -> list[str]: ...
def rectangle_outline(x0: float, y0: float, x2: float, y2: float) -> list[float]: ...
def circle_outline(centre_x: float, centre_y: float, rim_x: float, rim_y: float) -> list[float]: ...
def replace_file(path: _Path, data: bytes) -> None: ...
def list_files(
    inputs: Sequence[_Path],
) -> tuple[
    list[str], list[SkippedFile], list[tuple[bool, int]], list[tuple[int, int]], list[int]
]: ...
def image_base_name(file_name: str) -> str: ...
def read_annotation_file(path: _Path) -> tuple[Any, ...]: ...

class FileReader:
    """Annotation files read on native threads, in input order."""

    def __init__(
        self, inputs: Sequence[_Path], workers: int, skip_bad: bool, memory_budget: int
    ) -> None: ...
    def __iter__(self) -> FileReader: ...
    def __next__(self) -> tuple[Any, ...]: ...
    def close(self) -> None: ...
    @property
    def skipped(self) -> list[SkippedFile]: ...

type _Record = dict[str, str] | dict[str, bytes]

def write_annotation_file(
    path: _Path,
    image: _Record,
    user: _Record | None,
    labels: Sequence[_Record],
    masks: Sequence[_Record],
    shapes: Sequence[tuple[str, _Record]],
) -> None: ...
def annotation_file_text(
    image: _Record,
    user: _Record | None,
    labels: Sequence[_Record],
    masks: Sequence[_Record],
    shapes: Sequence[tuple[str, _Record]],
) -> bytes: ...
def write_annotation_file_with_shapes(
    original: _Path, path: _Path, shapes: Sequence[tuple[str, _Record]]
) -> None: ...
def annotation_file_with_shapes_text(
    original: _Path, shapes: Sequence[tuple[str, _Record]]
) -> bytes: ...
def coordinate_text(values: Sequence[float]) -> str: ...
def annotation_kinds() -> list[tuple[str, tuple[str, ...], tuple[str, ...], bool]]: ...

class OutputSetLock:
    """Holds the lock of an output set on this thread, for a with block."""

    def __init__(self, first_output: _Path) -> None: ...
    def __enter__(self) -> OutputSetLock: ...
    def __exit__(self, *args: object) -> None: ...
