"""The README's examples of groups and label spellings print what it shows."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import flat_layout, patients_layout, spellings_layout

REPO = Path(__file__).resolve().parents[3]
BIN = Path(sys.executable).parent


def section(title: str) -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return text.split(f"### {title}\n", 1)[1].split("\n#", 1)[0]


def examples(title: str) -> list[tuple[str, list[str]]]:
    """(command, lines it prints) of each example: a sh block and the text block after
    it, or a text block that starts with "$ command"."""
    found = []
    blocks = re.findall(r"```(sh|text)\n(.*?)```", section(title), re.DOTALL)
    for (kind, text), following in zip(blocks, [*blocks[1:], ("", "")], strict=True):
        if kind == "sh" and following[0] == "text":
            found.append((text.strip(), following[1].splitlines()))
        elif kind == "text" and text.startswith("$ "):
            command, *printed = text.splitlines()
            found.append((command[2:], printed))
    return found


@pytest.fixture
def folder(tmp_path):
    patients_layout(tmp_path / "scans")
    flat_layout(tmp_path / "flat")
    spellings_layout(tmp_path / "labels", {"nodule": 24, "Nodule": 3, "nodule ": 12, "vessel": 20})
    return tmp_path


@pytest.mark.parametrize("title", ["Groups: each patient in one split", "Label spellings"])
def test_each_example_prints_what_the_readme_shows(folder, title):
    shown = examples(title)
    assert shown
    for command, printed in shown:
        arguments = shlex.split(command)
        assert arguments[0] == "quorin-coco"
        if "scans/PAT00*" in arguments:  # as the shell expands it
            at = arguments.index("scans/PAT00*")
            arguments[at : at + 1] = sorted(
                f"scans/{p.name}" for p in (folder / "scans").glob("PAT00*")
            )
        result = subprocess.run(
            [BIN / "quorin-coco", *arguments[1:]],
            cwd=folder,
            capture_output=True,
            text=True,
            check=False,
        )
        assert result.stderr.splitlines() + result.stdout.splitlines() == printed, command
