"""MkDocs hooks: the command-line reference is the commands' own help, and the
benchmark diary is a page of the site.

A page that holds ``<!-- cli-reference: COMMAND -->`` gets, in its place, the
help that ``COMMAND --help`` prints: the commands are those of
``[project.scripts]`` in pyproject.toml, and the module that each one runs
(``quorin_commands.COMMANDS``) gives its argument parser, so the page cannot
drift from the command.
"""

import importlib
import os
import re
import tomllib
from pathlib import Path

from mkdocs.structure.files import File

REPO = Path(__file__).resolve().parents[1]
MARKER = re.compile(r"<!-- cli-reference: (?P<command>[\w-]+) -->")


def commands() -> dict[str, str]:
    with open(REPO / "pyproject.toml", "rb") as stream:
        return tomllib.load(stream)["project"]["scripts"]


def command_help(command: str) -> str:
    from quorin_commands import COMMANDS

    if command not in commands() or command not in COMMANDS:
        raise ValueError(f"no command {command!r} in pyproject.toml's [project.scripts]")
    module = importlib.import_module(COMMANDS[command])
    os.environ["COLUMNS"] = "100"  # the width argparse wraps to
    return module.make_parser().format_help()


def on_page_markdown(markdown, page, config, files):
    return MARKER.sub(lambda match: f"```text\n{command_help(match['command'])}```", markdown)


def on_files(files, config):
    results = (REPO / "benchmarks" / "RESULTS.md").read_text(encoding="utf-8")
    files.append(File.generated(config, "results.md", content=results))
    return files
