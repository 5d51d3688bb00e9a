"""The training examples run to the end for a few steps on a small generated
folder. They need the `train` extra (torch and the rest), which CI does not
install, and the model hub; without torch they are skipped."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"

pytest.importorskip("torch")


@pytest.fixture(scope="module")
def phantoms(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("phantoms")
    run(EXAMPLES / "make_phantom_folder.py", "scans", "--patients", "3", cwd=folder)
    return folder


def run(script: Path, *arguments: str, cwd: Path) -> str:
    result = subprocess.run(
        [sys.executable, str(script), *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=1800,
        check=False,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout


def test_detection_trains_predicts_and_writes_the_predictions_back(phantoms):
    printed = run(
        EXAMPLES / "train_detection.py", "scans", "--out", "detection", "--steps", "2", cwd=phantoms
    )
    assert "step 2/2: loss" in printed
    assert "box AP" in printed
    predictions = json.loads((phantoms / "detection" / "val_predictions.json").read_text())
    val = json.loads((phantoms / "detection" / "coco_val.json").read_text())
    assert {p["image_id"] for p in predictions} <= {image["id"] for image in val["images"]}
    assert {p["category_id"] for p in predictions} <= {c["id"] for c in val["categories"]}
    review = sorted((phantoms / "detection" / "review").rglob("*.xml"))
    assert len(review) == len(val["images"])
    assert "annotation files under detection/review" in printed


def test_segmentation_trains_on_the_label_masks_and_reports_dice_per_category(phantoms):
    printed = run(
        EXAMPLES / "train_segmentation.py",
        "scans",
        "--out",
        "segmentation",
        "--steps",
        "2",
        cwd=phantoms,
    )
    assert "step 2/2: loss" in printed
    dice = dict(line.split(": ") for line in printed.splitlines() if line.startswith("val Dice "))
    assert set(dice) == {"val Dice nodule", "val Dice vessel"}
    assert all(0 <= float(value) <= 1 for value in dice.values())
