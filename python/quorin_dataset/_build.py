from __future__ import annotations

import atexit
import contextlib
import os
import sys
import threading
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from quorin_dataset import _native
from quorin_dataset._native import DatasetError
from quorin_dataset._options import PathLike, check_in_range, read_small_text_file
from quorin_dataset._progress import ProgressBar
from quorin_dataset.images import ImageReadError, image_folder, image_size
from quorin_dataset.label_map import read_label_map
from quorin_dataset.linking import LinkMode, check_link_mode, place_file
from quorin_dataset.splits import (
    MAX_GROUP_DEPTH,
    assign_splits,
    folders_below,
    group_below,
    output_paths,
    parse_split_spec,
)

__all__ = [
    "DatasetError",
    "PathLike",
    "Report",
    "SplitResult",
    "annotation_files",
    "build_coco",
    "check_in_range",
    "output_files",
    "read_category_file",
    "read_small_text_file",
]

MAX_WORKERS = 1024
MAX_INDENT = 16


@dataclass(frozen=True)
class SplitResult:
    """One split's data set file and what went into it."""

    output: str
    images: int
    annotations: int
    # Annotations per category, every category in category order.
    per_category: dict[str, int] = field(default_factory=dict)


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
    # (path, message) of every shape changed or left out for its geometry; the
    # message names the kind and the Index.
    warnings: list[tuple[str, str]] = field(default_factory=list)
    # Shapes left out for their label (the label map, or ignore_unknown), by label.
    dropped: dict[str, int] = field(default_factory=dict)
    # Annotations per category, every category in category order.
    per_category: dict[str, int] = field(default_factory=dict)
    # Each split's file and counts, in the order given; empty without splits.
    splits: dict[str, SplitResult] = field(default_factory=dict)
    # The folder that every file_name and annotation_file is relative to.
    image_root: str = ""
    # Threads that read the files: fewer than asked for when the system
    # refused to start more.
    workers: int = field(default=0, compare=False)
    # Every output written, files and folders, format by format.
    written: list[str] = field(default_factory=list, compare=False)
    # Shapes that an output could not hold, by format.
    not_written: dict[str, int] = field(default_factory=dict)
    # The formats written, in the order given.
    formats: tuple[str, ...] = ("coco",)
    # With keep_gallery: per split name, its images and annotations as the
    # COCO output holds them (the keys "images" and "annotations"), for the
    # report page; None otherwise.
    gallery: dict[str, dict[str, list[dict[str, Any]]]] | None = field(
        default=None, compare=False, repr=False
    )


def _given(inputs: Iterable[PathLike]) -> list[str]:
    given = [os.fspath(path) for path in inputs]
    if not given:
        raise DatasetError("", "no annotation file was given")
    return given


def annotation_files(inputs: Iterable[PathLike]) -> list[str]:
    """The files that ``inputs`` name, in order.

    A file is taken as it is; a folder gives every ``*.xml`` file below it, in
    sorted order of their paths. A folder that cannot be read raises
    ``DatasetError`` naming it.
    """
    files, unreadable, *_ = _native.list_files(_given(inputs))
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


def read_category_file(path: PathLike) -> list[str]:
    """Category names, one a line; blank lines and surrounding blanks do not count."""
    text = read_small_text_file(path, "categories file")
    return [line.strip() for line in text.splitlines() if line.strip()]


def _progress_callback(
    progress: bool | Callable[[int, int], None],
) -> Callable[[int, int], None] | None:
    if callable(progress):
        return progress
    if progress and sys.stderr is not None and sys.stderr.isatty():
        return ProgressBar(sys.stderr)
    return None


@dataclass(frozen=True)
class _Folder:
    """A folder of annotation files: one file of it and the folder named as input for them."""

    file: str
    input_folder: str


@dataclass(frozen=True)
class _Listing:
    """The annotation files of the inputs, each with its folder."""

    files: list[str]
    # Per file, an index of folders.
    file_folders: list[int]
    folders: list[_Folder]
    # (path, reason) of each folder that cannot be read.
    unreadable: list[tuple[str, str]]


def _list_files(inputs: Sequence[PathLike]) -> _Listing:
    given = _given(inputs)
    files, unreadable, origins, folders, file_folders = _native.list_files(given)

    def input_folder(first: int, origin: int) -> str:
        if origins[origin][0]:
            return os.fsdecode(given[origin])
        return os.path.dirname(files[first]) or os.curdir

    return _Listing(
        files,
        file_folders,
        [_Folder(files[first], input_folder(first, origin)) for first, origin in folders],
        unreadable,
    )


def _relative(path: PathLike, root: str) -> str:
    """``path`` relative to ``root`` (absolute), with '/' separators; "" for the root itself."""
    absolute = os.path.abspath(path)
    below_root = root if root.endswith(os.sep) else root + os.sep
    rest = absolute[len(below_root) :]
    # A path below the root is the rest of it (abspath leaves no "." or "..").
    if absolute.startswith(below_root) and rest and not rest.startswith(os.sep):
        return rest.replace(os.sep, "/")
    relative = os.path.relpath(absolute, root)
    return "" if relative == os.curdir else relative.replace(os.sep, "/")


def _folder_placement(
    folder: _Folder, images: PathLike | None, root: str
) -> tuple[str, str, str, str]:
    """(image folder, image prefix, annotation folder, tree prefix) of the files of ``folder``.

    The tree prefix is the folder's place in the output trees (YOLO, masks):
    its folders below the input folder, which never leave the tree.
    """
    found = os.fspath(image_folder(folder.file, input_folder=folder.input_folder, images=images))
    annotation_folder = _relative(os.path.dirname(folder.file) or os.curdir, root)
    # Without images, the image folder is the annotation file's own folder.
    prefix = annotation_folder if images is None else _relative(found, root)
    tree_prefix = "/".join(folders_below(folder.file, folder.input_folder))
    return found, prefix, annotation_folder, tree_prefix


def _file_splits(
    listing: _Listing, plan: Sequence[tuple[str, float]], group_depth: int, seed: int
) -> list[int]:
    """The split of each file, an index of ``plan``; none without a plan."""
    if not plan:
        return []
    below = [folders_below(folder.file, folder.input_folder) for folder in listing.folders]
    groups = [
        group_below(below[folder], os.path.basename(path), group_depth)
        for path, folder in zip(listing.files, listing.file_folders, strict=True)
    ]
    chosen = assign_splits(Counter(groups), plan, seed)
    split_index = {name: index for index, (name, _) in enumerate(plan)}
    return [split_index[chosen[group]] for group in groups]


def _split_plan(split: str | Sequence[tuple[str, float]] | None) -> list[tuple[str, float]]:
    if split is None:
        return []
    return parse_split_spec(split) if isinstance(split, str) else list(split)


OUTPUT_FORMATS: tuple[str, ...] = tuple(_native.output_formats())
# The split of the output trees when the build has no splits.
DEFAULT_TREE_SPLIT = "train"


def check_formats(formats: str | Sequence[str]) -> tuple[str, ...]:
    """The formats asked for: ``"coco,yolo"`` or names; ValueError for an unknown or repeated one."""
    names = [name.strip() for name in formats.split(",")] if isinstance(formats, str) else formats
    checked: list[str] = []
    for name in names:
        if name not in OUTPUT_FORMATS:
            raise ValueError(
                f"there is no output format {name!r} (formats: {', '.join(OUTPUT_FORMATS)})"
            )
        if name in checked:
            raise ValueError(f"the output format {name!r} is named twice")
        checked.append(name)
    if not checked:
        raise ValueError("no output format is given")
    return tuple(checked)


def output_files(
    output: PathLike, split: str | Sequence[tuple[str, float]] | None = None
) -> list[str]:
    """The COCO files that a build writes: ``output``, or one per split beside it."""
    plan = _split_plan(split)
    if not plan:
        return [os.fspath(output)]
    return [os.fspath(path) for path in output_paths(output, [name for name, _ in plan]).values()]


def _identity(path: str) -> tuple[object, ...]:
    try:
        status = os.stat(path)
    except OSError:
        return ("path", os.path.normcase(os.path.realpath(path)))
    return ("file", status.st_dev, status.st_ino)


def refuse_same_files(outputs: Sequence[PathLike], inputs: Sequence[PathLike]) -> None:
    """ValueError when two of ``outputs``, or an output and an input, are one file.

    The builder refuses such outputs itself; this is for the files written
    after it, such as the report page.
    """
    seen: dict[tuple[object, ...], str] = {}
    for path in map(os.fsdecode, inputs):
        seen.setdefault(_identity(path), path)
    outputs_seen: dict[tuple[object, ...], str] = {}
    for path in map(os.fsdecode, outputs):
        key = _identity(path)
        if key in outputs_seen:
            raise ValueError(f"{path}: is the same file as the output {outputs_seen[key]}")
        if key in seen:
            raise ValueError(f"{path}: the output is the input {seen[key]}")
        outputs_seen[key] = path


def _checked_label_map(label_map: PathLike | Mapping[str, str | None] | None) -> dict[str, str]:
    if label_map is None:
        return {}
    mapping = read_label_map(label_map) if isinstance(label_map, (str, os.PathLike)) else label_map
    checked = {}
    for label, category in mapping.items():
        if not isinstance(label, str) or not (category is None or isinstance(category, str)):
            raise TypeError("a label map maps label names to category names or None")
        checked[label] = category or ""
    return checked


def _gallery_by_split(
    images: list[tuple[Any, ...]], names: list[str]
) -> dict[str, dict[str, list[dict[str, Any]]]]:
    """The native gallery as the COCO entries that the report page reads."""
    gallery: dict[str, dict[str, list[dict[str, Any]]]] = {
        name: {"images": [], "annotations": []} for name in names
    }
    for split, image_id, file_name, annotation_file, width, height, shapes in images:
        entries = gallery[names[split]]
        entries["images"].append(
            {
                "id": image_id,
                "file_name": file_name,
                "annotation_file": annotation_file,
                "width": width,
                "height": height,
            }
        )
        for category_id, kind, index, description, polygon, bbox in shapes:
            entries["annotations"].append(
                {
                    "image_id": image_id,
                    "category_id": category_id,
                    "segmentation": [polygon],
                    "bbox": bbox,
                    "attributes": {"kind": kind, "index": index, "description": description},
                }
            )
    return gallery


def _image_check(image: bytes, width: int, height: int) -> bytes:
    """Why the image does not fit an annotation of this size, or nothing."""
    path = os.fsdecode(image)
    try:
        size = image_size(path)
    except ImageReadError as error:
        reason = f"the image {error}"
    else:
        if size == (width, height):
            return b""
        reason = (
            f"the image {path} is {size[0]}x{size[1]} pixels, not {width}x{height} as the "
            "annotation file says"
        )
    return reason.encode("utf-8", "surrogateescape")


def build_coco(
    inputs: PathLike | Sequence[PathLike],
    output: PathLike | None,
    *,
    workers: int | None = None,
    categories: PathLike | Sequence[str] | None = None,
    skip_bad: bool = False,
    progress: bool | Callable[[int, int], None] = True,
    indent: int | None = None,
    date_created: str | None = None,
    images: PathLike | None = None,
    image_root: PathLike | None = None,
    check_images: bool = False,
    split: str | Sequence[tuple[str, float]] | None = None,
    group_depth: int = 1,
    seed: int = 0,
    label_map: PathLike | Mapping[str, str | None] | None = None,
    ignore_unknown: bool = False,
    clip: bool = False,
    formats: str | Sequence[str] = ("coco",),
    dataset_dir: PathLike | None = None,
    yolo_task: str = "detect",
    instance_masks: bool = False,
    nifti_masks: bool = False,
    link: LinkMode = "symlink",
    keep_gallery: bool = False,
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

    An image is the last path component of its ``<FileName>``, beside its
    annotation file or, with ``images``, at the same relative folder below
    ``images`` as the annotation file below its input folder. ``file_name`` and
    ``annotation_file`` are relative to ``image_root`` (default: the output's
    folder), with '/' separators. ``check_images`` reads each image's size
    (Pillow, pydicom: ``pip install quorin[images]``); a missing image or
    another size makes the file bad input.

    ``split`` (``"train=0.8,val=0.2"`` or (name, fraction) pairs) writes one
    data set per split beside ``output`` (``coco_train.json``...), each group
    of files (the first ``group_depth`` folders below the input folder) whole
    in one split, assigned from ``seed`` and the group names. ``label_map``
    (a ``label = category`` file or a mapping) renames, merges and, to an
    empty or None category, drops labels; ``ignore_unknown`` drops shapes with
    a label outside ``categories`` instead of failing their file. ``clip``
    cuts polygons to their image.

    ``formats`` names the outputs of the one read of the files: ``"coco"``
    (the default), ``"yolo"`` and ``"masks"``, as a list or ``"coco,yolo"``.
    The YOLO and mask trees go into ``dataset_dir`` (default: the output's
    folder), one folder per split (``train`` without splits):
    ``images/<split>/...`` (the images, linked as ``link`` says: ``symlink``,
    ``hardlink`` or ``copy``), ``labels/<split>/....txt`` and ``data.yaml``
    for YOLO (``yolo_task``: ``detect`` boxes or ``segment`` outlines), and
    ``masks/<split>/....png`` for the label masks, with ``instance_masks``
    also ``instances/<split>/....png``, with ``nifti_masks`` each semantic
    mask also as ``masks/<split>/....nii.gz`` (NIfTI-1, one slice, for MONAI
    and nnU-Net). ``keep_gallery`` keeps in ``Report.gallery`` what the
    report page draws, so that ``write_report`` need not read the output. Each keeps the annotation file's folders below its input
    folder.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    listing = _list_files(list(inputs))
    if listing.unreadable and not skip_bad:
        raise DatasetError(*listing.unreadable[0])
    if isinstance(categories, (str, os.PathLike)):
        categories = read_category_file(categories)
    elif categories is not None:
        categories = list(categories)
    if ignore_unknown and categories is None:
        raise ValueError("ignore_unknown needs categories")
    if workers is not None:
        check_in_range("workers", workers, 1, MAX_WORKERS)
    if indent is not None:
        check_in_range("indent", indent, 0, MAX_INDENT)
    check_in_range("group depth", group_depth, 1, MAX_GROUP_DEPTH)
    mapping = _checked_label_map(label_map)
    plan = _split_plan(split)
    asked = check_formats(formats)
    link = check_link_mode(link)
    if yolo_task not in ("detect", "segment"):
        raise ValueError(f"yolo_task must be detect or segment, not {yolo_task!r}")
    if output is None and ("coco" in asked or dataset_dir is None):
        raise ValueError("no output is given")
    outputs = output_files(output, plan) if output is not None and "coco" in asked else []
    if dataset_dir is not None:
        tree_folder = os.fspath(dataset_dir)
    else:
        assert output is not None
        tree_folder = os.path.dirname(os.path.abspath(output))

    if image_root is None:
        image_root = tree_folder if output is None else os.path.dirname(os.path.abspath(output))
    root = os.path.abspath(image_root)
    file_splits = _file_splits(listing, plan, group_depth, seed)
    placements = [_folder_placement(folder, images, root) for folder in listing.folders]

    callback = _progress_callback(progress)
    try:
        with _RUNNING_BUILDS.running() as cancellation:
            options = _native.BuildOptions(
                outputs=outputs,
                formats=list(asked),
                folder=tree_folder,
                split_names=[name for name, _ in plan] or [DEFAULT_TREE_SPLIT],
                yolo_task=yolo_task,
                instance_masks=instance_masks,
                nifti_masks=nifti_masks,
                gallery=keep_gallery,
                workers=workers or 0,
                categories=categories,
                skip_bad=skip_bad,
                indent=-1 if indent is None else indent,
                date_created=date_created or "",
                label_map=mapping,
                ignore_unknown=ignore_unknown,
                clip=clip,
                folders=placements,
                file_folders=listing.file_folders,
                file_splits=file_splits,
                progress=callback,
                check_image=_image_check if check_images else None,
                cancellation=cancellation,
            )
            report = _native.build(listing.files, options)
    finally:
        if isinstance(callback, ProgressBar):
            callback.close()
    for source, target in report.pop("image_links"):
        place_file(source, target, link)
    # Folders that could not be read come first: they were found first.
    report["skipped"] = listing.unreadable + report["skipped"]
    counts: list[tuple[int, int, dict[str, int]]] = report.pop("splits")
    splits = {
        name: SplitResult(path, *count)
        for (name, _), path, count in zip(
            plan, outputs or [tree_folder] * len(plan), counts, strict=False
        )
    }
    if "gallery" in report:
        names = [name for name, _ in plan] or [""]
        report["gallery"] = _gallery_by_split(report["gallery"], names)
    return Report(
        output=os.fspath(output if output is not None else tree_folder),
        **report,
        splits=splits,
        image_root=root,
        formats=asked,
    )
