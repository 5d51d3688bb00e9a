"""quorin-preview: a picture of one annotation file."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from quorin_commands import EXIT_INTERRUPTED

from quorin_dataset.cli import (
    EXIT_FAILED,
    EXIT_OK,
    _ArgumentParser,
    _identity,
    _plural,
    _replaced,
    _whole_number,
)
from quorin_dataset.messages import shown
from quorin_dataset.preview import MAX_SIDE, write_preview
from quorin_dataset.preview.reading import PreviewError

DESCRIPTION = """\
Draw every annotation of an annotation file over its image, each in its own
colour and with a tooltip of its kind, index, label and description, with a
legend of the labels. The image is the one that <FileName> names, beside the
annotation file or below --images at the same place; without it the drawing
is on a neutral canvas of the image's size. SVG output embeds the image; PNG
output is painted at the image's size or --width."""


def make_parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="quorin-preview",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", metavar="FILE.xml", help="the annotation file")
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT.svg|OUT.png",
        help="the picture to write, SVG or PNG by its suffix",
    )
    parser.add_argument("--image", metavar="PATH", help="the image to draw over, named directly")
    parser.add_argument(
        "--images",
        metavar="DIR",
        help="the folder where the image is looked for instead of beside the file",
    )
    parser.add_argument(
        "--width",
        type=_whole_number(1, MAX_SIDE),
        metavar="PIXELS",
        help="width of the output (default: the image's); the height follows",
    )
    return parser


def _say(message: str) -> None:
    print(f"quorin-preview: {shown(message)}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    args = make_parser().parse_args(argv)
    before = _identity(args.output)
    written = False
    try:
        try:
            prepared = write_preview(
                args.file, args.output, image=args.image, images=args.images, width=args.width
            )
        except PreviewError as error:
            _say(str(error))
            return EXIT_FAILED
        written = True
        drawings = prepared.scene.drawings
        not_drawn = sum(not drawing.drawn for drawing in drawings)
        for note in prepared.notes:
            _say(note)
        print(
            f"Wrote {shown(args.output)}: {_plural(len(drawings), 'annotation')}, "
            f"{not_drawn} not drawn."
        )
    except KeyboardInterrupt:
        # Ctrl-C may land after the new file was renamed into place, before
        # the call that wrote it has returned.
        if written or _replaced([args.output], [before]):
            _say(f"interrupted after {args.output} was written")
            return EXIT_OK
        _say(f"interrupted; {args.output} was not written")
        return EXIT_INTERRUPTED
    return EXIT_OK
