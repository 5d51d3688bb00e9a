"""Every Python and shell block of the README and the docs runs, on the bundled
examples, and prints what the page shows."""

import importlib.util
import shutil

import pytest
from dataset_support import clinical_layout, flat_layout, patients_layout, spellings_layout
from docs_blocks import REPO, RUNNABLE, blocks_of, folder_of, pages, run_blocks

PAGES = [page for page in pages() if any(b.language in RUNNABLE for b in blocks_of(page))]


def runs_here(block) -> bool:
    """A block runs unless it is skipped, or needs a module that is not installed."""
    if block.skipped or block.language not in RUNNABLE:
        return False
    if block.note.startswith("needs "):
        return all(importlib.util.find_spec(name) for name in block.note.split()[1:])
    return True


def prepare(folder_kind: str, root):
    """The folder a page's blocks run in: a copy of the examples, and where the
    page says so the layouts of the data set tests (``scans``, ``flat``, ``labels``)."""
    shutil.copytree(REPO / "examples", root / "examples")
    if folder_kind == "clinical":
        clinical_layout(root / "scans", patients=10, studies=2, slices=3)
    elif folder_kind == "patients":
        patients_layout(root / "scans")
        flat_layout(root / "flat")
        spellings_layout(root / "labels", {"nodule": 24, "Nodule": 3, "nodule ": 12, "vessel": 20})
    elif folder_kind != "examples":
        raise AssertionError(f"unknown folder {folder_kind!r}")
    return root


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(REPO)))
def test_every_block_runs_and_prints_what_the_page_shows(page, tmp_path):
    blocks = [block for block in blocks_of(page) if runs_here(block)]
    folder = prepare(folder_of(blocks_of(page)), tmp_path / "page")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    outputs = run_blocks(blocks, folder, scratch)
    for block, output in zip(blocks, outputs, strict=True):
        if block.shown is not None:
            assert output == block.shown, f"{block.page}:{block.line}"


def test_every_skipped_block_says_why():
    for page in pages():
        for block in blocks_of(page):
            if block.skipped:
                assert block.note.removeprefix("skip").strip(), f"{block.page}:{block.line}"


def test_every_installed_command_has_its_parser_and_a_reference_section():
    import tomllib

    from quorin_commands import COMMANDS

    with open(REPO / "pyproject.toml", "rb") as stream:
        scripts = tomllib.load(stream)["project"]["scripts"]
    assert set(scripts) == set(COMMANDS)
    reference = (REPO / "docs" / "cli.md").read_text(encoding="utf-8")
    for command, module in COMMANDS.items():
        assert f"<!-- cli-reference: {command} -->" in reference
        assert importlib.import_module(module).make_parser().prog == command
