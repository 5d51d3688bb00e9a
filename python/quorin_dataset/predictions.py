"""A model's predictions as annotation files, for review in the annotation tool.

``predictions_to_annotations`` reads detections in the COCO results format
(a list of ``{"image_id", "category_id", "score", "bbox"}`` objects, with a
``"segmentation"`` of polygons or a run-length mask where the model gives
one) and writes one annotation file per image of the data set, at the place
of that image's own annotation file below the output folder. A box becomes a
Rectangle, a polygon a Polygon, a run-length mask the outer contours of its
regions (read with pycocotools). The label is the category's name; the score
is kept in the shape's Description as ``score=0.93`` (the shortest decimal
that reads back to the score). With ``merge`` each file is a copy of the
image's original annotation file with the predictions added after its
shapes, every other byte kept.
"""

from __future__ import annotations

import json
import math
import os
import sys
import warnings
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath
from typing import Any

from quorin_dataset import _native
from quorin_dataset._options import PathLike, read_capped_file
from quorin_dataset.annotation_file import Shape, read_file, whole_number
from quorin_dataset.contours import outer_contours
from quorin_dataset.errors import QuorinError
from quorin_dataset.writing import (
    add_shapes_to_copy,
    annotation_file_text,
    new_shape,
    shapes_added_text,
    write_annotation_file,
)

__all__ = [
    "DEFAULT_LABEL_PREFIX",
    "PredictionsError",
    "PredictionsReport",
    "predictions_to_annotations",
    "read_results",
    "score_description",
]

DEFAULT_LABEL_PREFIX = "pred:"
# A results file larger than this is no list of detections but a mistake.
MAX_RESULTS_BYTES = 1 << 30
# A run-length mask is decoded into one byte per pixel.
MAX_MASK_PIXELS = 1 << 26
SCORE_PREFIX = "score="


class PredictionsError(QuorinError, ValueError):
    """Results or a data set that predictions cannot be written from, or a file
    that could not be written; ``written`` lists the files written before it."""

    def __init__(self, message: str, written: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.written = list(written)


class PredictionsInterrupted(KeyboardInterrupt):
    """Ctrl-C while the annotation files were written; ``written`` lists the
    files written before it (each one whole: a file is replaced in one step)."""

    def __init__(self, written: Sequence[str]) -> None:
        super().__init__()
        self.written = list(written)


@dataclass
class PredictionsReport:
    """What ``predictions_to_annotations`` wrote and left out."""

    output: str
    # The annotation files written, in the data set's image order.
    files: list[str] = field(default_factory=list)
    shapes: int = 0
    # Predictions read from the results.
    predictions: int = 0
    below_min_score: int = 0
    other_category: int = 0
    beyond_top_k: int = 0
    # Predictions per image_id that the data set does not hold.
    unknown_images: dict[Any, int] = field(default_factory=dict)
    # Run-length masks with no set pixel, which give no shape.
    empty_masks: int = 0


def score_description(score: float) -> str:
    """The Description of a predicted shape: ``score=`` and the score."""
    return SCORE_PREFIX + _native.coordinate_text([score])


def _load_json(path: PathLike, what: str) -> Any:
    shown = os.fsdecode(path)
    try:
        data = read_capped_file(path, what, MAX_RESULTS_BYTES)
    except OSError as error:
        raise PredictionsError(f"{shown}: the {what} cannot be read: {error.strerror}") from None
    except ValueError as error:
        raise PredictionsError(str(error)) from None
    try:
        return json.loads(data)
    except (ValueError, RecursionError) as error:
        raise PredictionsError(f"{shown}: the {what} is not JSON: {error}") from None


def _finite_number(value: Any) -> bool:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # a whole number beyond every double
        return False


def _check_prediction(where: str, prediction: Any) -> None:
    if not isinstance(prediction, Mapping):
        raise PredictionsError(f"{where}: not an object")
    for key in ("image_id", "category_id"):
        if key not in prediction:
            raise PredictionsError(f"{where}: no {key}")
        if isinstance(prediction[key], bool) or not isinstance(prediction[key], int):
            raise PredictionsError(f"{where}: {key} is not a whole number")
    score = prediction.get("score", 1.0)
    if not _finite_number(score):
        raise PredictionsError(f"{where}: score is not a finite number")
    if score != 0 and abs(score) < sys.float_info.min:
        # Written as its shortest decimal, it would not read back.
        raise PredictionsError(f"{where}: score {score!r} is below the smallest normal double")
    bbox = prediction.get("bbox")
    segmentation = prediction.get("segmentation")
    if bbox is None and segmentation is None:
        raise PredictionsError(f"{where}: neither a bbox nor a segmentation")
    if bbox is not None and (
        not isinstance(bbox, list)
        or len(bbox) != 4
        or not all(_finite_number(value) for value in bbox)
        or bbox[2] < 0
        or bbox[3] < 0
    ):
        raise PredictionsError(f"{where}: bbox is not [x, y, width, height] of finite numbers")
    if isinstance(segmentation, list):
        if not segmentation:
            # It gives no shape, and pycocotools' measure fails on it.
            raise PredictionsError(f"{where}: segmentation holds no polygon")
        for polygon in segmentation:
            if (
                not isinstance(polygon, list)
                or len(polygon) < 6
                or len(polygon) % 2
                or not all(_finite_number(value) for value in polygon)
            ):
                raise PredictionsError(
                    f"{where}: a polygon of the segmentation is not three or more x, y pairs "
                    "of finite numbers"
                )
    elif segmentation is not None and not (
        isinstance(segmentation, Mapping) and "counts" in segmentation and "size" in segmentation
    ):
        raise PredictionsError(f"{where}: segmentation is neither polygons nor a run-length mask")


def read_results(results: PathLike | Sequence[Mapping[str, Any]]) -> list[Mapping[str, Any]]:
    """Detections in the COCO results format, from a file or as given, checked."""
    if isinstance(results, (str, bytes, os.PathLike)):
        shown = os.fsdecode(results)
        loaded = _load_json(results, "results file")
    else:
        shown, loaded = "results", list(results)
    if not isinstance(loaded, list):
        raise PredictionsError(
            f"{shown}: results are a list of detections, not {type(loaded).__name__}"
        )
    for number, prediction in enumerate(loaded, 1):
        _check_prediction(f"{shown}: prediction {number}", prediction)
    return loaded


def _whole_id(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_dataset(shown: str, data: Any) -> None:
    """A data set that predictions can be matched to: images and categories as
    objects with whole-number ids, no image id twice."""
    if not isinstance(data, Mapping) or not isinstance(data.get("images"), list):
        raise PredictionsError(f"{shown}: not a COCO data set (no list of images)")
    if not isinstance(data.get("categories", []), list):
        raise PredictionsError(f"{shown}: its categories are not a list")
    seen: set[int] = set()
    for number, image in enumerate(data["images"], 1):
        if not isinstance(image, Mapping) or not _whole_id(image.get("id")):
            raise PredictionsError(
                f"{shown}: image {number} is not an object with a whole-number id"
            )
        if image["id"] in seen:
            # Its predictions would go into the files of both images.
            raise PredictionsError(f"{shown}: two images have the id {image['id']!r}")
        seen.add(image["id"])
    for number, category in enumerate(data.get("categories", []), 1):
        if not isinstance(category, Mapping) or not _whole_id(category.get("id")):
            raise PredictionsError(
                f"{shown}: category {number} is not an object with a whole-number id"
            )


def _annotation_files(images: Sequence[Mapping[str, Any]], root: Path) -> list[Path]:
    """Each image's annotation file, from its ``annotation_file`` below ``root``."""
    paths = []
    for image in images:
        text = image.get("annotation_file")
        if not isinstance(text, str) or not text or "\0" in text:
            raise PredictionsError(
                f"image {image.get('id')!r} has no annotation_file: build the data set with "
                "quorin-coco"
            )
        paths.append(Path(os.path.normpath(root / text.replace("\\", "/"))))
    return paths


def _placed_below(output: Path, originals: Sequence[Path]) -> list[Path]:
    """Where each annotation file goes: at its path below the folder that holds
    them all, now below ``output``."""
    if not originals:
        return []
    common = os.path.commonpath([os.path.dirname(path) for path in originals])
    return [output / os.path.relpath(path, common) for path in originals]


def _require_files_apart(output: Path, targets: Mapping[Path, Any]) -> None:
    """No file would stand where another's folder, or the output folder, is."""
    folders = {output}
    for target in targets:
        folders.update(parent for parent in target.parents if parent.is_relative_to(output))
    for target, image_id in targets.items():
        if target in folders:
            raise PredictionsError(
                f"{target}: the annotation file of image {image_id!r} would stand where "
                "a folder of the output is"
            )


def _require_inside(output: Path, targets: Iterable[Path]) -> None:
    """No file is written through a link that leads out of the output folder:
    the file writer follows links."""
    real_output = Path(os.path.realpath(output))
    for target in targets:
        if not Path(os.path.realpath(target)).is_relative_to(real_output):
            raise PredictionsError(
                f"{target}: a link there leads out of the output folder {os.fspath(output)!r}"
            )


def _compressed_counts(where: str, text: str) -> list[int]:
    """The run lengths of a compressed mask, read as pycocotools reads them: five
    bits a character from "0", a continuation bit, each count after the second
    told as the change from the one two before."""
    counts: list[int] = []
    value = shift = 0
    for character in text:
        code = ord(character) - 48
        if not 0 <= code < 64 or shift > 30:
            raise PredictionsError(f"{where}: the run-length mask's counts are damaged")
        value |= (code & 0x1F) << shift
        shift += 5
        if code & 0x20:
            continue
        if code & 0x10:
            value -= 1 << shift
        if len(counts) > 2:
            value += counts[-2]
        counts.append(value)
        value = shift = 0
    if shift:
        raise PredictionsError(f"{where}: the run-length mask's counts end in the middle of one")
    return counts


def _check_counts(where: str, counts: Any, pixels: int) -> None:
    # pycocotools trusts the counts: runs that do not cover the mask exactly
    # would be decoded from memory outside it.
    if (
        not isinstance(counts, list)
        or not all(isinstance(c, int) and not isinstance(c, bool) and c >= 0 for c in counts)
        or sum(counts) != pixels
    ):
        raise PredictionsError(
            f"{where}: the run-length mask's counts do not add up to its {pixels} pixels"
        )


def mask_outlines(where: str, segmentation: Mapping[str, Any]) -> list[list[float]]:
    """The outer contours of a run-length mask (compressed or not), read with
    pycocotools, as flat x, y lists."""
    try:
        from pycocotools import mask as mask_utils
    except ImportError:
        raise PredictionsError(
            f"{where}: a run-length mask needs pycocotools (pip install pycocotools)"
        ) from None
    size = segmentation["size"]
    if (
        not isinstance(size, list)
        or len(size) != 2
        or not all(
            isinstance(side, int) and not isinstance(side, bool) and side > 0 for side in size
        )
    ):
        raise PredictionsError(f"{where}: the mask's size is not [height, width]")
    height, width = size
    if height * width > MAX_MASK_PIXELS:
        raise PredictionsError(f"{where}: the mask has more than {MAX_MASK_PIXELS} pixels")
    rle = dict(segmentation)
    counts = rle["counts"]
    if isinstance(counts, str):
        _check_counts(where, _compressed_counts(where, counts), height * width)
    elif isinstance(counts, list):
        _check_counts(where, counts, height * width)
    else:
        raise PredictionsError(f"{where}: the run-length mask's counts are neither text nor a list")
    try:
        with warnings.catch_warnings():
            # pycocotools' arrays meet numpy 2 with a warning about copies that
            # changes nothing here.
            warnings.filterwarnings("ignore", "__array__ implementation", DeprecationWarning)
            if isinstance(rle["counts"], list):
                rle = mask_utils.frPyObjects(rle, height, width)
            elif isinstance(rle["counts"], str):
                rle["counts"] = rle["counts"].encode("ascii")
            decoded = mask_utils.decode(rle)
    except (TypeError, ValueError, UnicodeEncodeError) as error:
        raise PredictionsError(f"{where}: the run-length mask cannot be read: {error}") from None
    try:
        return outer_contours(decoded)
    except ValueError as error:
        raise PredictionsError(f"{where}: {error}") from None


def image_mask_outlines(
    where: str, segmentation: Mapping[str, Any], image: Mapping[str, Any]
) -> list[list[float]]:
    """``mask_outlines`` of a mask that must have the size of ``image``."""
    size = segmentation["size"]
    if isinstance(size, list) and size != [image.get("height"), image.get("width")]:
        shown = "x".join(str(side) for side in reversed(size))
        raise PredictionsError(
            f"{where}: the mask is {shown}, the image {image.get('width')}x{image.get('height')}"
        )
    return mask_outlines(where, segmentation)


def _box_corners(bbox: Sequence[float]) -> list[tuple[float, float]]:
    x, y, width, height = (float(value) for value in bbox)
    return [(x, y), (x + width, y), (x + width, y + height), (x, y + height)]


def _pairs(flat: Sequence[float]) -> list[tuple[float, float]]:
    return [(float(flat[i]), float(flat[i + 1])) for i in range(0, len(flat) - 1, 2)]


def _centre(pairs: Sequence[tuple[float, float]]) -> list[tuple[float, float]]:
    xs = [x for x, _ in pairs]
    ys = [y for _, y in pairs]
    return [(_middle(min(xs), max(xs)), _middle(min(ys), max(ys)))]


def _middle(low: float, high: float) -> float:
    # Halved first where the sum of two large coordinates is beyond a double.
    middle = (low + high) / 2
    return middle if math.isfinite(middle) else low / 2 + high / 2


def _prediction_outlines(
    where: str, prediction: Mapping[str, Any], image: Mapping[str, Any], boxes: bool
) -> list[tuple[str, list[tuple[float, float]]]]:
    segmentation = prediction.get("segmentation")
    # A prediction without a box keeps its segmentation under ``boxes`` too.
    if segmentation is None or (boxes and prediction.get("bbox") is not None):
        return [("Rectangle", _box_corners(prediction["bbox"]))]
    if isinstance(segmentation, list):
        return [("Polygon", _pairs(polygon)) for polygon in segmentation]
    return [
        ("Polygon", _pairs(contour)) for contour in image_mask_outlines(where, segmentation, image)
    ]


def _identity(path: Path) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino)


def _state(path: Path) -> tuple[int, ...] | None:
    """What tells a changed file: its identity, size and times."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def _require_unchanged(original: Path, checked: tuple[int, ...] | None, when: str) -> None:
    if _state(original) != checked:
        raise PredictionsError(
            f"{original}: the original annotation file changed {when}; run again to add the "
            "predictions to it as it is now"
        )


def _largest_index(original: Path) -> int:
    contents = read_file(original)
    indices = [whole_number(shape.index) for shape in contents.shapes]
    indices += [whole_number(mask.index) for mask in contents.masks]
    return max((index for index in indices if index is not None), default=0)


def _selected(
    predictions: Iterable[tuple[int, Mapping[str, Any]]],
    names: Mapping[Any, str],
    report: PredictionsReport,
    min_score: float | None,
    categories: set[str] | None,
    top_k: int | None,
) -> list[tuple[int, Mapping[str, Any]]]:
    kept = []
    for number, prediction in predictions:
        if categories is not None and names.get(prediction["category_id"]) not in categories:
            report.other_category += 1
        elif min_score is not None and prediction.get("score", 1.0) < min_score:
            report.below_min_score += 1
        else:
            kept.append((number, prediction))
    kept.sort(key=lambda entry: -float(entry[1].get("score", 1.0)))
    if top_k is not None and len(kept) > top_k:
        report.beyond_top_k += len(kept) - top_k
        kept = kept[:top_k]
    return kept


def predictions_to_annotations(
    results: PathLike | Sequence[Mapping[str, Any]],
    dataset: PathLike,
    output: PathLike,
    *,
    min_score: float | None = None,
    categories: Iterable[str] | None = None,
    top_k: int | None = None,
    merge: bool = False,
    label_prefix: str | None = None,
    image_root: PathLike | None = None,
    boxes: bool = False,
    user: str = "predictions",
) -> PredictionsReport:
    """Writes one annotation file per image of ``dataset`` below ``output``.

    The images' annotation files (each image's ``annotation_file``, relative
    to ``image_root``, by default the data set's folder) keep their paths
    below the folder that holds them all, now below ``output``.
    Predictions are kept when their category is among ``categories`` (names)
    and their score at least ``min_score``; then the ``top_k`` best per
    image. ``boxes`` writes the box of a prediction that has a segmentation
    too. Without ``merge`` a file holds the image's header and the
    predictions, Index 1, 2, ...; with it, a copy of the original annotation
    file with the predictions after its shapes, their Index after the file's
    largest and their label after ``label_prefix`` (default ``pred:``; no
    prefix without ``merge``). Predictions for images that the data set lacks
    are counted in the report, not written. Everything is checked before the
    first file is written.
    """
    if min_score is not None and not _finite_number(min_score):
        raise PredictionsError("min_score must be a finite number")
    if top_k is not None and (isinstance(top_k, bool) or not isinstance(top_k, int) or top_k < 1):
        raise PredictionsError("top_k must be a whole number of at least 1")
    prefix = (DEFAULT_LABEL_PREFIX if merge else "") if label_prefix is None else label_prefix
    detections = read_results(results)
    shown_dataset = os.fsdecode(dataset)
    data = _load_json(dataset, "data set")
    _check_dataset(shown_dataset, data)
    # Absolute, so that an absolute annotation_file mixes with relative ones.
    root = Path(
        os.path.abspath(
            os.fsdecode(image_root) if image_root is not None else os.path.dirname(shown_dataset)
        )
    )
    out = Path(os.fsdecode(output))
    names = {
        category.get("id"): str(category.get("name", ""))
        for category in data.get("categories", [])
        if isinstance(category, Mapping)
    }
    wanted = None if categories is None else set(categories)
    if wanted is not None and not wanted <= set(names.values()):
        missing = sorted(wanted - set(names.values()))
        raise PredictionsError(
            f"{shown_dataset}: no category named {', '.join(map(repr, missing))}"
        )
    images = data["images"]
    by_id = {image.get("id"): image for image in images}
    report = PredictionsReport(os.fspath(out), predictions=len(detections))
    per_image: dict[Any, list[tuple[int, Mapping[str, Any]]]] = {}
    unknown: Counter[Any] = Counter()
    for number, prediction in enumerate(detections, 1):
        if prediction["image_id"] not in by_id:
            unknown[prediction["image_id"]] += 1
            continue
        if prediction["category_id"] not in names:
            raise PredictionsError(
                f"prediction {number}: category_id {prediction['category_id']!r} is not in the data set"
            )
        per_image.setdefault(prediction["image_id"], []).append((number, prediction))
    report.unknown_images = dict(unknown)

    originals = _annotation_files(images, root)
    originals_there = {_identity(path) for path in originals} - {None}
    targets: dict[Path, Any] = {}
    planned = []
    for image, original, target in zip(
        images, originals, _placed_below(out, originals), strict=True
    ):
        if target in targets:
            raise PredictionsError(
                f"images {targets[target]!r} and {image.get('id')!r} have one annotation file "
                f"{os.fspath(original)!r}"
            )
        targets[target] = image.get("id")
        if _identity(target) in originals_there:
            raise PredictionsError(
                f"{target}: the output would replace an original annotation file"
            )
        kept = _selected(
            per_image.get(image.get("id"), []), names, report, min_score, wanted, top_k
        )
        # A merged copy is made of the original as it is now, with Index values
        # after its largest: it is written only if the original stays so.
        checked = _state(original) if merge else None
        first_index = _largest_index(original) + 1 if merge else 1
        shapes: list[Shape] = []
        for number, prediction in kept:
            where = f"prediction {number}"
            outlines = _prediction_outlines(where, prediction, image, boxes)
            if not outlines:
                report.empty_masks += 1
            for kind, pairs in outlines:
                try:
                    shape = new_shape(
                        kind,
                        index=str(first_index + len(shapes)),
                        label=prefix + names[prediction["category_id"]],
                        description=score_description(float(prediction.get("score", 1.0))),
                        center=_centre(pairs),
                        points=pairs,
                    )
                except ValueError as error:  # a box whose far corner is beyond a double
                    raise PredictionsError(f"{where}: {error}") from None
                shapes.append(shape)
        # Every file is made once before anything is written, to check it.
        try:
            if merge:
                shapes_added_text(original, shapes)
            else:
                annotation_file_text({}, shapes)
        except (ValueError, RuntimeError) as error:
            raise PredictionsError(str(error)) from error
        planned.append((image, original, checked, target, shapes))
    _require_files_apart(out, targets)
    _require_inside(out, targets)

    for image, original, checked, target, shapes in planned:
        target_before = _identity(target)
        try:
            if merge:
                _require_unchanged(original, checked, "after it was checked")
            _write_one(image, original, target, shapes, merge, user)
            if merge:
                _require_unchanged(original, checked, f"while its copy {target} was written")
        except PredictionsError as error:
            raise PredictionsError(str(error), report.files) from None
        except (OSError, RuntimeError, ValueError) as error:
            raise PredictionsError(f"{target}: {error}", report.files) from error
        except KeyboardInterrupt:
            # Ctrl-C may land once the new file is renamed into place, before
            # the call that wrote it has returned: then it is written.
            if _identity(target) != target_before:
                report.files.append(os.fspath(target))
            raise PredictionsInterrupted(report.files) from None
        report.files.append(os.fspath(target))
        report.shapes += len(shapes)
    return report


def _write_one(
    image: Mapping[str, Any],
    original: Path,
    target: Path,
    shapes: list[Shape],
    merge: bool,
    user: str,
) -> None:
    target.parent.mkdir(parents=True, exist_ok=True)
    if merge:
        add_shapes_to_copy(original, target, shapes)
    else:
        write_annotation_file(
            target,
            _image_header(image, original),
            shapes,
            user={"user_id": user, "mode": "", "state": "", "time": ""},
            labels=_labels(shapes),
        )


def _image_header(image: Mapping[str, Any], original: Path) -> dict[str, str]:
    """The image section of the original annotation file where there is one, else
    that of the data set's image."""
    if original.is_file():
        header = read_file(original).image
        return {
            "file_name": header.file_name,
            "width": "" if header.width is None else str(header.width),
            "height": "" if header.height is None else str(header.height),
        }
    return {
        "file_name": PurePosixPath(str(image.get("file_name", ""))).name,
        "width": str(image.get("width", "")),
        "height": str(image.get("height", "")),
    }


def _labels(shapes: Iterable[Shape]) -> list[dict[str, str]]:
    seen: dict[str, None] = {}
    for shape in shapes:
        seen.setdefault(shape.label)
    return [
        {"LabelType": label, "LabelDetail": "", "LabelColor": "", "LabelDescription": "predicted"}
        for label in seen
    ]
