"""quorin-coco: build one COCO data set from many annotation files."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from typing import NoReturn

from quorin_commands import EXIT_INTERRUPTED

from quorin_dataset import __version__
from quorin_dataset._build import (
    MAX_INDENT,
    MAX_WORKERS,
    OUTPUT_FORMATS,
    DatasetError,
    Report,
    ReportPageError,
    build_coco,
    check_formats,
    output_files,
    read_category_file,
)
from quorin_dataset._options import memory_budget_bytes
from quorin_dataset.conversion import DEFAULT_DICOM, DICOM_MODES, Window, parse_window
from quorin_dataset.label_map import read_label_map
from quorin_dataset.linking import DEFAULT_LINK, LINK_MODES
from quorin_dataset.messages import load_failure_message, shown
from quorin_dataset.placement import shown_names
from quorin_dataset.splits import MAX_GROUP_DEPTH, parse_split_spec

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_SKIPPED = 2
EXIT_REPORT_FAILED = 3

DESCRIPTION = """\
Build one COCO data set from annotation files: one image per file, the
categories and annotation ids shared by the whole set, and every rectangle,
circle, ellipse outline, polygon and freehand contour as one polygon. Kinds
that COCO cannot hold (lines, rulers, texts, angles, point objects) are left
out and counted in the summary.

Each image is the last path component of its <FileName>, beside its
annotation file (or below --images); its file_name is its path relative to
--image-root, so os.path.join(root, file_name) opens it. Shapes with no area
are left out, self-crossing polygons measured by their mask, and shapes that
reach outside their image reported: warnings on standard error.

With --format, the same read of the files also writes a YOLO tree (images,
labels and data.yaml) and label masks (one PNG per image, the category id in
each pixel) into --dataset-dir, every format with the same files, splits and
categories.

Exit status: 0 when every file went in, 2 when --skip-bad left files out,
1 when the build failed (nothing is written then), 3 when the data set was
written but the --report page could not be, 130 when Ctrl-C stopped it
before anything was written. Another build of the same files at the same
time fails at once and writes nothing."""


class _ArgumentParser(argparse.ArgumentParser):
    # Status 2 means "built, with files skipped", so usage errors take 1.
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        # The message may quote an argument: a path, as the shell gave it.
        self.exit(EXIT_FAILED, f"{self.prog}: error: {shown(message)}\n")


def _whole_number(least: int, most: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}")
        if value > most:
            raise argparse.ArgumentTypeError(f"must be at most {most}")
        return value

    return parse


def _memory_budget(text: str) -> int:
    try:
        return memory_budget_bytes(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _split_spec(text: str) -> list[tuple[str, float]]:
    try:
        return parse_split_spec(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _formats(text: str) -> tuple[str, ...]:
    try:
        return check_formats(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _window(text: str) -> Window:
    try:
        return parse_window(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def make_parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="quorin-coco",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="an annotation file, or a folder searched recursively for *.xml (taken in sorted order)",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="the COCO data set to write; replaced in one step, and only when the build "
        "succeeds (needed with the coco format)",
    )
    parser.add_argument(
        "--format",
        type=_formats,
        default=("coco",),
        metavar="FORMAT,...",
        help=f"the outputs, from one read of the files: {', '.join(OUTPUT_FORMATS)} "
        "(default: coco)",
    )
    parser.add_argument(
        "--dataset-dir",
        metavar="DIR",
        help="the folder of the yolo and masks trees (default: the output's folder): "
        "images/SPLIT, labels/SPLIT and data.yaml; masks/SPLIT and instances/SPLIT; "
        "SPLIT is train without --split",
    )
    parser.add_argument(
        "--yolo-task",
        choices=("detect", "segment"),
        default="detect",
        help="yolo: a box per shape (detect, the default) or its outline (segment)",
    )
    parser.add_argument(
        "--instance-masks",
        action="store_true",
        help="masks: also a 16-bit mask of each shape's number within its image",
    )
    parser.add_argument(
        "--nifti",
        action="store_true",
        help="masks: also each semantic mask as NIfTI-1 (.nii.gz), for MONAI and nnU-Net",
    )
    parser.add_argument(
        "--workers",
        type=_whole_number(1, MAX_WORKERS),
        metavar="N",
        help="threads that read files, 1 to 1024 (default: one per core); the output is the same "
        "for any N",
    )
    parser.add_argument(
        "--memory-budget",
        type=_memory_budget,
        metavar="SIZE",
        help="what the files being read and those read ahead may take together, reckoned from "
        "their sizes: bytes, or 512M, 2G, ... (default: an eighth of the machine's memory); "
        "a larger file is read alone",
    )
    parser.add_argument(
        "--categories",
        metavar="FILE",
        help="a text file of category names, one a line: exactly these categories, with ids "
        "in this order; a shape with another label is bad input "
        "(default: every label name in the order first seen across the files)",
    )
    parser.add_argument(
        "--skip-bad",
        action="store_true",
        help="leave out files that do not load, lack the User section, have no whole-number "
        "Width or Height, or hold a bad shape, and list them, instead of stopping",
    )
    parser.add_argument(
        "--indent",
        type=_whole_number(0, MAX_INDENT),
        metavar="N",
        help="pretty-print the JSON with N blanks per level, 0 to 16 (default: compact)",
    )
    parser.add_argument(
        "--images",
        metavar="DIR",
        help="find each image below DIR at the same relative folder as its annotation file "
        "below its input folder (default: beside the annotation file)",
    )
    parser.add_argument(
        "--image-root",
        metavar="DIR",
        help="the folder that file_name and annotation_file are relative to "
        "(default: the output's folder)",
    )
    parser.add_argument(
        "--check-images",
        action="store_true",
        help="each image must exist and have the annotation's Width and Height, else its file "
        "is bad input (needs Pillow and pydicom: pip install quorin[images])",
    )
    parser.add_argument(
        "--split",
        type=_split_spec,
        metavar="NAME=FRACTION,...",
        help="write one data set per split beside the output (-o data/coco.json with "
        "train=0.8,val=0.2 writes data/coco_train.json and data/coco_val.json), keeping "
        "each group of files in one split",
    )
    grouping = parser.add_mutually_exclusive_group()
    grouping.add_argument(
        "--group-depth",
        type=_whole_number(1, MAX_GROUP_DEPTH),
        metavar="N",
        help="with --split: a file's group is the first N folders of its path below the inputs' "
        "common parent folder (default 1: the patient of scans/patient/study/slice.xml, "
        "whether scans or each patient folder is given)",
    )
    grouping.add_argument(
        "--group-pattern",
        metavar="REGEX",
        help="with --split: a file's group is the first match of REGEX (or of its first "
        "capture group) in its path below the inputs' common parent folder, for flat layouts "
        "such as PAT001_s1_slice3.xml (REGEX 'PAT[0-9]+'); a file that it does not match is "
        "bad input",
    )
    parser.add_argument(
        "--seed",
        type=_whole_number(-(2**63), 2**63 - 1),
        default=0,
        metavar="S",
        help="with --split: the seed of the assignment of groups to splits (default 0)",
    )
    parser.add_argument(
        "--map",
        metavar="FILE",
        help="a file of 'label = category' lines: renames and merges labels; an empty "
        "category drops the label's shapes (counted as dropped)",
    )
    parser.add_argument(
        "--tidy-labels",
        action="store_true",
        help="merge categories that differ only in case or blanks ('Nodule', 'nodule ') into "
        "their most frequent spelling, and report each merge",
    )
    parser.add_argument(
        "--ignore-unknown",
        action="store_true",
        help="with --categories: leave out and count shapes whose label is not among them, "
        "instead of making their file bad input",
    )
    parser.add_argument(
        "--clip",
        action="store_true",
        help="cut polygons that reach outside their image to it, and measure box and area again",
    )
    parser.add_argument(
        "--images-out",
        metavar="DIR",
        help="write every image of the data set below DIR, in the layout of the annotation "
        "files below their input folders, and name those in file_name (the source is kept as "
        "source_file): PNG and JPEG unchanged (see --link), DICOM and other formats as PNG; "
        "implies --check-images",
    )
    parser.add_argument(
        "--dicom",
        choices=DICOM_MODES,
        default=DEFAULT_DICOM,
        help="with --images-out, how DICOM becomes PNG: windowed (8-bit grey through the "
        "window; the default) or raw16 (16-bit, the stored values plus raw16_offset)",
    )
    parser.add_argument(
        "--window",
        type=_window,
        metavar="C,W",
        help="with --dicom windowed: the window center and width for every DICOM image "
        "(default: each file's first window, else the full range of its values)",
    )
    parser.add_argument(
        "--link",
        choices=LINK_MODES,
        default=DEFAULT_LINK,
        help="how images that need no conversion go below --images-out, and how the yolo tree "
        "holds the images: symlink (default), hardlink or copy",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument(
        "--report",
        metavar="REPORT.html",
        help="also write a report page of the data set: summary, charts, skipped files and a "
        "gallery of every image with its annotations (one self-contained HTML file)",
    )
    parser.add_argument(
        "--predictions",
        metavar="RESULTS.json",
        help="with --report: a model's predictions for the data set (COCO results), drawn "
        "beside the truth and evaluated with pycocotools' COCOeval",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="no progress bar and no summary; skipped files and errors are still reported",
    )
    return parser


def _plural(count: int, word: str, words: str = "") -> str:
    return f"{count} {word}" if count == 1 else f"{count} {words or word + 's'}"


def _counts(counts: dict[str, int]) -> str:
    return ", ".join(f"{count} {name}" for name, count in counts.items())


def summary(report: Report) -> str:
    written = (
        f"{_plural(len(report.splits), 'split')} of {report.output}"
        if report.splits
        else report.output
    )
    if report.formats != ("coco",):
        written = ", ".join(report.written)
    lines = [
        f"Wrote {written}: {_plural(report.images, 'image')}, "
        f"{_plural(report.annotations, 'annotation')}, {_plural(report.categories, 'category', 'categories')} "
        f"from {_plural(report.files, 'file')}."
    ]
    if report.grouping is not None:
        lines.append(f"Grouped into {report.grouping.describe()}.")
    for name, split in report.splits.items():
        lines.append(
            f"  {name}: {_plural(split.images, 'image')}, "
            f"{_plural(split.annotations, 'annotation')} ({_counts(split.per_category)}) "
            f"in {split.output}; {_plural(len(split.groups), 'group')} "
            f"({shown_names(split.groups)})"
        )
    if report.per_category:
        lines.append(f"Annotations per category: {_counts(report.per_category)}.")
    if report.left_out:
        kinds = ", ".join(f"{count} {kind}" for kind, count in sorted(report.left_out.items()))
        lines.append(f"Left out (no COCO segmentation): {kinds}.")
    for merge in report.merged_labels:
        lines.append(f"Merged labels {merge.describe()}.")
    if report.dropped:
        lines.append(f"Dropped for their label: {_counts(report.dropped)}.")
    if report.not_written:
        lines.append(f"Shapes an output could not hold: {_counts(report.not_written)}.")
    if report.warnings:
        lines.append(f"{_plural(len(report.warnings), 'geometry warning')}.")
    if report.skipped:
        lines.append(f"Skipped {_plural(len(report.skipped), 'bad file')}.")
    # Names and paths come from the files: each line shows them escaped.
    return "\n".join(map(shown, lines))


def _identity(path: str) -> tuple[int, int, int, int] | None:
    """What tells one file at ``path`` from the next: a rename puts another one there."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns, status.st_size)


def _say(message: str) -> None:
    print(f"quorin-coco: {shown(message)}", file=sys.stderr)


def _replaced(outputs: list[str], before: list[tuple[int, int, int, int] | None]) -> bool:
    """Whether every output is a new file: the build renamed them all into place."""
    return all(
        os.path.isfile(path) and _identity(path) != old
        for path, old in zip(outputs, before, strict=True)
    )


def _build(args: argparse.Namespace) -> Report:
    categories = read_category_file(args.categories) if args.categories else None
    label_map = read_label_map(args.map) if args.map else None
    return build_coco(
        args.inputs,
        args.output,
        workers=args.workers,
        memory_budget=args.memory_budget,
        categories=categories,
        skip_bad=args.skip_bad,
        progress=not args.quiet,
        indent=args.indent,
        images=args.images,
        image_root=args.image_root,
        check_images=args.check_images,
        split=args.split,
        group_depth=args.group_depth,
        group_pattern=args.group_pattern,
        seed=args.seed,
        label_map=label_map,
        tidy_labels=args.tidy_labels,
        ignore_unknown=args.ignore_unknown,
        clip=args.clip,
        formats=args.format,
        dataset_dir=args.dataset_dir,
        yolo_task=args.yolo_task,
        instance_masks=args.instance_masks,
        nifti_masks=args.nifti,
        images_out=args.images_out,
        dicom=args.dicom,
        window=args.window,
        link=args.link,
        report=args.report,
        predictions=args.predictions,
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.output is None and ("coco" in args.format or args.dataset_dir is None):
        parser.error("the following arguments are required: -o/--output")
    if args.report and "coco" not in args.format:
        parser.error("--report shows the coco format's data set: add coco to --format")
    if args.predictions and not args.report:
        parser.error("--predictions needs --report")
    if args.predictions and args.split:
        parser.error("--predictions goes with a data set without --split")
    outputs = output_files(args.output, args.split) if "coco" in args.format else []
    before = [_identity(path) for path in outputs]
    page_before = _identity(args.report) if args.report else None
    try:
        report = _build(args)
    except ReportPageError as error:
        _tell(error.report, args.quiet, args.workers)
        _say(str(error))
        return EXIT_REPORT_FAILED
    except BlockingIOError as error:  # another build holds the set's lock
        _say(f"{error.filename}: {error.strerror}")
        _say("nothing was written")
        return EXIT_FAILED
    except DatasetError as error:
        _say(str(error))
        _say("nothing was written")
        return EXIT_FAILED
    except (OSError, ValueError, RuntimeError, ImportError) as error:
        _say(str(error))
        return EXIT_FAILED
    except KeyboardInterrupt:
        # Ctrl-C may land after the new files were renamed into place: then
        # the build has succeeded, whatever was still to be done.
        if not outputs or not _replaced(outputs, before):
            _say("interrupted; nothing was written")
            return EXIT_INTERRUPTED
        written = ", ".join(outputs)
        if args.report and _identity(args.report) == page_before:
            _say(f"interrupted after {written} was written; the report page was not written")
            return EXIT_REPORT_FAILED
        _say(f"interrupted after {written} was written")
        return EXIT_OK
    _tell(report, args.quiet, args.workers)
    return EXIT_SKIPPED if report.skipped else EXIT_OK


def _tell(report: Report, quiet: bool, workers: int | None) -> None:
    """The build's messages on standard error and, unless quiet, its summary."""
    # Fewer files than workers need fewer threads: that is no shortfall.
    if workers is not None and 0 < report.workers < min(workers, report.files):
        _say(f"only {report.workers} of {workers} worker threads could be started")
    for entry in report.skipped:
        _say(f"skipped {_skipped_message(entry)}")
    for path, message in report.warnings:
        _say(f"warning: {path}: {message}")
    for note in report.notes:
        _say(f"warning: {note}")
    if not quiet:
        print(summary(report))


def _skipped_message(entry: tuple[str, str]) -> str:
    path, reason = entry
    return load_failure_message(
        path, reason, getattr(entry, "line", 0), getattr(entry, "column", 0)
    )
