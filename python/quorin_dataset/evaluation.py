"""Predictions measured against the truth of a data set, by pycocotools' COCOeval.

``evaluate`` gives COCOeval's summary for boxes and for segments, overall and
per category, and for every image which truth shapes a prediction found and
which predictions found one (at an IoU of 0.5, on segments when every
prediction has a segmentation, else on boxes).
"""

from __future__ import annotations

import contextlib
import copy
import io
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

__all__ = ["IOU_TYPES", "Evaluation", "evaluate"]

IOU_TYPES = ("bbox", "segm")
# COCOeval's summary figures, by their place in its stats.
SUMMARY = {"AP": 0, "AP50": 1, "AP75": 2, "AR100": 8}


@dataclass
class Evaluation:
    # Per IoU type: {"overall": {figure: value}, "per_category": {category id: {figure: value}}};
    # a value is None where COCOeval has nothing to measure (-1 in its tables).
    summaries: dict[str, dict[str, Any]] = field(default_factory=dict)
    # The IoU type that the matches are taken on.
    matched_on: str = "bbox"
    # Truth annotation id -> whether a prediction found it.
    truth_found: dict[Any, bool] = field(default_factory=dict)
    # Per prediction, in the order given: whether it found a truth shape.
    prediction_found: list[bool] = field(default_factory=list)


def _figure(value: float) -> float | None:
    return None if value < 0 else round(float(value), 4)


def _category_figures(evaluator: Any, position: int) -> dict[str, float | None]:
    import numpy as np

    precision = evaluator.eval["precision"][:, :, position, 0, -1]
    recall = evaluator.eval["recall"][:, position, 0, -1]

    def mean(values: Any) -> float | None:
        kept = values[values > -1]
        return _figure(float(np.mean(kept))) if kept.size else None

    return {
        "AP": mean(precision),
        "AP50": mean(precision[0]),
        "AP75": mean(precision[5]),
        "AR100": mean(recall),
    }


def _as_loadres_takes_it(truth: Any, prediction: Mapping[str, Any]) -> dict[str, Any]:
    """A copy with a score (results without one count as sure) and a box: loadRes
    takes all results the way it takes the first, and with a box it leaves a
    segmentation as it is."""
    from pycocotools import mask as mask_utils

    result = copy.deepcopy(dict(prediction))
    result.setdefault("score", 1.0)
    if result.get("bbox") is None:
        image = truth.imgs[result["image_id"]]
        segmentation = result["segmentation"]
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "__array__ implementation", DeprecationWarning)
            if isinstance(segmentation, dict) and isinstance(segmentation["counts"], str):
                rle = dict(segmentation, counts=segmentation["counts"].encode("ascii"))
            else:
                rle = mask_utils.frPyObjects(segmentation, image["height"], image["width"])
            if isinstance(rle, list):
                rle = mask_utils.merge(rle)
            result["bbox"] = [float(value) for value in mask_utils.toBbox(rle)]
    return result


def _run(truth: Any, found: Any, iou_type: str) -> Any:
    from pycocotools.cocoeval import COCOeval

    evaluator = COCOeval(truth, found, iou_type)
    evaluator.evaluate()
    evaluator.accumulate()
    evaluator.summarize()
    return evaluator


def evaluate(dataset: Mapping[str, Any], predictions: Sequence[Mapping[str, Any]]) -> Evaluation:
    """COCOeval of ``predictions`` (COCO results for images of ``dataset``) against
    ``dataset``'s annotations. Needs pycocotools."""
    try:
        from pycocotools.coco import COCO
    except ImportError:
        raise ImportError(
            "evaluating predictions needs pycocotools: pip install quorin[eval]"
        ) from None

    result = Evaluation(prediction_found=[False] * len(predictions))
    if not predictions:
        return result
    # COCO and COCOeval tell their progress on standard output.
    with contextlib.redirect_stdout(io.StringIO()):
        truth = COCO()
        truth.dataset = copy.deepcopy(dict(dataset))
        truth.createIndex()
        found = truth.loadRes([_as_loadres_takes_it(truth, p) for p in predictions])
        result.matched_on = (
            "segm" if all("segmentation" in prediction for prediction in predictions) else "bbox"
        )
        for iou_type in IOU_TYPES:
            evaluator = _run(truth, found, iou_type)
            category_ids = evaluator.params.catIds
            result.summaries[iou_type] = {
                "overall": {name: _figure(evaluator.stats[at]) for name, at in SUMMARY.items()},
                "per_category": {
                    category: _category_figures(evaluator, position)
                    for position, category in enumerate(category_ids)
                },
            }
            if iou_type == result.matched_on:
                _take_matches(evaluator, result)
    return result


def _take_matches(evaluator: Any, result: Evaluation) -> None:
    every_area = evaluator.params.areaRng[0]
    for image in evaluator.evalImgs:
        if image is None or image["aRng"] != every_area:
            continue
        for truth_id, match in zip(image["gtIds"], image["gtMatches"][0], strict=True):
            result.truth_found[truth_id] = bool(match)
        for prediction_id, match in zip(image["dtIds"], image["dtMatches"][0], strict=True):
            # loadRes numbers the predictions from 1 in the order given.
            result.prediction_found[prediction_id - 1] = bool(match)
