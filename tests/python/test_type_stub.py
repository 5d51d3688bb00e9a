import re
import subprocess
import sys
from pathlib import Path

TYPING_DIR = Path(__file__).resolve().parent / "typing"


def run_mypy(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            "/dev/null",
            "--no-error-summary",
            "--hide-error-context",
            "--no-pretty",
            "--show-error-codes",
            *arguments,
        ],
        cwd=TYPING_DIR,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_usage_example_passes_the_type_checker():
    checked = run_mypy("usage_ok.py")
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


def test_typed_reader_usage_passes_the_type_checker():
    checked = run_mypy("reader_usage_ok.py")
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


def test_wrong_calls_are_refused_by_the_type_checker():
    checked = run_mypy("wrong_calls.py")
    assert checked.returncode == 1, checked.stdout + checked.stderr
    errors = {
        int(line): (code, message)
        for line, message, code in re.findall(
            r"^wrong_calls\.py:(\d+): error: (.*)  \[([a-z-]+)\]$", checked.stdout, re.MULTILINE
        )
    }
    assert errors == {
        4: ("call-arg", 'Unexpected keyword argument "arg0" for "parse_image_information"'),
        5: (
            "arg-type",
            'Argument 1 to "parse_rectangle_annotations" has incompatible type "int"; '
            'expected "str | bytes | bytearray | PathLike[str] | PathLike[bytes]"',
        ),
        6: (
            "arg-type",
            'Argument 1 to "parse_label_list" has incompatible type "None"; '
            'expected "str | bytes | bytearray | PathLike[str] | PathLike[bytes]"',
        ),
        7: ("call-arg", 'Too few arguments for "get_all_annotations"'),
        8: ("call-arg", 'Too few arguments for "generate_coco_json"'),
        9: (
            "arg-type",
            'Argument 1 to "calculate_bounding_box" has incompatible type "str"; '
            'expected "Sequence[SupportsFloat | SupportsIndex]"',
        ),
        10: (
            "assignment",
            'Incompatible types in assignment (expression has type "dict[str, str]", '
            'variable has type "list[str]")',
        ),
    }


def test_stub_matches_the_module():
    checked = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quorin_python_implementation"],
        cwd=TYPING_DIR,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
