"""The README's loop of predictions back to the annotators, run as written."""

import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent


def _section() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return text.split("## Predictions back to the annotators\n", 1)[1].split("\n## ", 1)[0]


def _blocks() -> list[tuple[str, str]]:
    return re.findall(r"```(\w+)\n(.*?)```", _section(), re.DOTALL)


def _run(command: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    arguments = shlex.split(command.replace("\\\n", " "))
    if (BIN / arguments[0]).exists():
        arguments[0] = str(BIN / arguments[0])
    return subprocess.run(arguments, cwd=cwd, capture_output=True, text=True, check=False)


@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
def test_the_loop_gives_the_output_that_the_readme_shows(tmp_path, monkeypatch):
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    blocks = _blocks()
    outputs = []
    for position, (language, text) in enumerate(blocks):
        if language == "sh":
            for command in re.split(r"(?<!\\)\n", text.strip()):
                result = _run(command, tmp_path)
                assert (result.returncode, result.stderr) == (0, ""), command
                outputs.append((position, result.stdout))
        elif language == "python":
            exec(text, {})  # noqa: S102
        elif language == "console":
            command, shown = text.split("\n", 1)
            result = _run(command.removeprefix("$ "), tmp_path)
            assert result.stdout == shown
    for position, stdout in outputs:
        if stdout:
            following = next(lang_text for lang_text in blocks[position + 1 :])
            assert following == ("text", stdout)
    page = (tmp_path / "build/loop/review.html").read_text(encoding="utf-8")
    assert '"AP":1.0' in page
