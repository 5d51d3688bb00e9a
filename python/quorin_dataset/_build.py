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
from quorin_dataset._options import (
    PathLike,
    check_in_range,
    make_parent_folders,
    memory_budget_bytes,
    read_small_text_file,
    remove_made_folders,
)
from quorin_dataset._output import output_set
from quorin_dataset._progress import ProgressBar
from quorin_dataset.conversion import DEFAULT_DICOM, Window, checked_dicom_mode, parse_window
from quorin_dataset.errors import QuorinError
from quorin_dataset.image_entries import ConversionSettings, ImageEntries
from quorin_dataset.label_map import (
    LabelMerge,
    is_unicode,
    label_spellings,
    read_label_map,
    spelling_warning,
    tidy_label_merges,
)
from quorin_dataset.linking import DEFAULT_LINK, check_link_mode, place_file
from quorin_dataset.messages import SkippedFile
from quorin_dataset.placement import Grouping, Placements, list_inputs, place_files
from quorin_dataset.splits import (
    MAX_GROUP_DEPTH,
    common_parent,
    compile_group_pattern,
    output_paths,
    parse_split_spec,
)

__all__ = [
    "DatasetError",
    "Grouping",
    "PathLike",
    "Report",
    "ReportPageError",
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
# Shares of images are compared with this much room for rounding.
FRACTION_SLACK = 1e-9


@dataclass(frozen=True)
class SplitResult:
    """One split's data set file and what went into it."""

    output: str
    images: int
    annotations: int
    # Annotations per category, every category in category order.
    per_category: dict[str, int] = field(default_factory=dict)
    # The groups of files in it, in order of their names.
    groups: list[str] = field(default_factory=list)


class ReportPageError(QuorinError, RuntimeError):
    """The data set was written, but its report page could not be."""

    def __init__(self, message: str, report: Report) -> None:
        super().__init__(message)
        self.report = report


@dataclass(frozen=True)
class Report:
    """What a build put into the data set and what it left out."""

    output: str
    files: int
    images: int
    annotations: int
    categories: int
    # (path, reason) of every file left out with skip_bad, in input order.
    skipped: list[SkippedFile] = field(default_factory=list)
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
    # The inputs' common parent folder: the report page names files below it.
    input_root: str = ""
    # With splits: how the files were grouped.
    grouping: Grouping | None = None
    # Warnings about the whole build: labels that differ only in case or
    # blanks, a split whose share of images is far from its fraction.
    notes: list[str] = field(default_factory=list)
    # With tidy_labels: the spellings merged into each category.
    merged_labels: list[LabelMerge] = field(default_factory=list)
    # The LabelColor that the files' label lists agree on, per category.
    category_colors: dict[str, str] = field(default_factory=dict)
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
        self._forget_the_parents()
        atexit.register(self.stop_all)
        # A forked child has none of the parent's builds, and another thread
        # may have held the lock at the fork.
        os.register_at_fork(after_in_child=self._forget_the_parents)

    def _forget_the_parents(self) -> None:
        self._lock = threading.Lock()
        self._running: dict[_native.Cancellation, threading.Event] = {}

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


def _split_notes(
    report: Mapping[str, Any],
    plan: Sequence[tuple[str, float]],
    group_images: Mapping[str, int],
) -> list[str]:
    """A warning for each split whose share of images misses its fraction by more
    than the largest group's share of the files (``group_images``, as they were
    assigned): further than whole groups explain, as when files were skipped."""
    counts: list[tuple[int, int, dict[str, int]]] = report["splits"]
    total = sum(images for images, _, _ in counts)
    if total == 0 or not group_images:
        return []
    largest, largest_images = max(group_images.items(), key=lambda item: (item[1], item[0]))
    largest_share = largest_images / sum(group_images.values())
    notes = []
    for (name, fraction), (images, _, _) in zip(plan, counts, strict=True):
        share = images / total
        if images == 0:
            # Its groups were assigned, and then every file of them was left out.
            notes.append(
                f"split {name!r} holds no image, not {fraction:.1%}: "
                "every file of its groups was left out"
            )
        elif abs(share - fraction) > largest_share + FRACTION_SLACK:
            notes.append(
                f"split {name!r} holds {share:.1%} of the images, not {fraction:.1%}: whole "
                f"groups cannot come closer (the largest, {largest}, holds {largest_share:.1%})"
            )
    return notes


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
        for name in (label, category or ""):
            if not is_unicode(name):
                raise ValueError(
                    f"the label map's {name!r} holds a lone surrogate, which no label can"
                )
        checked[label] = category or ""
    return checked


def _gallery_by_split(
    images: list[tuple[Any, ...]], names: list[str]
) -> dict[str, dict[str, list[dict[str, Any]]]]:
    """The native gallery as the COCO entries that the report page reads."""
    gallery: dict[str, dict[str, list[dict[str, Any]]]] = {
        name: {"images": [], "annotations": []} for name in names
    }
    for split, image_id, file_name, annotation_file, width, height, shapes, spacing in images:
        entries = gallery[names[split]]
        image: dict[str, Any] = {
            "id": image_id,
            "file_name": file_name,
            "annotation_file": annotation_file,
            "width": width,
            "height": height,
        }
        if spacing is not None:
            image["pixel_spacing"] = spacing
        entries["images"].append(image)
        for category_id, kind, index, description, polygon, bbox, area, area_mm2 in shapes:
            annotation: dict[str, Any] = {
                "image_id": image_id,
                "category_id": category_id,
                "segmentation": [polygon],
                "bbox": bbox,
                "area": area,
                "attributes": {"kind": kind, "index": index, "description": description},
            }
            if area_mm2 is not None:
                annotation["area_mm2"] = area_mm2
            entries["annotations"].append(annotation)
    return gallery


def _window(window: str | Window | None) -> Window | None:
    return parse_window(window) if isinstance(window, str) else window


def _image_entries(
    placements: Placements,
    root: str,
    images_out: PathLike | None,
    dicom: str,
    window: str | Window | None,
    link: str,
    workers: int | None,
) -> ImageEntries:
    if images_out is None:
        return ImageEntries(root)
    settings = ConversionSettings(
        os.path.abspath(images_out),
        checked_dicom_mode(dicom),
        _window(window),
        check_link_mode(link),
        workers or os.cpu_count() or 1,
    )
    folders: dict[str, str] = {}
    for folder in placements.folders:
        # The images keep the folders of the annotation files below their input folder.
        folders.setdefault(folder.image_folder, folder.tree_prefix.replace("/", os.sep))
    _refuse_images_out_over_sources(settings.folder, folders)
    return ImageEntries(root, folders, settings)


def _refuse_images_out_over_sources(images_out: str, folders: Mapping[str, str]) -> None:
    """ValueError when the converted images of one folder would go into the folder
    that another's images are read from: one could replace a source image.

    (Images that would go into their own source folder are bad input one by one.)
    """
    sources = {os.path.realpath(found): found for found in folders}
    for found, below in folders.items():
        target = os.path.realpath(os.path.join(images_out, below))
        other = sources.get(target)
        if other is not None and target != os.path.realpath(found):
            raise ValueError(
                f"the images of {found} would be written into {other}, where other images "
                f"of the data set are read from; the images folder {images_out} must not "
                "hold them. Nothing was written."
            )


def _label_counts(
    files: Sequence[str], mapping: Mapping[str, str], workers: int | None
) -> tuple[Counter[str], dict[str, list[str]]]:
    """Area shapes per category (every category of the label lists, if only with
    0), and the labels of each category, as the files give them under ``mapping``."""
    from quorin_dataset.annotation_file import read_files

    counts: Counter[str] = Counter()
    labels: dict[str, list[str]] = {}

    def note(label: str, shapes: int) -> None:
        category = mapping.get(label, label)
        if category:
            counts[category] += shapes
            known = labels.setdefault(category, [])
            if label not in known:
                known.append(label)

    with read_files(list(files), workers=workers, skip_bad=True) as read:
        for contents in read:
            for entry in contents.labels:
                note(entry.get("LabelType", ""), 0)
            for shape in contents.shapes:
                if shape.kind in AREA_KINDS and shape.label:
                    note(shape.label, 1)
    return counts, labels


# The kinds that the data set holds as polygons.
AREA_KINDS = frozenset({"Rectangle", "Circle", "Ellipse", "Polygon", "FreehandContour"})


def _tidied_map(
    files: Sequence[str],
    mapping: dict[str, str],
    categories: Sequence[str] | None,
    workers: int | None,
) -> tuple[dict[str, str], list[LabelMerge]]:
    """The label map with every spelling of a category that differs only in case
    or blanks mapped to the kept one, and the merges made."""
    counts, labels = _label_counts(files, mapping, workers)
    merges = tidy_label_merges(counts, categories)
    tidied = dict(mapping)
    for merge in merges:
        for spelling in merge.spellings:
            if spelling == merge.category:
                continue
            for label in labels.get(spelling, []):
                tidied[label] = merge.category
    return tidied, merges


def _placed_outputs(outputs: Sequence[str], page: PathLike | None) -> list[str]:
    """Makes the missing folders of the outputs; returns those it made."""
    made: list[str] = []
    try:
        for path in [*outputs, *([os.fspath(page)] if page is not None else [])]:
            made += make_parent_folders(path)
    except BaseException:
        remove_made_folders(made)
        raise
    return made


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
    group_depth: int | None = None,
    group_pattern: str | None = None,
    seed: int = 0,
    label_map: PathLike | Mapping[str, str | None] | None = None,
    tidy_labels: bool = False,
    ignore_unknown: bool = False,
    clip: bool = False,
    images_out: PathLike | None = None,
    dicom: str = DEFAULT_DICOM,
    window: str | Window | None = None,
    link: str = DEFAULT_LINK,
    report: PathLike | None = None,
    predictions: PathLike | Sequence[Mapping[str, Any]] | None = None,
    memory_budget: int | str | None = None,
    formats: str | Sequence[str] = ("coco",),
    dataset_dir: PathLike | None = None,
    yolo_task: str = "detect",
    instance_masks: bool = False,
    nifti_masks: bool = False,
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
    output. The output is replaced only when the build succeeds; missing
    folders above it are made.

    An image is the last path component of its ``<FileName>``, beside its
    annotation file or, with ``images``, at the same relative folder below
    ``images`` as the annotation file below its input folder. ``file_name`` and
    ``annotation_file`` are relative to ``image_root`` (default: the output's
    folder), with '/' separators. ``check_images`` reads each image's size
    (Pillow, pydicom: ``pip install quorin[images]``); a missing image or
    another size makes the file bad input.

    ``split`` (``"train=0.8,val=0.2"`` or (name, fraction) pairs) writes one
    data set per split beside ``output`` (``coco_train.json``...), each group
    of files whole in one split, assigned from ``seed`` and the group names. A
    group is the first ``group_depth`` folders (default 1) of a file's path
    below the inputs' common parent folder, or with ``group_pattern`` (a
    regular expression) its first match in that path, or the match's first
    capture group, matched in time linear in the path (no backreferences,
    no lookaround); a file that the pattern does not match is bad input. A
    split that would receive no group is refused (``ValueError``, nothing is
    written). ``label_map`` (a ``label = category`` file or a mapping)
    renames, merges and, to an empty or None category, drops labels;
    ``tidy_labels`` merges the categories that differ only in case or blanks
    into their most frequent spelling; ``ignore_unknown`` drops shapes with a
    label outside ``categories`` instead of failing their file. ``clip`` cuts
    polygons to their image. ``report`` also writes the report page there
    (``ReportPageError``, with the build's report, when only that fails);
    ``predictions``, a model's COCO results for the data set (without
    ``split``), adds them beside the truth on the page with their evaluation.

    ``images_out`` writes every image of the data set below that folder, in
    the layout of the annotation files below their input folders, and each
    entry's ``file_name`` names it (the source is kept as ``source_file``):
    PNG and JPEG unchanged (``link``: "symlink", "hardlink" or "copy"), DICOM
    and other formats as PNG. ``dicom`` is "windowed" (8-bit grey through
    ``window`` "C,W", else the file's first window, else the full range) or
    "raw16" (the stored values plus ``raw16_offset``). It reads every image,
    as ``check_images`` does. With the images read, a DICOM entry keeps its
    ``pixel_spacing`` and each annotation of it its ``area_mm2``.

    The files being read and those read ahead of the writing take at most
    ``memory_budget`` (bytes, or a text such as ``"2G"``; default an eighth of
    the machine's memory), reckoned from their sizes; a file that needs more
    is read alone.

    The data set files and the report page are written as one set, under
    a lock beside the first output: a build of the same set that another
    build (or thread) is writing raises ``BlockingIOError`` before it writes
    anything, and a file that another program puts at an output meanwhile
    is kept, the build failing with ``RuntimeError``.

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
    and nnU-Net; the image entry's ``pixel_spacing``, where it has one, is its
    voxel size). Each keeps the annotation file's folders
    below its input folder. ``keep_gallery`` keeps in ``Report.gallery`` what
    the report page draws, so that ``write_report`` reads no output back
    (``report`` does so by itself).
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    given = _given(inputs)
    listing = list_inputs(given)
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
    budget = 0 if memory_budget is None else memory_budget_bytes(memory_budget)
    if indent is not None:
        check_in_range("indent", indent, 0, MAX_INDENT)
    if group_depth is not None and group_pattern is not None:
        raise ValueError("give a group depth or a group pattern, not both")
    depth = (
        1 if group_depth is None else check_in_range("group depth", group_depth, 1, MAX_GROUP_DEPTH)
    )
    pattern = None if group_pattern is None else compile_group_pattern(group_pattern)
    mapping = _checked_label_map(label_map)
    checked_dicom_mode(dicom)
    check_link_mode(link)
    _window(window)
    plan = _split_plan(split)
    asked = check_formats(formats)
    if yolo_task not in ("detect", "segment"):
        raise ValueError(f"yolo_task must be detect or segment, not {yolo_task!r}")
    if output is None and ("coco" in asked or dataset_dir is None):
        raise ValueError("no output is given")
    outputs = output_files(output, plan) if output is not None and "coco" in asked else []
    if dataset_dir is not None:
        tree_folder = os.fspath(dataset_dir)
    else:
        assert output is not None
        tree_folder = os.path.dirname(os.fspath(output)) or os.curdir
    if report is not None:
        refuse_same_files([report], [*listing.files, *outputs])
    input_root = common_parent(given, listing.input_folders)

    if image_root is None:
        image_root = tree_folder if output is None else os.path.dirname(os.path.abspath(output))
    root = os.path.abspath(image_root)
    placements = place_files(
        listing,
        image_root=root,
        images=images,
        splits=plan,
        input_root=input_root,
        group_depth=depth,
        group_pattern=pattern,
        seed=seed,
        skip_bad=skip_bad,
    )
    merges: list[LabelMerge] = []
    if tidy_labels:
        mapping, merges = _tidied_map(placements.files, mapping, categories, workers)

    entries = (
        _image_entries(placements, root, images_out, dicom, window, link, workers)
        if check_images or images_out is not None
        else None
    )
    made = _placed_outputs(outputs, report)
    # The data set files and the report page made from them are one set: a
    # second build of it fails at once instead of mixing its files in. A
    # build of trees alone takes the set of its folder's data.yaml.
    with contextlib.ExitStack() as held:
        try:
            held.enter_context(
                output_set(outputs[0] if outputs else os.path.join(tree_folder, "data.yaml"))
            )
        except BaseException:
            if entries is not None:
                entries.take_back_folders()
            remove_made_folders(made)
            raise
        callback = _progress_callback(progress)
        try:
            with _RUNNING_BUILDS.running() as cancellation:
                options = _native.BuildOptions(
                    outputs=outputs,
                    formats=list(asked),
                    folder=tree_folder,
                    split_names=[name for name, _ in plan] or [DEFAULT_TREE_SPLIT],
                    image_root=root,
                    yolo_task=yolo_task,
                    instance_masks=instance_masks,
                    nifti_masks=nifti_masks,
                    gallery=keep_gallery or report is not None,
                    workers=workers or 0,
                    categories=categories,
                    skip_bad=skip_bad,
                    indent=-1 if indent is None else indent,
                    date_created=date_created or "",
                    label_map=mapping,
                    ignore_unknown=ignore_unknown,
                    clip=clip,
                    folders=[
                        (folder.image_folder, folder.image_prefix, folder.tree_prefix)
                        for folder in placements.folders
                    ],
                    file_folders=placements.file_folders,
                    annotation_files=placements.annotation_files,
                    file_splits=placements.splits,
                    file_groups=placements.groups,
                    progress=callback,
                    check_image=entries,
                    memory_budget=budget,
                    cancellation=cancellation,
                )
                built = _native.build(placements.files, options)
        except BaseException:
            held.close()  # its lock file is in the folders
            if entries is not None:
                entries.take_back_folders()
            remove_made_folders(made)
            raise
        finally:
            if entries is not None:
                entries.close()
            if isinstance(callback, ProgressBar):
                callback.close()
        for source, target in built.pop("image_links"):
            try:
                place_file(source, target, link)
            except OSError as error:
                raise OSError(
                    error.errno, f"{error.strerror}; the other outputs were written"
                ) from None
        # Folders that could not be read come first: they were found first.
        built["skipped"] = listing.unreadable + placements.ungrouped + built["skipped"]
        notes = [
            spelling_warning(spellings, tidy_labels)
            for spellings in label_spellings(built["per_category"])
        ]
        if entries is not None:
            notes += entries.notes
        splits: dict[str, SplitResult] = {}
        grouping = placements.grouping
        if grouping is not None:
            skipped_paths = {entry[0] for entry in built["skipped"]}
            went_in = Counter(
                group
                for path, group in zip(placements.files, placements.groups, strict=True)
                if path not in skipped_paths
            )
            notes += _split_notes(built, plan, grouping.groups)
            grouping = Grouping(
                grouping.root, grouping.depth, grouping.pattern, dict(sorted(went_in.items()))
            )
            split_groups: dict[int, set[str]] = {}
            for path, group, chosen_split in zip(
                placements.files, placements.groups, placements.splits, strict=True
            ):
                if path not in skipped_paths:
                    split_groups.setdefault(chosen_split, set()).add(group)
            counts: list[tuple[int, int, dict[str, int]]] = built.pop("splits")
            splits = {
                name: SplitResult(path, *count, sorted(split_groups.get(index, ())))
                for index, ((name, _), path, count) in enumerate(
                    zip(plan, outputs or [tree_folder] * len(plan), counts, strict=True)
                )
            }
        else:
            built.pop("splits")
        if "gallery" in built:
            built["gallery"] = _gallery_by_split(
                built["gallery"], [name for name, _ in plan] or [""]
            )
        result = Report(
            output=os.fspath(output if output is not None else tree_folder),
            formats=asked,
            **built,
            splits=splits,
            image_root=root,
            input_root=input_root,
            grouping=grouping,
            notes=notes,
            merged_labels=merges,
        )
        if report is not None:
            from quorin_dataset.report import write_report

            try:
                write_report(report, result, predictions=predictions)
            except (OSError, ValueError, RuntimeError, ImportError) as error:
                raise ReportPageError(
                    f"{', '.join(outputs)} was written, but not the report page: {error}", result
                ) from error
        return result
