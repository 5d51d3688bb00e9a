"""The training page's examples, run on a clinical layout with images."""

import contextlib
import io
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import clinical_layout

REPO = Path(__file__).resolve().parents[3]
COMMAND = str(Path(sys.executable).with_name("quorin-coco"))
SPLITS = ("train", "val", "test")


def training_section() -> str:
    return (REPO / "docs" / "training.md").read_text(encoding="utf-8")


def code_blocks(language: str) -> list[str]:
    return re.findall(rf"```{language}\n(.*?)```", training_section(), re.DOTALL)


@pytest.fixture
def training_sets(tmp_path, monkeypatch):
    """The page's command, run in a folder that holds the layout as ``scans``."""
    clinical_layout(tmp_path / "scans", patients=10, studies=2, slices=3)
    (tmp_path / "data").mkdir()
    command = code_blocks("sh")[0]
    arguments = shlex.split(command)
    assert arguments[0] == "quorin-coco"
    result = subprocess.run(
        [COMMAND, *arguments[1:]], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    monkeypatch.chdir(tmp_path)
    return result.stdout


def test_every_file_name_opens_as_training_code_opens_it(training_sets):
    opening = code_blocks("python")[0]
    for split in SPLITS:
        exec(opening.replace("coco_train.json", f"coco_{split}.json"), {})  # noqa: S102


# pycocotools' own use of numpy 2 warns on every decode.
@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
def test_pycocotools_evaluates_each_split_against_itself_to_average_precision_one(training_sets):
    evaluating = next(block for block in code_blocks("python") if "COCOeval" in block)
    for split in SPLITS:
        namespace: dict = {}
        with contextlib.redirect_stdout(io.StringIO()):
            exec(evaluating.replace("coco_val.json", f"coco_{split}.json"), namespace)  # noqa: S102
        assert namespace["evaluation"].stats[0] == pytest.approx(1.0), split
        assert namespace["mask"].sum() > 0


def test_the_summary_is_the_one_shown(training_sets):
    shown = code_blocks("text")[0]
    assert training_sets == shown
