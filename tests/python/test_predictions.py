"""Predictions as annotation files: quorin-predictions and predictions_to_annotations."""

import difflib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from pycocotools import mask as mask_utils
from quorin_dataset import (
    PredictionsError,
    build_coco,
    predictions_to_annotations,
    read_file,
)
from quorin_dataset.contours import outer_contours

REPO = Path(__file__).resolve().parents[2]
PREDICTIONS = str(Path(sys.executable).with_name("quorin-predictions"))
# pycocotools' decode meets numpy 2 with a warning that changes nothing.
pytestmark = pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")


def _mask(rows):
    return np.array([[c == "#" for c in row] for row in rows], dtype=np.uint8)


@pytest.mark.parametrize(
    "rows",
    [
        ["#"],
        ["..##..", ".####.", "..##.."],
        ["#.#", ".#.", "#.#"],  # regions that touch only at corners stay apart
        ["###", "#.#", "###"],  # a hole: the outer contour only
        ["##..##", "######", "......", ".#....", ".##..#"],
    ],
)
def test_outer_contours_rasterize_to_the_mask_with_its_holes_filled(rows):
    mask = _mask(rows)
    contours = outer_contours(mask)
    height, width = mask.shape
    drawn = mask_utils.decode(mask_utils.merge(mask_utils.frPyObjects(contours, height, width)))
    filled = mask.copy()
    if rows == ["###", "#.#", "###"]:
        filled[1, 1] = 1
    np.testing.assert_array_equal(drawn, filled)


def test_compressed_counts_are_read_as_pycocotools_writes_them():
    from quorin_dataset.predictions import _compressed_counts

    generator = np.random.default_rng(3)
    for _ in range(20):
        mask = np.asfortranarray((generator.random((37, 23)) < 0.3).astype(np.uint8))
        rle = mask_utils.encode(mask)
        runs = _compressed_counts("mask", rle["counts"].decode("ascii"))
        flat = mask.ravel(order="F")
        expected, value, run = [], 0, 0
        for pixel in flat:
            if pixel != value:
                expected.append(run)
                value, run = pixel, 0
            run += 1
        expected.append(run)
        assert runs == expected


def test_outer_contours_of_a_random_mask_give_its_pixels(tmp_path):
    generator = np.random.default_rng(7)
    mask = (generator.random((60, 80)) < 0.45).astype(np.uint8)
    contours = outer_contours(mask)
    drawn = mask_utils.decode(mask_utils.merge(mask_utils.frPyObjects(contours, 60, 80)))
    # Only holes that the regions enclose may be filled.
    assert (drawn >= mask).all()
    assert len(contours) > 10
    assert outer_contours(np.zeros((4, 4))) == []


@pytest.fixture
def examples(tmp_path):
    """The bundled examples and their data set, built as the README builds it."""
    folder = tmp_path / "examples"
    shutil.copytree(REPO / "examples" / "dataset", folder)
    dataset = tmp_path / "data" / "coco.json"
    dataset.parent.mkdir()
    build_coco(folder, dataset, progress=False)
    return folder, dataset, json.loads(dataset.read_text())


def _names(data):
    return {category["id"]: category["name"] for category in data["categories"]}


def test_the_truth_as_predictions_writes_files_that_build_the_same_data_set(examples, tmp_path):
    folder, dataset, data = examples
    results = [dict(a, score=0.5 + a["id"] / 100) for a in data["annotations"]]
    report = predictions_to_annotations(results, dataset, tmp_path / "out")
    assert sorted(Path(f).name for f in report.files) == sorted(
        p.name for p in folder.glob("*.xml")
    )
    assert report.shapes == len(results)
    written = read_file(tmp_path / "out" / "chest_ct_001.xml")
    original = read_file(folder / "chest_ct_001.xml")
    assert written.image == original.image
    assert {s.kind for s in written.shapes} == {"Polygon"}
    assert [s.index for s in written.shapes] == [str(i + 1) for i in range(len(written.shapes))]
    assert all(s.description.startswith("score=0.5") for s in written.shapes)
    rebuilt = tmp_path / "rebuilt.json"
    build_coco(tmp_path / "out", rebuilt, progress=False)
    again = json.loads(rebuilt.read_text())
    names, again_names = _names(data), _names(again)
    key = lambda a, n: (n[a["category_id"]], a["segmentation"])  # noqa: E731
    assert sorted(key(a, again_names) for a in again["annotations"]) == sorted(
        key(a, names) for a in data["annotations"]
    )


def test_boxes_polygons_and_masks_become_rectangles_and_polygons(examples, tmp_path):
    _, dataset, data = examples
    image = data["images"][0]
    category = data["categories"][0]["id"]
    mask = np.zeros((image["height"], image["width"]), dtype=np.uint8, order="F")
    mask[10:20, 30:45] = 1
    mask[40:42, 40:42] = 1
    compressed = mask_utils.encode(mask)
    compressed["counts"] = compressed["counts"].decode("ascii")
    base = {"image_id": image["id"], "category_id": category}
    results = [
        dict(base, bbox=[1.5, 2, 10, 20.25], score=0.9),
        dict(base, segmentation=[[0, 0, 5, 0, 5, 5]], bbox=[0, 0, 5, 5], score=0.8),
        dict(base, segmentation=compressed, score=0.7),
        dict(
            base,
            segmentation={
                "size": [image["height"], image["width"]],
                "counts": [0, 5, image["height"] * image["width"] - 5],
            },
            score=0.6,
        ),
    ]
    report = predictions_to_annotations(results, dataset, tmp_path / "out")
    name = Path(report.files[0]).name
    shapes = read_file(tmp_path / "out" / name).shapes
    assert [s.kind for s in shapes] == ["Rectangle", "Polygon", "Polygon", "Polygon", "Polygon"]
    assert shapes[0].record["points"] == "1.5,2,11.5,2,11.5,22.25,1.5,22.25"
    assert shapes[1].record["points"] == "0,0,5,0,5,5"
    assert shapes[2].record["points"] == "30,10,45,10,45,20,30,20"
    assert shapes[3].record["points"] == "40,40,42,40,42,42,40,42"
    assert shapes[4].record["points"] == "0,0,1,0,1,5,0,5"
    assert [s.description for s in shapes] == [
        "score=0.9",
        "score=0.8",
        "score=0.7",
        "score=0.7",
        "score=0.6",
    ]
    assert {s.label for s in shapes} == {data["categories"][0]["name"]}
    boxes = predictions_to_annotations(results[1:3], dataset, tmp_path / "boxes", boxes=True)
    # A mask without a box stays a mask.
    assert [s.kind for s in read_file(boxes.files[0]).shapes] == ["Rectangle", "Polygon", "Polygon"]


def test_filters_and_unknown_images_are_counted(examples, tmp_path):
    _, dataset, data = examples
    names = _names(data)
    image = data["images"][0]["id"]
    by_name = {name: id_ for id_, name in names.items()}
    box = [0, 0, 4, 4]
    results = [
        {"image_id": image, "category_id": by_name["nodule"], "bbox": box, "score": s}
        for s in (0.1, 0.95, 0.6, 0.8)
    ] + [
        {"image_id": image, "category_id": by_name["vessel"], "bbox": box, "score": 0.99},
        {"image_id": 999, "category_id": by_name["vessel"], "bbox": box, "score": 0.99},
        {"image_id": 999, "category_id": by_name["vessel"], "bbox": box, "score": 0.5},
    ]
    report = predictions_to_annotations(
        results, dataset, tmp_path / "out", min_score=0.5, categories=["nodule"], top_k=2
    )
    assert (report.below_min_score, report.other_category, report.beyond_top_k) == (1, 1, 1)
    assert report.unknown_images == {999: 2}
    shapes = read_file(report.files[0]).shapes
    assert [s.description for s in shapes] == ["score=0.95", "score=0.8"]
    with pytest.raises(PredictionsError, match="no category named 'tumour'"):
        predictions_to_annotations(results, dataset, tmp_path / "x", categories=["tumour"])


@pytest.mark.parametrize(
    ("entry", "message"),
    [
        ({"image_id": 1, "category_id": 1, "bbox": [0, 0, float("nan"), 1]}, "bbox is not"),
        ({"image_id": 1, "category_id": 1, "bbox": [0, 0, -1, 1]}, "bbox is not"),
        # Whole numbers that JSON reads but no double holds.
        ({"image_id": 1, "category_id": 1, "bbox": [10**400, 0, 1, 1]}, "bbox is not"),
        ({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 10**400}, "score is not"),
        (
            {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 0, 10**400, 1]]},
            "three or more",
        ),
        ({"image_id": 1, "category_id": 1}, "neither a bbox nor a segmentation"),
        ({"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1]]}, "three or more"),
        (
            {"image_id": 1, "category_id": 1, "segmentation": [], "bbox": [0, 0, 1, 1]},
            "segmentation holds no polygon",
        ),
        ({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": "high"}, "score is not"),
        (
            {"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 1e-320},
            "score 1e-320 is below the smallest normal double",
        ),
        ({"category_id": 1, "bbox": [0, 0, 1, 1]}, "no image_id"),
        ({"image_id": [1], "category_id": 1, "bbox": [0, 0, 1, 1]}, "image_id is not a whole"),
        ({"image_id": 1, "category_id": True, "bbox": [0, 0, 1, 1]}, "category_id is not a whole"),
        ({"image_id": 1, "category_id": 77, "bbox": [0, 0, 1, 1]}, "category_id 77 is not in"),
        (
            {"image_id": 1, "category_id": 1, "segmentation": {"size": [5, 5], "counts": [25]}},
            "the mask is 5x5, the image 512x512",
        ),
        # Runs that do not cover the mask would be decoded from memory beyond it.
        (
            {
                "image_id": 1,
                "category_id": 1,
                "segmentation": {"size": [512, 512], "counts": [0, 5, 507]},
            },
            "do not add up",
        ),
        (
            {"image_id": 1, "category_id": 1, "segmentation": {"size": [512, 512], "counts": "05"}},
            "do not add up",
        ),
        (
            {
                "image_id": 1,
                "category_id": 1,
                "segmentation": {"size": [512, 512], "counts": "0\x7f"},
            },
            "counts are damaged",
        ),
        (
            {"image_id": 1, "category_id": 1, "segmentation": {"size": [512, 512], "counts": "0P"}},
            "in the middle of one",
        ),
        (
            {
                "image_id": 1,
                "category_id": 1,
                "segmentation": {"size": [512, 512], "counts": [-1, 262145]},
            },
            "do not add up",
        ),
    ],
)
def test_bad_results_write_nothing(examples, tmp_path, entry, message):
    _, dataset, _ = examples
    good = {"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}
    with pytest.raises(PredictionsError, match=message):
        predictions_to_annotations([good, entry], dataset, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_merge_keeps_every_byte_of_the_original_outside_the_new_shapes(examples, tmp_path):
    folder, dataset, data = examples
    image = next(i for i in data["images"] if i["annotation_file"].endswith("chest_ct_001.xml"))
    results = [
        {"image_id": image["id"], "category_id": 1, "bbox": [5, 6, 7, 8], "score": 0.25},
        {
            "image_id": image["id"],
            "category_id": 2,
            "segmentation": [[1, 1, 9, 1, 9, 9]],
            "score": 0.75,
        },
    ]
    out = tmp_path / "merged"
    report = predictions_to_annotations(results, dataset, out, merge=True)
    assert len(report.files) == len(data["images"])
    original = (folder / "chest_ct_001.xml").read_text().splitlines(keepends=True)
    merged = (out / "chest_ct_001.xml").read_text().splitlines(keepends=True)
    changes = [line for line in difflib.ndiff(original, merged) if line[:1] in "+-?"]
    assert not [line for line in changes if not line.startswith("+ ")]
    inserted = "".join(line[2:] for line in changes)
    assert inserted.startswith('  <Polygon Index="') and inserted.endswith("</Rectangle>\n")
    before = read_file(folder / "chest_ct_001.xml")
    after = read_file(out / "chest_ct_001.xml")
    largest = max(int(s.index) for s in before.shapes + tuple(before.masks))
    new = after.shapes[len(before.shapes) :]
    assert [s.index for s in new] == [str(largest + 1), str(largest + 2)]
    names = _names(data)
    assert [s.label for s in new] == ["pred:" + names[2], "pred:" + names[1]]
    assert after.shapes[: len(before.shapes)] and all(
        a.record == b.record for a, b in zip(after.shapes, before.shapes, strict=False)
    )
    # Images without predictions are copied byte for byte.
    for other in folder.glob("*.xml"):
        if other.name != "chest_ct_001.xml":
            assert (out / other.name).read_bytes() == other.read_bytes()
    predictions_to_annotations(
        results, dataset, tmp_path / "own", merge=True, label_prefix="model-"
    )
    assert read_file(tmp_path / "own" / "chest_ct_001.xml").shapes[-1].label.startswith("model-")


@pytest.mark.parametrize("step", ["shapes_added_text", "add_shapes_to_copy"])
def test_merge_stops_at_an_original_that_changed_after_it_was_checked(
    examples, tmp_path, monkeypatch, step
):
    import quorin_dataset.predictions as predictions

    folder, dataset, data = examples
    original = folder / "chest_ct_001.xml"
    image = next(i for i in data["images"] if i["annotation_file"].endswith(original.name))
    real = getattr(predictions, step)

    def then_edited(path, *args):
        result = real(path, *args)
        if Path(path) == original:  # an annotator saves a new shape meanwhile
            text = original.read_text()
            original.write_text(text.replace("</Annotation>", '<Polygon Index="21"/></Annotation>'))
        return result

    monkeypatch.setattr(predictions, step, then_edited)
    results = [{"image_id": image["id"], "category_id": 1, "bbox": [1, 1, 2, 2]}]
    with pytest.raises(PredictionsError, match="the original annotation file changed") as error:
        predictions_to_annotations(results, dataset, tmp_path / "out", merge=True)
    assert os.fspath(original) in str(error.value)


@pytest.mark.parametrize("merge", [False, True])
def test_no_original_is_replaced(examples, merge):
    folder, dataset, data = examples
    results = [{"image_id": data["images"][0]["id"], "category_id": 1, "bbox": [0, 0, 1, 1]}]
    before = {p.name: p.read_bytes() for p in folder.glob("*.xml")}
    with pytest.raises(PredictionsError, match="would replace an original annotation file"):
        predictions_to_annotations(results, dataset, folder, merge=merge)
    assert {p.name: p.read_bytes() for p in folder.glob("*.xml")} == before


def test_a_label_that_cannot_be_written_stops_before_any_file(examples, tmp_path):
    _, dataset, data = examples
    data["categories"][1]["name"] = "bad\x01name"
    hostile = dataset.with_name("control.json")
    hostile.write_text(json.dumps(data))
    last = data["images"][-1]["id"]
    results = [{"image_id": last, "category_id": data["categories"][1]["id"], "bbox": [0, 0, 1, 1]}]
    with pytest.raises(PredictionsError, match="label holds the control character U\\+0001"):
        predictions_to_annotations(results, hostile, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_mask_too_intricate_to_trace_is_refused(examples, tmp_path):
    from quorin_dataset.contours import MAX_EDGES

    _, dataset, data = examples
    image = max(data["images"], key=lambda image: image["width"] * image["height"])
    board = np.indices((image["height"], image["width"])).sum(axis=0) % 2
    rle = mask_utils.encode(np.asfortranarray(board.astype(np.uint8)))
    rle["counts"] = rle["counts"].decode("ascii")
    results = [{"image_id": image["id"], "category_id": 1, "segmentation": rle}]
    assert 4 * board.sum() > MAX_EDGES
    with pytest.raises(PredictionsError, match="more than 1048576 edges"):
        predictions_to_annotations(results, dataset, tmp_path / "out")


def test_a_data_set_cannot_place_files_outside_the_output(examples, tmp_path):
    _, dataset, data = examples
    data["images"][0]["annotation_file"] = "../../../../../../../../etc/evil.xml"
    hostile = tmp_path / "data" / "hostile.json"
    hostile.write_text(json.dumps(data))
    report = predictions_to_annotations([], hostile, tmp_path / "out")
    assert all(Path(path).resolve().is_relative_to(tmp_path / "out") for path in report.files)


def _image_one(data):
    return data["images"][0]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        # The predictions of image 1 would go into the files of both images.
        (
            lambda data: data["images"][1].update(id=_image_one(data)["id"]),
            "two images have the id",
        ),
        (lambda data: _image_one(data).update(id=[1]), "image 1 is not an object with a whole"),
        (lambda data: data["images"].append("image"), "image 4 is not an object"),
        (lambda data: data.update(categories=5), "its categories are not a list"),
        (lambda data: data["categories"][0].update(id={"a": 1}), "category 1 is not an object"),
        # The output folder itself, and a folder that another file goes into.
        (lambda data: _image_one(data).update(annotation_file="/"), "where a folder of the output"),
        (
            lambda data: _image_one(data).update(
                annotation_file=os.path.dirname(data["images"][1]["annotation_file"])
            ),
            "where a folder of the output",
        ),
    ],
)
def test_a_data_set_that_predictions_cannot_be_matched_to_writes_nothing(
    examples, tmp_path, change, message
):
    _, dataset, data = examples
    results = [{"image_id": _image_one(data)["id"], "category_id": 1, "bbox": [0, 0, 1, 1]}]
    change(data)
    hostile = dataset.with_name("hostile.json")
    hostile.write_text(json.dumps(data))
    with pytest.raises(PredictionsError, match=message):
        predictions_to_annotations(results, hostile, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_an_absolute_annotation_file_beside_relative_ones(examples, tmp_path, monkeypatch):
    folder, dataset, data = examples
    _image_one(data)["annotation_file"] = os.fspath(
        (dataset.parent / _image_one(data)["annotation_file"]).resolve()
    )
    mixed = dataset.with_name("mixed.json")
    mixed.write_text(json.dumps(data))
    # A data set named relative to the working folder, as on a command line.
    monkeypatch.chdir(tmp_path)
    report = predictions_to_annotations([], mixed.relative_to(tmp_path), "out")
    assert sorted(Path(f).name for f in report.files) == sorted(
        p.name for p in folder.glob("*.xml")
    )


def test_coordinates_near_the_largest_double(examples, tmp_path):
    _, dataset, data = examples
    image = _image_one(data)["id"]
    big = 1.7e308
    polygon = {"image_id": image, "category_id": 1, "segmentation": [[big, 0, big, 5, 1.6e308, 5]]}
    report = predictions_to_annotations([polygon], dataset, tmp_path / "out")
    assert read_file(report.files[0]).shapes[0].points[0].tolist() == [big, 0]
    # The far corner of this box is beyond every double.
    box = {"image_id": image, "category_id": 1, "bbox": [big, 0, big, 1]}
    with pytest.raises(PredictionsError, match="prediction 2: Rectangle .* not a finite number"):
        predictions_to_annotations([polygon, box], dataset, tmp_path / "again")
    assert not (tmp_path / "again").exists()


@pytest.mark.parametrize("link", ["sub/chest_ct_001.xml", "sub"])
def test_no_file_is_written_through_a_link_out_of_the_output(examples, tmp_path, link):
    folder, dataset, data = examples
    (folder / "sub").mkdir()
    (folder / "chest_ct_001.xml").rename(folder / "sub" / "chest_ct_001.xml")
    image = next(i for i in data["images"] if i["annotation_file"].endswith("chest_ct_001.xml"))
    image["annotation_file"] = image["annotation_file"].replace("chest_ct", "sub/chest_ct")
    moved = dataset.with_name("moved.json")
    moved.write_text(json.dumps(data))
    outside = tmp_path / "outside"
    outside.mkdir()
    # The output folder may itself be a link.
    (tmp_path / "linked_out").symlink_to(outside, target_is_directory=True)
    predictions_to_annotations([], moved, tmp_path / "linked_out")
    assert (outside / "sub" / "chest_ct_001.xml").is_file()
    shutil.rmtree(outside)
    outside.mkdir()
    out = tmp_path / "out"
    (out / link).parent.mkdir(parents=True, exist_ok=True)
    (out / link).symlink_to(outside / "a.xml" if link.endswith(".xml") else outside)
    with pytest.raises(PredictionsError, match="leads out of the output folder"):
        predictions_to_annotations([], moved, out)
    assert list(outside.iterdir()) == []


def test_the_command_writes_names_the_unknown_images_and_explains(examples, tmp_path):
    _, dataset, data = examples
    results = tmp_path / "results.json"
    results.write_text(
        json.dumps(
            [dict(a, score=1.0) for a in data["annotations"]]
            + [{"image_id": 4242, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 1.0}]
            + [
                {
                    "image_id": data["images"][0]["id"],
                    "category_id": 1,
                    "bbox": [0, 0, 1, 1],
                    "score": 0.1,
                }
            ]
        )
    )
    run = subprocess.run(
        [PREDICTIONS, results, "--dataset", dataset, "-o", tmp_path / "out", "--min-score", "0.5"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == (
        f"Wrote 3 annotation files with {len(data['annotations'])} shapes from "
        f"{len(data['annotations']) + 2} predictions to {tmp_path / 'out'}.\n"
        "Left out: 1 below --min-score.\n"
    )
    assert run.stderr == (
        "quorin-predictions: not written: 1 prediction for image_id 4242, which the data set "
        "does not hold\n"
    )
    bad = subprocess.run(
        [PREDICTIONS, dataset, "--dataset", dataset, "-o", tmp_path / "bad"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert bad.returncode == 1
    assert "results are a list of detections" in bad.stderr and "nothing was written" in bad.stderr
    assert not (tmp_path / "bad").exists()


def test_a_file_that_fails_to_be_written_names_those_written_before_it(examples, tmp_path):
    _, dataset, data = examples
    out = tmp_path / "out"
    out.mkdir()
    # The second file's place is taken by a folder.
    (out / "chest_ct_002.xml").mkdir()
    with pytest.raises(PredictionsError, match="chest_ct_002.xml") as caught:
        predictions_to_annotations([], dataset, out)
    assert [Path(path).name for path in caught.value.written] == ["chest_ct_001.xml"]


# At the second file, before it is written or once it is renamed into place
# but before the call that wrote it has returned.
@pytest.mark.parametrize("second_written", [False, True])
def test_an_interrupt_while_writing_names_the_files_already_written(
    examples, tmp_path, monkeypatch, capsys, second_written
):
    import quorin_dataset.predictions as predictions
    from quorin_dataset import predictions_cli

    _, dataset, _ = examples
    results = tmp_path / "results.json"
    results.write_text("[]")
    write_one = predictions._write_one

    def interrupted_at_the_second(image, original, target, *rest):
        if target.name == "chest_ct_002.xml":
            if second_written:
                write_one(image, original, target, *rest)
            raise KeyboardInterrupt
        write_one(image, original, target, *rest)

    monkeypatch.setattr(predictions, "_write_one", interrupted_at_the_second)
    status = predictions_cli.main(
        [str(results), "--dataset", str(dataset), "-o", str(tmp_path / "out")]
    )
    assert status == 130
    said = capsys.readouterr().err.splitlines()
    assert said[0] == "quorin-predictions: interrupted"
    written = 2 if second_written else 1
    assert said[1].startswith(
        f"quorin-predictions: {written} of the files were written before the interrupt: "
    )
    assert said[1].endswith("chest_ct_002.xml" if second_written else "chest_ct_001.xml")


def test_the_evaluation_takes_masks_polygons_without_boxes_and_results_without_scores(examples):
    from quorin_dataset.evaluation import evaluate

    _, _, data = examples
    images = {image["id"]: image for image in data["images"]}
    results = []
    for number, annotation in enumerate(data["annotations"]):
        image = images[annotation["image_id"]]
        base = {"image_id": annotation["image_id"], "category_id": annotation["category_id"]}
        if number % 3 == 0:  # a compressed mask, no box
            rle = mask_utils.merge(
                mask_utils.frPyObjects(annotation["segmentation"], image["height"], image["width"])
            )
            rle["counts"] = rle["counts"].decode("ascii")
            results.append(dict(base, segmentation=rle, score=0.8))
        elif number % 3 == 1:  # polygons, no box, no score
            results.append(dict(base, segmentation=annotation["segmentation"]))
        else:
            results.append(
                dict(
                    base,
                    segmentation=annotation["segmentation"],
                    bbox=annotation["bbox"],
                    score=0.5,
                )
            )
    evaluation = evaluate(data, results)
    assert evaluation.matched_on == "segm"
    assert evaluation.summaries["segm"]["overall"]["AP"] == 1.0
    assert evaluation.summaries["bbox"]["overall"]["AP50"] == 1.0
    assert all(evaluation.prediction_found) and all(evaluation.truth_found.values())
    assert len(evaluation.truth_found) == len(data["annotations"])


def test_folders_whose_names_are_not_utf8(examples, tmp_path):
    folder, dataset, data = examples
    results = [{"image_id": data["images"][0]["id"], "category_id": 1, "bbox": [0, 0, 2, 2]}]
    output = bytes(tmp_path) + b"/review-\xff"
    report = predictions_to_annotations(results, bytes(dataset), output)
    written = Path(os.fsdecode(output))
    assert sorted(p.name for p in written.iterdir()) == sorted(p.name for p in folder.glob("*.xml"))
    assert report.shapes == 1


def test_without_pycocotools_masks_and_the_evaluation_say_what_they_need(
    examples, tmp_path, monkeypatch
):
    from quorin_dataset.report import write_prediction_report

    _, dataset, data = examples
    image = data["images"][0]
    rle = {"size": [image["height"], image["width"]], "counts": [image["height"] * image["width"]]}
    for name in ("pycocotools", "pycocotools.mask", "pycocotools.coco", "pycocotools.cocoeval"):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(PredictionsError, match=r"a run-length mask needs pycocotools"):
        predictions_to_annotations(
            [{"image_id": image["id"], "category_id": 1, "segmentation": rle}],
            dataset,
            tmp_path / "a",
        )
    boxes = [{"image_id": image["id"], "category_id": 1, "bbox": [0, 0, 1, 1], "score": 0.5}]
    assert predictions_to_annotations(boxes, dataset, tmp_path / "b").shapes == 1
    with pytest.raises(ImportError, match=r"pip install quorin\[eval\]"):
        write_prediction_report(tmp_path / "r.html", dataset, boxes)
    assert not (tmp_path / "r.html").exists()


def test_merge_refuses_an_original_in_another_encoding_before_writing(examples, tmp_path):
    folder, dataset, data = examples
    last = max(folder.glob("*.xml"))
    text = last.read_text(encoding="utf-8").replace('encoding="UTF-8"', 'encoding="UTF-16"')
    last.write_bytes(text.encode("utf-16"))
    results = [{"image_id": data["images"][0]["id"], "category_id": 1, "bbox": [0, 0, 1, 1]}]
    with pytest.raises(PredictionsError, match="only to a file in UTF-8"):
        predictions_to_annotations(results, dataset, tmp_path / "out", merge=True)
    assert not (tmp_path / "out").exists()
