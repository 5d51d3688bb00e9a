"""The data set as pycocotools and the frameworks built on it read it."""

import contextlib
import io
import json

import numpy as np
import pytest
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
from quorin_dataset import build_coco


def quietly(call, *args):
    # pycocotools reports its progress on standard output.
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args)


@pytest.fixture
def ground_truth(examples, tmp_path):
    output = tmp_path / "examples.json"
    build_coco([examples], output, image_root=examples, progress=False)
    return quietly(COCO, str(output))


def test_pycocotools_loads_every_image_category_and_annotation(ground_truth):
    assert [image["file_name"] for image in ground_truth.loadImgs(ground_truth.getImgIds())] == [
        "chest_ct_001.png",
        "chest_ct_002.png",
        "knee_xray_003.png",
    ]
    assert [c["name"] for c in ground_truth.loadCats(ground_truth.getCatIds())] == [
        "nodule",
        "vessel",
        "heart",
        "effusion",
        "joint space",
        "osteophyte",
    ]
    assert len(ground_truth.getAnnIds()) == 8
    # The first image holds a rectangle and a circle in masks and a polygon.
    assert len(ground_truth.getAnnIds(imgIds=[1])) == 3


# pycocotools' own use of numpy 2 warns on every decode.
@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
def test_every_segmentation_rasterises_inside_its_image(ground_truth):
    for annotation in ground_truth.loadAnns(ground_truth.getAnnIds()):
        image = ground_truth.imgs[annotation["image_id"]]
        mask = ground_truth.annToMask(annotation)
        assert mask.shape == (image["height"], image["width"])
        # The rasterised polygon covers about its own area.
        assert mask.sum() == pytest.approx(annotation["area"], rel=0.15)


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_ground_truth_as_detections_gives_average_precision_one(ground_truth, iou_type):
    detections = []
    for annotation in ground_truth.loadAnns(ground_truth.getAnnIds()):
        detection = {key: annotation[key] for key in ("image_id", "category_id", "bbox")}
        if iou_type == "segm":
            detection["segmentation"] = annotation["segmentation"]
        detection["score"] = 1.0
        detections.append(detection)
    results = quietly(ground_truth.loadRes, detections)
    evaluation = COCOeval(ground_truth, results, iou_type)
    quietly(evaluation.evaluate)
    quietly(evaluation.accumulate)
    quietly(evaluation.summarize)
    assert evaluation.stats[0] == pytest.approx(1.0)  # AP at IoU 0.50:0.95
    assert evaluation.stats[1] == pytest.approx(1.0)  # AP at IoU 0.50


def test_types_are_those_of_the_coco_layout(examples, tmp_path):
    output = tmp_path / "examples.json"
    build_coco(examples, output, progress=False)
    dataset = json.loads(output.read_text(encoding="utf-8"))
    assert list(dataset) == ["info", "licenses", "annotations", "images", "categories"]
    assert isinstance(dataset["info"]["year"], int)
    assert dataset["licenses"] == []
    for image in dataset["images"]:
        assert isinstance(image["width"], int) and isinstance(image["height"], int)
    for annotation in dataset["annotations"]:
        (polygon,) = annotation["segmentation"]
        assert len(polygon) >= 6 and len(polygon) % 2 == 0
        assert np.all(np.asarray(annotation["bbox"][2:]) >= 0)
        assert annotation["iscrowd"] == 0
