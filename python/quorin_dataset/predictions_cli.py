"""quorin-predictions: a model's COCO results as annotation files for review."""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence

from quorin_dataset import __version__
from quorin_dataset.cli import _ArgumentParser, _whole_number
from quorin_dataset.messages import shown
from quorin_dataset.predictions import (
    DEFAULT_LABEL_PREFIX,
    SCORE_PREFIX,
    PredictionsError,
    PredictionsInterrupted,
    PredictionsReport,
    predictions_to_annotations,
)

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_REPORT_FAILED = 3
# As a shell reports a command that SIGINT ended.
EXIT_INTERRUPTED = 130
# More per image than any reviewer reads.
MAX_TOP_K = 1_000_000

DESCRIPTION = f"""\
Write a model's predictions (a COCO results file: image_id, category_id,
score, bbox and optionally segmentation) as annotation files, one per image
of the data set, each where that image's own annotation file is, now below
the output folder. A box becomes a Rectangle, a polygon a Polygon, a
run-length mask the outer contours of its regions (needs pycocotools). The
label is the category's name, the score is kept in the Description as
"{SCORE_PREFIX}0.93".

With --merge each file is a copy of the image's annotation file with the
predictions after its shapes (every other byte kept), their Index after the
file's largest and their label after --label-prefix.

Exit status: 0 when the files were written, 1 when they were not (nothing
is written then, unless a file fails to be written: the message names those
written before it), 3 when the files were written but the --report page
could not be."""


def _score(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a finite number")
    return value


def _names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError("an empty category name")
    return names


def make_parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="quorin-predictions",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "results", metavar="RESULTS.json", help="the predictions, COCO results format"
    )
    parser.add_argument(
        "--dataset",
        required=True,
        metavar="DATA.json",
        help="the COCO data set the predictions are for, as quorin-coco wrote it",
    )
    parser.add_argument(
        "-o", "--output", required=True, metavar="DIR", help="the folder to write the files below"
    )
    parser.add_argument(
        "--image-root",
        metavar="DIR",
        help="the folder that the data set's annotation_file paths are relative to "
        "(default: the data set's folder)",
    )
    parser.add_argument(
        "--min-score", type=_score, metavar="S", help="leave out predictions scored below S"
    )
    parser.add_argument(
        "--categories",
        type=_names,
        metavar="NAME,...",
        help="keep only predictions of these categories (names, separated by commas)",
    )
    parser.add_argument(
        "--top-k",
        type=_whole_number(1, MAX_TOP_K),
        metavar="K",
        help="keep the K best-scored predictions per image",
    )
    parser.add_argument(
        "--boxes",
        action="store_true",
        help="write each prediction's box, also where it has a segmentation",
    )
    parser.add_argument(
        "--merge",
        action="store_true",
        help="write each file as a copy of the image's annotation file with the predictions added",
    )
    parser.add_argument(
        "--label-prefix",
        metavar="TEXT",
        help=f"put TEXT before each predicted label (default with --merge: {DEFAULT_LABEL_PREFIX!r}, "
        "else none)",
    )
    parser.add_argument(
        "--report",
        metavar="REPORT.html",
        help="also write the data set's report page with the predictions beside the truth "
        "and their evaluation (needs pycocotools)",
    )
    parser.add_argument("--quiet", action="store_true", help="no summary")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def summary(report: PredictionsReport) -> str:
    lines = [
        f"Wrote {len(report.files)} annotation file{'s' if len(report.files) != 1 else ''} "
        f"with {report.shapes} shape{'s' if report.shapes != 1 else ''} from "
        f"{report.predictions} prediction{'s' if report.predictions != 1 else ''} to {report.output}."
    ]
    left_out = [
        (report.below_min_score, "below --min-score"),
        (report.other_category, "of other categories"),
        (report.beyond_top_k, "beyond --top-k"),
        (report.empty_masks, "with an empty mask"),
    ]
    parts = [f"{count} {why}" for count, why in left_out if count]
    if parts:
        lines.append(f"Left out: {', '.join(parts)}.")
    return "\n".join(lines)


def _say(message: str) -> None:
    print(f"quorin-predictions: {shown(message)}", file=sys.stderr)


def _say_written(written: Sequence[str], when: str) -> None:
    if written:
        _say(f"{len(written)} of the files were written {when}: {', '.join(written)}")
    else:
        _say("nothing was written")


def main(argv: Sequence[str] | None = None) -> int:
    args = make_parser().parse_args(argv)
    try:
        report = predictions_to_annotations(
            args.results,
            args.dataset,
            args.output,
            min_score=args.min_score,
            categories=args.categories,
            top_k=args.top_k,
            merge=args.merge,
            label_prefix=args.label_prefix,
            image_root=args.image_root,
            boxes=args.boxes,
        )
    except (PredictionsError, OSError, ValueError, RuntimeError) as error:
        _say(str(error))
        _say_written(getattr(error, "written", []), "before it")
        return EXIT_FAILED
    except PredictionsInterrupted as interrupt:
        _say("interrupted")
        _say_written(interrupt.written, "before the interrupt")
        return EXIT_INTERRUPTED
    for image_id, count in report.unknown_images.items():
        _say(
            f"not written: {count} prediction{'s' if count != 1 else ''} for image_id "
            f"{image_id!r}, which the data set does not hold"
        )
    if not args.quiet:
        # Each line shown on its own: the line ends are the summary's, not a file's.
        print("\n".join(shown(line) for line in summary(report).splitlines()))
    if args.report:
        from quorin_dataset.report import write_prediction_report

        try:
            write_prediction_report(
                args.report, args.dataset, args.results, image_root=args.image_root
            )
        except (OSError, ValueError, RuntimeError, ImportError) as error:
            _say(f"the annotation files were written, but not the report page: {error}")
            return EXIT_REPORT_FAILED
        except KeyboardInterrupt:
            _say("interrupted: the annotation files were written, but not the report page")
            return EXIT_REPORT_FAILED
    return EXIT_OK
