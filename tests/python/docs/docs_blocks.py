"""The code blocks of the README and the docs pages, and a runner that runs a
page's blocks in order, in one folder, the way a reader would type them.

A runnable block is fenced as ``python`` or ``sh``. A ``text`` block that
follows it, with nothing but blank lines between, is the output it shows. An
HTML comment just above a block (invisible on the page) can say where it runs
or why it is not run here:

    <!-- docs-test: folder clinical -->   the page runs in a folder of patients
    <!-- docs-test: skip the set-up command itself -->
"""

import dataclasses
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
# A fence may stand indented in a list item; its code is taken without the indent.
FENCE = re.compile(
    r"(?:^[ ]*<!-- docs-test: (?P<note>[^>]*?) -->\n)?"
    r"^(?P<indent>[ ]*)```(?P<language>[a-z]*)\n(?P<code>.*?)^(?P=indent)```\n",
    re.DOTALL | re.MULTILINE,
)
RUNNABLE = {"python", "sh"}


@dataclasses.dataclass(frozen=True)
class Block:
    page: str
    line: int
    language: str
    code: str
    note: str = ""
    shown: str | None = None  # the output the page shows, if it shows one

    @property
    def skipped(self) -> bool:
        return self.note.startswith("skip")


def pages() -> list[Path]:
    return [REPO / "README.md", *sorted((REPO / "docs").rglob("*.md"))]


def blocks_of(page: Path) -> list[Block]:
    text = page.read_text(encoding="utf-8")
    found: list[Block] = []
    previous_end = None
    for match in FENCE.finditer(text):
        language, note = match["language"], match["note"] or ""
        code = textwrap.dedent(match["code"]) if match["indent"] else match["code"]
        line = text.count("\n", 0, match.start("language")) + 1
        between = text[previous_end : match.start()] if previous_end is not None else None
        if language == "text" and found and between is not None and not between.strip():
            if found[-1].language in RUNNABLE and found[-1].shown is None:
                found[-1] = dataclasses.replace(found[-1], shown=code)
        else:
            found.append(Block(str(page.relative_to(REPO)), line, language, code, note))
        previous_end = match.end()
    return found


def folder_of(blocks: list[Block]) -> str:
    for block in blocks:
        if block.note.startswith("folder "):
            return block.note.split(None, 1)[1]
    return "examples"


# Runs in the page's folder: each block's standard output (file descriptor 1,
# the native readers' included) goes to a file of its own.
DRIVER = r"""
import ctypes, json, os, subprocess, sys
blocks = json.load(open(sys.argv[1], encoding="utf-8"))
outputs = sys.argv[2]
libc = ctypes.CDLL(None)
namespace = {"__name__": "__main__"}
for number, (where, language, code) in enumerate(blocks):
    print(f"--- {where}", file=sys.stderr, flush=True)
    with open(os.path.join(outputs, f"{number}.txt"), "wb") as output:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(output.fileno(), 1)
        try:
            if language == "python":
                exec(compile(code, where, "exec"), namespace)
            else:
                subprocess.run(["bash", "-euo", "pipefail", "-c", code], check=True)
        finally:
            sys.stdout.flush()
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
"""


def run_blocks(blocks: list[Block], folder: Path, scratch: Path, timeout: float = 900) -> list[str]:
    """Runs the blocks in order in ``folder``; returns each one's standard output."""
    plan = scratch / "blocks.json"
    plan.write_text(
        json.dumps([[f"{b.page}:{b.line}", b.language, b.code] for b in blocks]), encoding="utf-8"
    )
    environment = dict(
        os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    )
    environment.pop("COLUMNS", None)
    result = subprocess.run(
        [sys.executable, "-c", DRIVER, str(plan), str(scratch)],
        cwd=folder,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    return [(scratch / f"{n}.txt").read_text(encoding="utf-8") for n in range(len(blocks))]
