"""What the preview takes from an annotation file: its records, image header and masks."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

from quorin_dataset import annotation_file
from quorin_dataset.annotation_file import AnnotationFileError, ImageInformation, Mask
from quorin_dataset.errors import QuorinError
from quorin_dataset.messages import load_failure_message

Record = dict[str, str]

# A coordinate token as the readers write it: a decimal number, optionally
# with an exponent. Anything else in a point text is skipped.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")


class PreviewError(QuorinError, RuntimeError):
    """An annotation file or image that the preview cannot show."""


@dataclass
class FileContent:
    path: str
    image: ImageInformation
    labels: list[Record]
    annotations: dict[str, list[Record]]
    masks: list[Mask] = field(default_factory=list)


def _load_failure(path: str, error: OSError | AnnotationFileError) -> str:
    if isinstance(error, AnnotationFileError):
        return load_failure_message(path, error.reason, error.line, error.column)
    return load_failure_message(path, f"does not load: {error.strerror or error}")


def read_file(path: str) -> FileContent:
    """Everything the preview draws from one annotation file."""
    try:
        contents = annotation_file.read_file(path)
    except (OSError, AnnotationFileError) as error:
        raise PreviewError(_load_failure(path, error)) from None
    except UnicodeDecodeError as error:
        raise PreviewError(f"{path}: {error}") from None
    annotations: dict[str, list[Record]] = {}
    for shape in contents.shapes:
        annotations.setdefault(shape.kind, []).append(shape.record)
    return FileContent(
        path, contents.image, list(contents.labels), annotations, list(contents.masks)
    )


@dataclass(frozen=True)
class Points:
    """The coordinates of a point text, read as the library reads them."""

    values: list[tuple[float, float]]
    # Tokens that were not numbers, or numbers that are not finite.
    unreadable: int = 0


def read_points(text: str) -> Points:
    """Pairs of the numbers in "x,y,x,y,..."; tokens that are not numbers are skipped."""
    numbers: list[float] = []
    unreadable = 0
    for token in text.split(","):
        token = token.strip()
        if not token:
            continue
        if _NUMBER.fullmatch(token) and math.isfinite(value := float(token)):
            numbers.append(value)
        else:
            unreadable += 1
    pairs = list(zip(numbers[0::2], numbers[1::2], strict=False))
    return Points(pairs, unreadable + len(numbers) % 2)
