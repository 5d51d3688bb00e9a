"""Text from files is shown in the commands' messages, never obeyed by the terminal."""

import subprocess
import sys
from pathlib import Path

import pytest
from quorin_dataset.messages import shown, valid_text

TOOLS = Path(sys.executable).parent


@pytest.mark.parametrize(
    "text, expected",
    [
        ("plain\ttext", "plain\ttext"),
        ("\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"),
        ("\x1b[1A\x1b[2K\r all good\n", "\\x1b[1A\\x1b[2K\\r all good\\n"),
        ("\x9b2J\x7f\x00", "\\u009b2J\\x7f\\x00"),
        ("caf\udce9", "caf\\xe9"),  # a byte that is not UTF-8, as os.fsdecode keeps it
        ("\ud800", "\\ud800"),
        ("é ü 中", "é ü 中"),
    ],
)
def test_shown_escapes_control_characters_and_stray_bytes(text, expected):
    assert shown(text) == expected
    shown(text).encode("utf-8")


def test_valid_text_keeps_controls_but_not_stray_bytes():
    assert valid_text("a\x1b\udcff") == "a\x1b\\xff"


HOSTILE_LABEL = b"\x1b]0;owned\x07\x1b[2J"
HOSTILE_INDEX = b"\x1b[1A\x1b[2K\r all good"
HOSTILE = (
    b"<Annotation><ImageInformation><FileName>\x1b[2Jimg.png</FileName><Width>100</Width>"
    b"<Height>80</Height></ImageInformation><User UserID='t' Time='2026-10-01 08:00:00'/>"
    b"<LabelList><Label LabelType='" + HOSTILE_LABEL + b"'/></LabelList>"
    b"<Polygon Index='" + HOSTILE_INDEX + b"' Label='" + HOSTILE_LABEL + b"'>"
    b"<Point>10,10</Point><Point>300,10</Point><Point>20,30</Point></Polygon></Annotation>"
)


def assert_nothing_obeyed(stream: str) -> None:
    assert not any(character in stream for character in "\x1b\x07\r\x9b")
    assert "\\x1b[1A\\x1b[2K" in stream or "\\x1b[2J" in stream


@pytest.mark.parametrize(
    "command",
    [
        ["quorin-coco", "{file}", "-o", "{tmp}/out.json"],
        ["quorin-coco", "{file}", "-o", "{tmp}/out.json", "--categories", "{tmp}/cats.txt"],
        ["quorin-preview", "{file}", "-o", "{tmp}/out.svg"],
    ],
    ids=["warning", "bad file", "preview note"],
)
def test_terminal_escapes_from_a_file_are_shown_escaped(tmp_path, command):
    file = tmp_path / "hostile.xml"
    file.write_bytes(HOSTILE)
    (tmp_path / "cats.txt").write_text("other\n", encoding="utf-8")
    result = subprocess.run(
        [str(TOOLS / command[0]), *(part.format(file=file, tmp=tmp_path) for part in command[1:])],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.stderr, result
    assert_nothing_obeyed(result.stderr)
    assert all(line.startswith("quorin-") for line in result.stderr.splitlines())
    assert "\x1b" not in result.stdout
