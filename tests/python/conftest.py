import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
DATA_DIR = TESTS_DIR.parent / "data"


@pytest.fixture
def data_file():
    """Path of a fixture file in tests/data, as a str."""

    def path_of(name: str) -> str:
        path = DATA_DIR / name
        assert path.is_file(), path
        return str(path)

    return path_of


@pytest.fixture
def xml_file(tmp_path):
    """Writes an annotation file (text as UTF-8, or raw bytes) and returns its path."""
    counter = iter(range(1_000_000))

    def write(content: str | bytes, name: str | None = None) -> str:
        path = tmp_path / (name or f"annotation_{next(counter)}.xml")
        if isinstance(content, str):
            path.write_text(textwrap.dedent(content), encoding="utf-8")
        else:
            path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture
def run_python():
    """Runs Python code in a fresh interpreter and returns the finished process.

    The library writes to the C streams of the process, not to sys.stdout, so
    what it prints can only be seen from outside the process. The child starts
    in this folder, where nothing but the installed module can be imported.
    """

    def run(code: str, *args: str) -> subprocess.CompletedProcess[bytes]:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), *args],
            cwd=TESTS_DIR,
            capture_output=True,
            timeout=120,
        )

    return run


def _records_across_batches(polygon_description: bytes = b"p", circle_description: bytes = b"c"):
    """Some 80,000 elements of short records, in masks and not: get_all_annotations turns
    such a file's records into Python objects in several batches while it reads it. The
    eleventh polygon and the 5,000th circle take the descriptions given."""
    parts = [b"<Annotation><ImageInformation><FileName>a.png</FileName></ImageInformation>"]
    for i in range(6000):
        polygon = polygon_description if i == 10 else b"p"
        circle = circle_description if i == 4999 else b"c"
        parts.append(
            b'<Mask Index="%d"><Polygon Index="%d" Label="l%d" Description="%s">'
            b"<Center>%d,1</Center>%s</Polygon></Mask>"
            % (
                i,
                i,
                i % 5,
                polygon,
                i,
                b"".join(b"<Point>%d,%d</Point>" % (i, k) for k in range(6)),
            )
        )
        parts.append(
            b'<Circle Index="%d" Description="%s" Color="#%06d"><Center>1,1</Center>'
            b'<Point>%d,2</Point></Circle><Ruler Index="%d"/>' % (i, circle, i % 3, i, i)
        )
    parts.append(b"</Annotation>")
    return b"".join(parts)


@pytest.fixture
def records_across_batches():
    """The text of a file whose records get_all_annotations makes in several batches."""
    return _records_across_batches
