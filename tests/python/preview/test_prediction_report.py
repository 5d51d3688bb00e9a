"""Truth beside prediction in the report page, in headless Chromium."""

import contextlib
import copy
import io
import json
import subprocess
import sys
from pathlib import Path

import pytest
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
from quorin_dataset import build_coco, new_shape, write_annotation_file
from quorin_dataset.report import write_prediction_report

PREDICTIONS = str(Path(sys.executable).with_name("quorin-predictions"))
COCO_COMMAND = str(Path(sys.executable).with_name("quorin-coco"))
HOSTILE = '<img src=x onerror="window.injected=1">"onload="window.injected=2'
VISIBLE_PREDICTIONS = """
    () => [...document.querySelectorAll('#gallery .prediction')]
        .filter((node) => getComputedStyle(node).display !== 'none')
        .map((node) => [node.dataset.category, Number(node.dataset.score)])
"""


def _dataset(folder: Path, categories=("nodule", "vessel")) -> Path:
    """Four annotation files of 64 x 64 images, each with a nodule and a vessel
    square, and the data set built from them."""
    annotations = folder / "annotations"
    annotations.mkdir()
    labels = [
        {"LabelType": name, "LabelDetail": "", "LabelColor": "", "LabelDescription": ""}
        for name in categories
    ]
    for image in (1, 2, 3, 4):
        shapes = [
            new_shape("Polygon", index="1", label=categories[0], points=_square(4 + image, 6, 12)),
            new_shape(
                "Polygon", index="2", label=categories[1], points=_square(30, 28 + image, 20)
            ),
        ]
        write_annotation_file(
            annotations / f"slice_{image}.xml",
            {"file_name": f"slice_{image}.png", "width": "64", "height": "64"},
            shapes,
            user={"user_id": "u"},
            labels=labels,
        )
    dataset = folder / "coco.json"
    build_coco(annotations, dataset, progress=False)
    return dataset


def _square(x: float, y: float, side: float) -> list[tuple[float, float]]:
    return [(x, y), (x + side, y), (x + side, y + side), (x, y + side)]


def _results(dataset: Path, shift: float = 0.0, scores=None) -> list[dict]:
    data = json.loads(dataset.read_text())
    results = []
    for number, annotation in enumerate(data["annotations"]):
        polygon = [
            value + shift if i % 2 == 0 else value
            for i, value in enumerate(annotation["segmentation"][0])
        ]
        x, y, width, height = annotation["bbox"]
        results.append(
            {
                "image_id": annotation["image_id"],
                "category_id": annotation["category_id"],
                "segmentation": [polygon],
                "bbox": [x + shift, y, width, height],
                "score": 0.9 if scores is None else scores[number],
            }
        )
    return results


def _cocoeval(dataset: Path, results: list[dict], iou_type: str) -> COCOeval:
    with contextlib.redirect_stdout(io.StringIO()):
        truth = COCO(str(dataset))
        evaluation = COCOeval(truth, truth.loadRes(copy.deepcopy(results)), iou_type)
        evaluation.evaluate()
        evaluation.accumulate()
        evaluation.summarize()
    return evaluation


def _figure(view, category: str, figure: str) -> str:
    return view.inner_text(f"#evaluation tr[data-category='{category}'] td[data-figure='{figure}']")


def _open(page, path: Path):
    page.page.goto(path.as_uri())
    page.page.wait_for_load_state("load")
    return page.page


def test_perfect_predictions_give_ap_1_in_the_page(page, tmp_path):
    dataset = _dataset(tmp_path)
    results = tmp_path / "results.json"
    results.write_text(json.dumps(_results(dataset)))
    run = subprocess.run(
        [
            PREDICTIONS,
            results,
            "--dataset",
            dataset,
            "-o",
            tmp_path / "out",
            "--report",
            tmp_path / "report.html",
            "--quiet",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    view = _open(page, tmp_path / "report.html")
    for category in ("all categories", "nodule", "vessel"):
        for figure in ("bbox-AP", "bbox-AP50", "bbox-AP75", "segm-AP", "segm-AP50", "segm-AP75"):
            assert _figure(view, category, figure) == "1.000", (category, figure)
    assert view.locator("#gallery .prediction").count() == 8
    assert view.locator("#gallery .prediction.matched").count() == 8
    assert view.locator("#gallery .annotation.missed").count() == 0
    assert page.errors == []


@pytest.mark.parametrize("shift", [2.0, 5.0])
def test_shifted_predictions_lower_ap_as_pycocotools_computes_it(page, tmp_path, shift):
    dataset = _dataset(tmp_path)
    results = _results(dataset, shift=shift)
    write_prediction_report(tmp_path / "report.html", dataset, results)
    view = _open(page, tmp_path / "report.html")
    for iou_type in ("bbox", "segm"):
        expected = _cocoeval(dataset, results, iou_type)
        assert expected.stats[0] < 1.0
        for name, at in (("AP", 0), ("AP50", 1), ("AP75", 2), ("AR100", 8)):
            assert (
                _figure(view, "all categories", f"{iou_type}-{name}") == f"{expected.stats[at]:.3f}"
            )
        nodule = expected.eval["precision"][:, :, 0, 0, -1]
        assert _figure(view, "nodule", f"{iou_type}-AP") == f"{nodule[nodule > -1].mean():.3f}"
    assert page.errors == []


def test_the_filter_changes_what_is_shown_and_matches_are_marked(page, tmp_path):
    dataset = _dataset(tmp_path)
    scores = [0.95, 0.2, 0.7, 0.4, 0.3, 0.85, 0.6, 0.1]
    results = _results(dataset, scores=scores)
    # The second image's nodule is not predicted: it is missed there.
    results = [r for r in results if not (r["image_id"] == 2 and r["category_id"] == 1)]
    write_prediction_report(tmp_path / "report.html", dataset, results)
    view = _open(page, tmp_path / "report.html")
    shown = view.evaluate(VISIBLE_PREDICTIONS)
    assert sorted(score for _, score in shown) == sorted(r["score"] for r in results)

    view.fill("#min-score", "0.5")
    assert sorted(score for _, score in view.evaluate(VISIBLE_PREDICTIONS)) == sorted(
        r["score"] for r in results if r["score"] >= 0.5
    )
    view.select_option("#category-filter", "vessel")
    assert view.evaluate(VISIBLE_PREDICTIONS) == [
        ["vessel", r["score"]] for r in results if r["category_id"] == 2 and r["score"] >= 0.5
    ]
    view.fill("#min-score", "0")
    view.select_option("#category-filter", "")
    assert len(view.evaluate(VISIBLE_PREDICTIONS)) == len(results)

    captions = view.locator("#gallery .card .matches").all_inner_texts()
    assert captions[1] == "truth: 1 found, 1 missed \u00b7 predictions: 1 matched, 0 unmatched"
    assert view.locator("#item-1 .annotation.missed").get_attribute("data-category") == "nodule"
    view.click("#item-1")
    assert view.locator("#large-annotations td").all_inner_texts()[4::5] == [
        "missed by the predictions",
        "found by a prediction",
    ]
    assert view.locator("#large-predictions tbody tr").count() == 1
    assert page.errors == []


def test_no_text_from_a_file_runs_as_markup(page, tmp_path):
    dataset = _dataset(tmp_path, categories=(HOSTILE, "vessel</script><script>window.injected=3"))
    results = _results(dataset)
    results.append({"image_id": 4242, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 0.5})
    write_prediction_report(tmp_path / "report.html", dataset, results)
    view = _open(page, tmp_path / "report.html")
    assert view.evaluate("() => window.injected") is None
    assert view.locator("img").count() == 0
    assert view.locator("#evaluation tbody td:first-child").all_inner_texts() == [
        "all categories",
        HOSTILE,
        "vessel</script><script>window.injected=3",
    ]
    assert view.locator("#gallery .prediction").first.get_attribute("data-category") == HOSTILE
    assert "1 for image_id 4242" in view.inner_text("#predictions-note")
    assert page.errors == []


def test_the_data_set_build_takes_predictions_for_its_page(page, tmp_path):
    from test_pages_in_browser import examples_with_images

    inputs = examples_with_images(tmp_path / "dataset")
    first = subprocess.run(
        [COCO_COMMAND, inputs, "-o", inputs / "coco.json", "--quiet"], check=True
    )
    assert first.returncode == 0
    data = json.loads((inputs / "coco.json").read_text())
    results = tmp_path / "results.json"
    results.write_text(json.dumps([dict(a, score=1.0) for a in data["annotations"]]))
    run = subprocess.run(
        [
            COCO_COMMAND,
            inputs,
            "-o",
            inputs / "coco.json",
            "--report",
            tmp_path / "report.html",
            "--predictions",
            results,
            "--quiet",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    view = _open(page, tmp_path / "report.html")
    assert _figure(view, "all categories", "segm-AP") == "1.000"
    assert view.locator("#gallery .prediction").count() == len(data["annotations"])
    assert page.errors == []
    refused = subprocess.run(
        [COCO_COMMAND, inputs, "-o", tmp_path / "x.json", "--predictions", results],
        capture_output=True,
        text=True,
        check=False,
    )
    assert refused.returncode == 1 and "--predictions needs --report" in refused.stderr
