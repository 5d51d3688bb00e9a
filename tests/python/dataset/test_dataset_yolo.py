"""The YOLO tree, loaded by supervision and checked against the COCO output of the same build."""

import json
import os
import warnings
from pathlib import Path

import numpy as np
import pytest
from dataset_support import write_slice
from quorin_dataset import build_coco

with warnings.catch_warnings():
    # Without OpenCV, supervision says it falls back to NumPy: not our concern.
    warnings.simplefilter("ignore", UserWarning)
    sv = pytest.importorskip("supervision")

SHAPES = [
    '<Rectangle Index="1" Label="nodule"><Point>4,4</Point><Point>20,4</Point><Point>20,16</Point>'
    "</Rectangle>",
    '<Polygon Index="2" Label="vessel"><Point>30.25,20.5</Point><Point>50,22</Point>'
    "<Point>44,40.75</Point></Polygon>",
    '<Circle Index="3" Label="cyst"><Center>32,24</Center><Point>40,24</Point></Circle>',
    '<FreehandContour Index="4" Label="nodule"><Points><Point>1,1</Point><Point>9,2</Point>'
    "<Point>5,9</Point><Point>2,6</Point></Points></FreehandContour>",
    # No outline in YOLO either: left out and counted, as in COCO.
    '<Ruler Index="5" Label="nodule"><StartPoint>1,1</StartPoint><EndPoint>5,5</EndPoint></Ruler>',
]


@pytest.fixture
def slices(tmp_path: Path) -> Path:
    """Six images of three sizes, each with some of the shapes; one without any."""
    root = tmp_path / "in"
    sizes = [(64, 48), (97, 61), (128, 128)]
    for number in range(6):
        width, height = sizes[number % 3]
        body = "".join(SHAPES[number % 5 :] + SHAPES[: number % 3]) if number != 4 else ""
        write_slice(root / f"slice_{number}.xml", body=body, width=width, height=height)
    return root


def _build(slices: Path, out: Path, **options):
    out.mkdir(exist_ok=True)
    report = build_coco(slices, out / "coco.json", formats="coco,yolo", progress=False, **options)
    coco = out / "coco.json"
    return report, json.loads(coco.read_text()) if coco.exists() else None


def _coco_boxes(coco, image_name: str) -> tuple[np.ndarray, list[int]]:
    image = next(image for image in coco["images"] if image["file_name"].endswith(image_name))
    shapes = [a for a in coco["annotations"] if a["image_id"] == image["id"]]
    boxes = np.array([[x, y, x + w, y + h] for x, y, w, h in (a["bbox"] for a in shapes)])
    return boxes.reshape(-1, 4), [a["category_id"] - 1 for a in shapes]


def test_supervision_loads_the_boxes_and_classes_of_the_coco_output(slices, tmp_path):
    out = tmp_path / "out"
    report, coco = _build(slices, out)
    dataset = sv.DetectionDataset.from_yolo(
        images_directory_path=str(out / "images" / "train"),
        annotations_directory_path=str(out / "labels" / "train"),
        data_yaml_path=str(out / "data.yaml"),
    )
    assert dataset.classes == [category["name"] for category in coco["categories"]]
    assert len(dataset) == len(coco["images"]) == 6
    for image_path, _, detections in dataset:
        name = os.path.basename(image_path)
        # Found through its label file, also the image without shapes.
        assert (out / "labels" / "train" / name).with_suffix(".txt").is_file()
        boxes, classes = _coco_boxes(coco, name)
        image = next(i for i in coco["images"] if i["file_name"].endswith(name))
        tolerance = 1e-6 * max(image["width"], image["height"])
        np.testing.assert_allclose(detections.xyxy, boxes, rtol=0, atol=tolerance)
        assert detections.class_id.tolist() == classes
    assert report.left_out == {"Ruler": 5}
    assert str(out / "data.yaml") in report.written


def test_segment_writes_each_outline_as_fractions_of_its_image(slices, tmp_path):
    out = tmp_path / "out"
    _, coco = _build(slices, out, yolo_task="segment")
    images = {image["id"]: image for image in coco["images"]}
    lines: dict[str, list[str]] = {}
    for annotation in coco["annotations"]:
        image = images[annotation["image_id"]]
        label_file = (out / "labels" / "train" / Path(image["file_name"]).name).with_suffix(".txt")
        lines.setdefault(image["file_name"], label_file.read_text().splitlines())
        values = lines[image["file_name"]].pop(0).split()
        assert int(values[0]) == annotation["category_id"] - 1
        outline = np.array(values[1:], dtype=float).reshape(-1, 2) * [
            image["width"],
            image["height"],
        ]
        expected = np.array(annotation["segmentation"][0]).reshape(-1, 2)
        np.testing.assert_allclose(outline, expected, rtol=0, atol=1e-9 * image["width"])
    assert all(not rest for rest in lines.values())
    dataset = sv.DetectionDataset.from_yolo(
        images_directory_path=str(out / "images" / "train"),
        annotations_directory_path=str(out / "labels" / "train"),
        data_yaml_path=str(out / "data.yaml"),
    )
    assert sum(len(detections) for _, _, detections in dataset) == len(coco["annotations"])


@pytest.mark.parametrize("link", ["symlink", "hardlink", "copy"])
def test_images_are_linked_or_copied_into_the_tree(slices, tmp_path, link):
    out = tmp_path / "out"
    _build(slices, out, link=link)
    placed = out / "images" / "train" / "slice_0.png"
    source = slices / "slice_0.png"
    assert placed.read_bytes() == source.read_bytes()
    assert placed.is_symlink() == (link == "symlink")
    assert os.path.samefile(placed, source) == (link != "copy")


def test_splits_have_their_own_folders_and_data_yaml_names_them(slices, tmp_path):
    out = tmp_path / "out"
    report, _ = _build(slices, out, split="train=0.5,val=0.5", date_created="2026-01-01")
    data = (out / "data.yaml").read_text()
    assert '"train": "images/train"' in data and '"val": "images/val"' in data
    for name, split in report.splits.items():
        assert len(list((out / "labels" / name).iterdir())) == split.images
        assert len(list((out / "images" / name).iterdir())) == split.images


def test_class_names_that_yaml_would_misread_stay_text(tmp_path):
    body = '<Polygon Index="1" Label="a: b #c"><Point>1,1</Point><Point>9,2</Point><Point>5,9</Point></Polygon>'
    write_slice(tmp_path / "in" / "a.xml", body=body)
    out = tmp_path / "out"
    _build(tmp_path / "in", out)
    dataset = sv.DetectionDataset.from_yolo(
        images_directory_path=str(out / "images" / "train"),
        annotations_directory_path=str(out / "labels" / "train"),
        data_yaml_path=str(out / "data.yaml"),
    )
    assert dataset.classes == ["nodule", "vessel", "a: b #c"]


def test_an_image_without_pixels_is_bad_input_for_every_format(tmp_path):
    write_slice(tmp_path / "in" / "a.xml", width=0, height=10, image_size=(0, 0))
    write_slice(tmp_path / "in" / "b.xml")
    out = tmp_path / "out"
    report, coco = _build(tmp_path / "in", out, skip_bad=True)
    assert [(Path(path).name, reason) for path, reason in report.skipped] == [
        ("a.xml", "its image has no pixels (0x10), so YOLO coordinates cannot be fractions of it")
    ]
    assert [image["file_name"] for image in coco["images"]] == ["../in/b.png"]


def test_an_image_that_cannot_be_copied_is_named(tmp_path):
    write_slice(tmp_path / "in" / "a.xml", image_size=(0, 0))
    with pytest.raises(
        OSError, match=r"cannot copy .*a\.png: .*No such file.*; the other outputs were written"
    ):
        _build(tmp_path / "in", tmp_path / "out", link="copy")
    # A symbolic link may point to an image that is still to come.
    _build(tmp_path / "in", tmp_path / "out2")
    assert (tmp_path / "out2" / "images" / "train" / "a.png").is_symlink()


def test_the_tree_links_the_converted_image_where_images_are_converted(tmp_path):
    root = tmp_path / "in"
    write_slice(root / "a.xml", image=root / "a.tif")
    out = tmp_path / "out"
    out.mkdir()
    build_coco(
        root,
        out / "coco.json",
        formats="coco,yolo",
        images_out=out / "converted",
        progress=False,
    )
    placed = out / "images" / "train" / "a.png"
    assert placed.resolve() == (out / "converted" / "a.png").resolve()
    dataset = sv.DetectionDataset.from_yolo(
        images_directory_path=str(out / "images" / "train"),
        annotations_directory_path=str(out / "labels" / "train"),
        data_yaml_path=str(out / "data.yaml"),
    )
    assert [len(detections) for _, _, detections in dataset] == [2]
