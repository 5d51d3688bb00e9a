"""A report page of a data set: one HTML file that a browser opens from disk.

The page holds its styles, script and data; the images are referenced
relative to the page and loaded when they scroll into view. It shows the
build's summary (with the splits when there are several output files), bar
charts of the annotations per category and of the kinds left out, the skipped
files and the geometry warnings, and a gallery of every image with the data
set's polygons and boxes drawn over it, filtered by category and by split.
Given a model's predictions (COCO results), it draws them over the truth in
a style of their own, shows COCOeval's summary for boxes and segments
(overall and per category), marks per image the truth shapes found and
missed, and filters the predictions by category and minimum score.

Every text from the files travels as JSON data, and the page's script puts it
into the document as text, never as markup.
"""

from __future__ import annotations

import base64
import json
import os
from collections import Counter
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import quote

from quorin_dataset._options import PathLike
from quorin_dataset._output import replace_file
from quorin_dataset.conversion import png_bytes
from quorin_dataset.images import ImageReadError, is_dicom
from quorin_dataset.messages import load_failure_message, shown, valid_text
from quorin_dataset.preview.imagery import open_background
from quorin_dataset.preview.reading import PreviewError
from quorin_dataset.preview.shapes import palette_at, valid_color
from quorin_dataset.splits import output_paths

__all__ = ["dataset_files", "report_data", "write_prediction_report", "write_report"]

# Image formats that browsers show; others are drawn as a canvas of their size.
BROWSER_IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".avif"}
PAGE_SIZE = 500
# A DICOM image that was not converted is embedded at most this many pixels a side.
EMBEDDED_SIDE = 512
# Coordinates are written with this many decimals: enough for a drawing.
DECIMALS = 1


@dataclass(frozen=True)
class _Item:
    """A gallery entry: an image of a data set file, or a skipped annotation file."""

    key: int
    split: str
    data: dict[str, Any]
    # The annotation file's absolute path, for matching the messages that name it.
    source: str | None = None


def split_file(output: PathLike, split: str) -> str:
    """The file of one split, as the builder names it: ``data/coco.json`` gives
    ``data/coco_train.json``."""
    return os.fspath(output_paths(output, [split])[split])


def _split_output(value: Any) -> str | None:
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    if isinstance(value, Mapping):
        output = value.get("output")
    else:
        output = getattr(value, "output", None)
    return os.fspath(output) if isinstance(output, (str, os.PathLike)) else None


def dataset_files(report: Any) -> dict[str, str]:
    """The data set file of each split of a build (one named "" without splits).

    A report's ``splits`` may name each split's output; otherwise it is the
    output with the split's name added before the suffix.
    """
    splits = getattr(report, "splits", None) or {}
    if isinstance(splits, Mapping):
        pairs = list(splits.items())
    else:  # a sequence of names, of (name, value) pairs, or of objects with a name
        pairs = [
            (entry, None)
            if isinstance(entry, str)
            else tuple(entry)
            if isinstance(entry, (tuple, list))
            else (getattr(entry, "name", ""), entry)
            for entry in splits
        ]
    if not pairs:
        return {"": os.fspath(report.output)}
    return {
        str(name): _split_output(value) or split_file(report.output, str(name))
        for name, value in pairs
    }


def _rounded(values: Sequence[Any]) -> list[float]:
    return [round(float(value), DECIMALS) for value in values]


def _embedded_dicom(image: Path) -> tuple[str | None, str]:
    """A DICOM image as the preview draws it (windowed), scaled down, as a data address."""
    try:
        picture = open_background(image).picture()
        picture.thumbnail((EMBEDDED_SIDE, EMBEDDED_SIDE))
        data = png_bytes(picture)
    except (PreviewError, OSError, ValueError) as error:
        return None, f"DICOM image not shown: {error}"
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii"), ""


def _page_image(image: Path, page_folder: Path) -> tuple[str | None, str]:
    """The image's address relative to the page (when a browser can show it and it is
    there), and a note when it is not shown."""
    if not image.is_file():
        return None, "image not found"
    if image.suffix.lower() not in BROWSER_IMAGE_SUFFIXES:
        try:
            dicom = is_dicom(image)
        except ImageReadError:
            dicom = False
        if dicom:
            return _embedded_dicom(image)
        return None, f"{image.suffix.lstrip('.').upper() or 'this'} image: not shown in the browser"
    relative = os.path.relpath(image, page_folder).replace(os.sep, "/")
    return quote(os.fsencode(relative), safe="/"), ""


def _spacing_of(value: Any) -> tuple[float, float] | None:
    if (
        isinstance(value, list)
        and len(value) == 2
        and all(isinstance(part, (int, float)) and part > 0 for part in value)
    ):
        return float(value[0]), float(value[1])
    return None


def _measures(annotation: Mapping[str, Any], spacing: tuple[float, float] | None) -> str:
    """The annotation's area and box size: in mm with the image's pixel spacing, else px."""
    box = annotation.get("bbox") or []
    area = annotation.get("area_mm2") if spacing else annotation.get("area")
    if len(box) != 4 or not isinstance(area, (int, float)):
        return ""
    row, column = spacing or (1.0, 1.0)
    unit = "mm" if spacing else "px"
    return (
        f"area {float(area):.1f} {unit}\u00b2, box {float(box[2]) * column:.1f} x "
        f"{float(box[3]) * row:.1f} {unit}"
    )


def _dataset_items(
    split: str,
    dataset: Mapping[str, Any],
    image_root: Path,
    page_folder: Path,
    category_position: dict[Any, int],
    first_key: int,
    truth_found: Mapping[Any, bool] | None = None,
) -> list[_Item]:
    annotations: dict[Any, list[list[Any]]] = {}
    spacing = {
        image.get("id"): _spacing_of(image.get("pixel_spacing"))
        for image in dataset.get("images", [])
    }
    for annotation in dataset.get("annotations", []):
        attributes = annotation.get("attributes") or {}
        polygons = [
            _rounded(polygon)
            for polygon in annotation.get("segmentation") or []
            if isinstance(polygon, list)
        ]
        entry = [
            category_position.get(annotation.get("category_id"), -1),
            polygons,
            _rounded(annotation.get("bbox") or []),
            str(attributes.get("kind", "")),
            str(attributes.get("index", "")),
            str(attributes.get("description", "")),
            _measures(annotation, spacing.get(annotation.get("image_id"))),
        ]
        if truth_found is not None:  # whether a prediction found it
            entry.append(truth_found.get(annotation.get("id"), False))
        annotations.setdefault(annotation.get("image_id"), []).append(entry)
    items = []
    for offset, image in enumerate(dataset.get("images", [])):
        file_name = str(image.get("file_name", ""))
        src, note = _page_image(image_root / file_name, page_folder)
        source = str(image.get("annotation_file", ""))
        items.append(
            _Item(
                first_key + offset,
                split,
                {
                    "split": split,
                    "name": file_name,
                    "source": source,
                    "src": src,
                    "note": note,
                    "width": image.get("width", 0),
                    "height": image.get("height", 0),
                    "annotations": annotations.get(image.get("id"), []),
                },
                _path_key(source, image_root) if source else None,
            )
        )
    return items


def _below(path: str, root: str | None) -> str:
    """``path`` relative to the inputs' common parent ``root``, with '/' separators
    (as it is when it is not below it)."""
    if root is None:
        return path
    relative = os.path.relpath(os.path.abspath(path), root)
    if relative == os.curdir or relative.split(os.sep, 1)[0] == os.pardir:
        return path
    return relative.replace(os.sep, "/")


def _grouping_text(report: Any) -> str:
    """How a split build grouped its files; "" for a build without splits."""
    grouping = getattr(report, "grouping", None)
    describe = getattr(grouping, "describe", None)
    return str(describe()) if callable(describe) else ""


def _category_color(report: Any, name: str, position: int) -> str:
    """The LabelColor that the files agree on for the category, else the palette's."""
    colors = getattr(report, "category_colors", None) or {}
    given = colors.get(name)
    return (valid_color(given) if isinstance(given, str) else None) or palette_at(position)


def _path_key(path: str, root: Path | None = None) -> str:
    return os.path.normcase(os.path.abspath(path if root is None else root / path))


def _warning_entries(report: Any, items: list[_Item]) -> list[dict[str, Any]]:
    # A warning names its annotation file first; it links to that file's image.
    by_source: dict[str, int] = {}
    for item in items:
        if item.source is not None:
            by_source.setdefault(item.source, item.key)
    entries = []
    for warning in getattr(report, "warnings", None) or []:
        path, message = (
            warning if isinstance(warning, (tuple, list)) and len(warning) == 2 else ("", warning)
        )
        message = str(message)
        if not path:
            path = message.split(": ", 1)[0]
        entries.append(
            {
                "message": message
                if not path or message.startswith(str(path))
                else f"{path}: {message}",
                "item": by_source.get(_path_key(str(path))),
            }
        )
    return entries


def _prediction_outlines(
    number: int, prediction: Mapping[str, Any], image: Mapping[str, Any]
) -> list[list[float]]:
    segmentation = prediction.get("segmentation")
    if isinstance(segmentation, list):
        return [_rounded(polygon) for polygon in segmentation]
    if isinstance(segmentation, Mapping):
        from quorin_dataset.predictions import image_mask_outlines

        # Checked against its image before pycocotools measures it.
        outlines = image_mask_outlines(f"prediction {number}", segmentation, image)
        return [_rounded(contour) for contour in outlines]
    return []


def _box_of(prediction: Mapping[str, Any], outlines: list[list[float]]) -> list[float]:
    if prediction.get("bbox") is not None:
        return _rounded(prediction["bbox"])
    xs = [value for outline in outlines for value in outline[0::2]]
    ys = [value for outline in outlines for value in outline[1::2]]
    if not xs:
        return []
    return _rounded([min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)])


def _predictions_data(
    dataset: Mapping[str, Any],
    predictions: Sequence[Mapping[str, Any]],
    position: Mapping[Any, int],
) -> tuple[dict[str, Any], dict[Any, list[list[Any]]], dict[Any, bool]]:
    """The page's evaluation, each image's predictions and whether each truth
    annotation was found."""
    from quorin_dataset.evaluation import evaluate

    images = {image.get("id"): image for image in dataset.get("images", [])}
    known = [
        (number, prediction)
        for number, prediction in enumerate(predictions, 1)
        if prediction["image_id"] in images
    ]
    unknown = Counter(
        str(prediction["image_id"])
        for prediction in predictions
        if prediction["image_id"] not in images
    )
    outlines_of = [
        _prediction_outlines(number, prediction, images[prediction["image_id"]])
        for number, prediction in known
    ]
    evaluation = evaluate(dataset, [prediction for _, prediction in known])
    per_image: dict[Any, list[list[Any]]] = {}
    for (_, prediction), outlines, found in zip(
        known, outlines_of, evaluation.prediction_found, strict=True
    ):
        per_image.setdefault(prediction["image_id"], []).append(
            [
                position.get(prediction["category_id"], -1),
                outlines,
                _box_of(prediction, outlines),
                float(prediction.get("score", 1.0)),
                found,
            ]
        )
    summaries = {
        iou_type: {
            "overall": summary["overall"],
            "per_category": [
                [position.get(category, -1), figures]
                for category, figures in summary["per_category"].items()
            ],
        }
        for iou_type, summary in evaluation.summaries.items()
    }
    page_data = {
        "count": len(known),
        "unknown": sorted([image_id, count] for image_id, count in unknown.items()),
        "matched_on": evaluation.matched_on,
        "evaluation": summaries,
    }
    return page_data, per_image, evaluation.truth_found


def report_data(
    report: Any,
    page: PathLike,
    datasets: Mapping[str, PathLike] | None = None,
    predictions: Sequence[Mapping[str, Any]] | None = None,
) -> dict[str, Any]:
    """What the page shows, as the JSON value that it embeds. ``predictions``
    (COCO results for the images of a data set without splits) adds them and
    their evaluation."""
    page_folder = Path(os.path.abspath(os.fspath(page))).parent
    files = {
        name: Path(os.fspath(path)) for name, path in (datasets or dataset_files(report)).items()
    }
    loaded: dict[str, Mapping[str, Any]] = {}
    # A build that kept its gallery feeds the page itself; else the page
    # reads the data set files, as it does to evaluate predictions, which
    # pycocotools scores against the data set as written.
    keep = datasets is None and predictions is None
    gallery = getattr(report, "gallery", None) if keep else None
    if gallery is not None:
        build_categories = [
            {"id": number, "name": name}
            for number, name in enumerate(getattr(report, "per_category", None) or {}, start=1)
        ]
        for name in files:
            entries = gallery.get(name, {"images": [], "annotations": []})
            loaded[name] = {**entries, "categories": build_categories}
    for name, path in files.items():
        if name in loaded:
            continue
        try:
            with open(path, encoding="utf-8") as stream:
                loaded[name] = json.load(stream)
        except (OSError, ValueError) as error:
            raise ValueError(f"{path}: cannot be read as a data set: {error}") from None
    categories: list[dict[str, Any]] = []
    position: dict[Any, int] = {}
    for dataset in loaded.values():
        for category in dataset.get("categories", []):
            if category.get("id") not in position:
                position[category.get("id")] = len(categories)
                categories.append(category)
    predictions_data: dict[str, Any] | None = None
    predicted: dict[Any, list[list[Any]]] = {}
    truth_found: dict[Any, bool] | None = None
    if predictions is not None:
        if len(loaded) != 1:
            raise ValueError("predictions go with a data set without splits")
        predictions_data, predicted, truth_found = _predictions_data(
            next(iter(loaded.values())), predictions, position
        )
    items: list[_Item] = []
    splits = []
    for name, dataset in loaded.items():
        # file_name is relative to the build's image root, by default the data set's folder.
        image_root = Path(getattr(report, "image_root", None) or files[name].parent)
        split_items = _dataset_items(
            name, dataset, image_root, page_folder, position, len(items), truth_found
        )
        if predictions is not None:
            for item, image in zip(split_items, dataset.get("images", []), strict=True):
                item.data["predictions"] = predicted.get(image.get("id"), [])
        items += split_items
        splits.append(
            {
                "name": name,
                "file": os.path.basename(files[name]),
                "images": len(split_items),
                "annotations": sum(len(item.data["annotations"]) for item in split_items),
            }
        )
    counts: Counter[int] = Counter(
        annotation[0] for item in items for annotation in item.data["annotations"]
    )
    per_category = getattr(report, "per_category", None) or {}
    input_root = getattr(report, "input_root", None) or None
    skipped = []
    for entry in report.skipped:
        path, reason = entry
        key = len(items)
        name = _below(str(path), input_root)
        message = load_failure_message(
            name, str(reason), getattr(entry, "line", 0), getattr(entry, "column", 0)
        )
        items.append(
            _Item(
                key,
                "(skipped)",
                {
                    "split": "(skipped)",
                    "name": name,
                    "source": str(path),
                    "src": None,
                    "skipped": message,
                    "note": "",
                    "width": 0,
                    "height": 0,
                    "annotations": [],
                },
                _path_key(str(path)),
            )
        )
        skipped.append({"path": name, "reason": str(reason), "message": message, "item": key})
    return {
        "title": os.path.basename(os.fspath(report.output)),
        "summary": {
            "files": report.files,
            "images": report.images,
            "annotations": report.annotations,
            "categories": report.categories,
            "skipped": len(report.skipped),
            "warnings": len(getattr(report, "warnings", None) or []),
        },
        "outputs": [str(path) for path in getattr(report, "written", None) or []],
        "splits": splits if len(splits) > 1 or splits and splits[0]["name"] else [],
        "grouping": _grouping_text(report),
        "categories": [
            {
                "name": str(category.get("name", "")),
                "count": int(per_category.get(category.get("name"), counts[index])),
                "color": _category_color(report, str(category.get("name", "")), index),
            }
            for index, category in enumerate(categories)
        ],
        "left_out": sorted([str(kind), int(count)] for kind, count in report.left_out.items()),
        "skipped": skipped,
        "warnings": _warning_entries(report, items)
        + [{"message": str(note), "item": None} for note in getattr(report, "notes", None) or []],
        "items": [item.data for item in items],
        "page_size": PAGE_SIZE,
        "predictions": predictions_data,
    }


def _valid_values(value: Any) -> Any:
    """The data with every text as UTF-8 can hold it: paths that are not UTF-8
    show their bytes as ``\\xe9``, as every message shows them."""
    if isinstance(value, str):
        return valid_text(value)
    if isinstance(value, dict):
        return {_valid_values(key): _valid_values(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_valid_values(item) for item in value]
    return value


def _script_json(value: Any) -> str:
    """JSON that may stand inside a <script> element: no character there ends it."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for character, escape in (
        ("<", "\\u003c"),
        (">", "\\u003e"),
        ("&", "\\u0026"),
        ("\u2028", "\\u2028"),
        ("\u2029", "\\u2029"),
    ):
        text = text.replace(character, escape)
    return text


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath(name).read_text(encoding="utf-8")


def render_report(data: Mapping[str, Any]) -> str:
    """The page's HTML text around the data."""
    page = _asset("page.html")
    for placeholder, text in (
        ("/*STYLE*/", _asset("page.css")),
        ("/*SCRIPT*/", _asset("page.js")),
        ("/*DATA*/", _script_json(_valid_values(data))),
    ):
        page = page.replace(placeholder, text, 1)
    return page


def write_report(
    page: PathLike,
    report: Any,
    datasets: Mapping[str, PathLike] | None = None,
    predictions: PathLike | Sequence[Mapping[str, Any]] | None = None,
) -> None:
    """Writes the report page of a build to ``page``.

    ``report`` is what ``build_coco`` returned; with ``keep_gallery`` its
    gallery feeds the page, else the data set files are read: ``datasets``
    maps each split's name to its file (default: as the build wrote them).
    ``predictions``, a COCO results file or its list, adds a model's
    predictions beside the truth and their evaluation (needs pycocotools).
    """
    loaded = None
    if predictions is not None:
        from quorin_dataset.predictions import read_results

        loaded = read_results(predictions)
    text = render_report(report_data(report, page, datasets, loaded))
    try:
        replace_file(page, text.encode("utf-8"))
    except OSError as error:
        raise OSError(
            error.errno,
            f"{shown(os.fsdecode(page))}: cannot be written: {error.strerror or error}",
        ) from None


@dataclass(frozen=True)
class _DatasetSummary:
    """What the page shows of a data set that it did not see built."""

    output: str
    files: int
    images: int
    annotations: int
    categories: int
    skipped: tuple[tuple[str, str], ...] = ()
    left_out: Mapping[str, int] = field(default_factory=dict)
    image_root: str | None = None


def write_prediction_report(
    page: PathLike,
    dataset: PathLike,
    predictions: PathLike | Sequence[Mapping[str, Any]],
    *,
    image_root: PathLike | None = None,
) -> None:
    """Writes the report page of the data set file ``dataset`` with ``predictions``
    beside its truth; ``image_root`` is the folder its file names are relative
    to (default: its own folder)."""
    try:
        with open(dataset, encoding="utf-8") as stream:
            data = json.load(stream)
    except (OSError, ValueError) as error:
        raise ValueError(f"{os.fspath(dataset)}: cannot be read as a data set: {error}") from None
    summary = _DatasetSummary(
        os.fspath(dataset),
        files=len(data.get("images", [])),
        images=len(data.get("images", [])),
        annotations=len(data.get("annotations", [])),
        categories=len(data.get("categories", [])),
        image_root=None if image_root is None else os.fspath(image_root),
    )
    write_report(page, summary, {"": dataset}, predictions)
