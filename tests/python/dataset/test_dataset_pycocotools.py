"""The data set as pycocotools and the frameworks built on it read it."""

import contextlib
import io
import json
import math

import numpy as np
import pytest
from dataset_support import write_slice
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


# (centre x, centre y, half axis a, half axis b, axis angle in radians): circles of
# radius 1 to 5,000 and ellipses, each alone in an image just large enough for it.
CURVES = [
    (2.5, 3.0, 1.0, 1.0, 0.0),
    (3.25, 3.0, 1.5, 1.5, 0.0),
    (6.0, 6.5, 3.0, 3.0, 0.0),
    (20.0, 20.0, 13.0, 13.0, 0.0),
    (60.5, 60.0, 50.0, 50.0, 0.0),
    (510.0, 510.0, 500.0, 500.0, 0.0),
    (5010.0, 5010.0, 5000.0, 5000.0, 0.0),
    (20.0, 20.0, 13.0, 5.0, 0.6),
    (80.0, 80.0, 60.0, 25.0, -1.1),
    (700.0, 700.0, 600.0, 150.0, 2.0),
]


def curve_xml(cx, cy, a, b, angle):
    ax, ay = a * math.cos(angle), a * math.sin(angle)
    if a == b and angle == 0:
        return (
            f'<Circle Label="round"><Center>{cx},{cy}</Center><Point>{cx + a},{cy}</Point></Circle>'
        )
    # The height point lies across the axis, at b from the centre.
    hx, hy = cx - b * math.sin(angle), cy + b * math.cos(angle)
    return (
        f'<Ellipse Label="oval"><Center>{cx},{cy}</Center><HeightPoint>{hx},{hy}</HeightPoint>'
        f"<AxisPoints><Point>{cx - ax},{cy - ay}</Point><Point>{cx + ax},{cy + ay}</Point>"
        "</AxisPoints></Ellipse>"
    )


def drawn_curve(cx, cy, a, b, angle, width, height):
    """The pixels whose centres lie inside the curve."""
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    along = (xs - cx) * math.cos(angle) + (ys - cy) * math.sin(angle)
    across = -(xs - cx) * math.sin(angle) + (ys - cy) * math.cos(angle)
    return ((along / a) ** 2 + (across / b) ** 2 <= 1).astype(np.uint8)


@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
def test_circles_and_ellipses_keep_their_area_and_box_in_pycocotools(tmp_path):
    from pycocotools import mask as mask_utils

    for number, (cx, cy, a, b, angle) in enumerate(CURVES):
        side = int(2 * max(cx, cy)) + 1
        write_slice(
            tmp_path / "curves" / f"{number:02}.xml",
            body=curve_xml(cx, cy, a, b, angle),
            width=side,
            height=side,
            image_size=(0, 0),
        )
    output = tmp_path / "curves.json"
    build_coco(tmp_path / "curves", output, progress=False)
    truth = quietly(COCO, str(output))
    for annotation, (cx, cy, a, b, angle) in zip(
        truth.loadAnns(truth.getAnnIds()), CURVES, strict=True
    ):
        image = truth.imgs[annotation["image_id"]]
        curve = (cx, cy, a, b, angle)
        (polygon,) = annotation["segmentation"]
        assert len(polygon) // 2 <= 1024, curve
        assert annotation["area"] == pytest.approx(math.pi * a * b, rel=0.005), curve
        half_width = math.hypot(a * math.cos(angle), b * math.sin(angle))
        half_height = math.hypot(a * math.sin(angle), b * math.cos(angle))
        assert annotation["bbox"] == pytest.approx(
            [cx - half_width, cy - half_height, 2 * half_width, 2 * half_height], abs=1e-6
        ), curve
        # The area that pycocotools' own rasteriser gives the polygon.
        rle = mask_utils.merge(
            mask_utils.frPyObjects(annotation["segmentation"], image["height"], image["width"])
        )
        if a >= 13:
            assert mask_utils.area(rle) == pytest.approx(math.pi * a * b, rel=0.02), curve
        if 13 <= max(a, b) <= 600:
            drawn = drawn_curve(cx, cy, a, b, angle, image["width"], image["height"])
            overlap = mask_utils.iou([rle], [mask_utils.encode(np.asfortranarray(drawn))], [0])[0][
                0
            ]
            assert overlap > 0.97, curve
