"""quorin-coco: exit statuses, summary, messages and the progress bar."""

import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))


def run(*args, cwd=None):
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, cwd=cwd)


def test_builds_the_examples_and_prints_a_summary(examples, tmp_path):
    output = tmp_path / "examples.json"
    result = run(examples, "-o", output)
    assert result.returncode == 0
    assert result.stdout == (
        f"Wrote {output}: 3 images, 8 annotations, 6 categories from 3 files.\n"
        "Annotations per category: 2 nodule, 1 vessel, 2 heart, 1 effusion, 1 joint space, "
        "1 osteophyte.\n"
        "Left out (no COCO segmentation): 1 PointObject, 1 Ruler, 1 Text.\n"
    )
    assert result.stderr == ""
    assert len(json.loads(output.read_text())["annotations"]) == 8


def test_module_entry_point_is_the_same_command(examples, tmp_path):
    output = tmp_path / "examples.json"
    result = subprocess.run(
        [sys.executable, "-m", "quorin_dataset", "--quiet", examples, "-o", output],
        capture_output=True,
        text=True,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert output.exists()


def test_skipped_files_give_status_two_and_are_listed(data, tmp_path):
    output = tmp_path / "out.json"
    result = run("--skip-bad", data / "tree", data / "bad" / "no_user.xml", "-o", output)
    assert result.returncode == 2
    assert (
        result.stderr
        == f"quorin-coco: skipped {data / 'bad' / 'no_user.xml'}: has no User section\n"
    )
    assert result.stdout == (
        f"Wrote {output}: 3 images, 3 annotations, 2 categories from 4 files.\n"
        "Annotations per category: 2 stone, 1 cyst.\n"
        "Skipped 1 bad file.\n"
    )


def test_skipped_files_are_listed_even_when_quiet(data, tmp_path):
    result = run("--skip-bad", "--quiet", data / "bad", "-o", tmp_path / "out.json")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.count("quorin-coco: skipped ") == 2


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["{bad}/polygon_of_two_points.xml"],
            'quorin-coco: {bad}/polygon_of_two_points.xml: Polygon Index="5": fewer than three points\n'
            "quorin-coco: nothing was written\n",
        ),
        (
            ["{bad}/absent.xml"],
            "quorin-coco: {bad}/absent.xml: no such file or folder\nquorin-coco: nothing was written\n",
        ),
        (
            ["--categories", "{bad}/absent.txt", "{bad}"],
            "quorin-coco: [Errno 2] No such file or directory: '{bad}/absent.txt'\n",
        ),
    ],
)
def test_failures_give_status_one_and_write_nothing(data, tmp_path, args, message):
    bad = data / "bad"
    output = tmp_path / "out.json"
    result = run(*[arg.format(bad=bad) for arg in args], "-o", output)
    assert result.returncode == 1
    assert result.stderr == message.format(bad=bad)
    assert result.stdout == ""
    assert not output.exists()


@pytest.mark.parametrize(
    "args, error",
    [
        ([], "the following arguments are required: -o/--output"),
        (["--workers", "0", "-o", "out.json"], "argument --workers: must be at least 1"),
        (["--workers", "two", "-o", "out.json"], "argument --workers: 'two' is not a whole number"),
        (["--indent", "-2", "-o", "out.json"], "argument --indent: must be at least 0"),
        (["--workers", "1025", "-o", "out.json"], "argument --workers: must be at most 1024"),
        (
            ["--workers", "99999999999", "-o", "out.json"],
            "argument --workers: must be at most 1024",
        ),
        (["--indent", "17", "-o", "out.json"], "argument --indent: must be at most 16"),
        (["--indent", "1000000000", "-o", "out.json"], "argument --indent: must be at most 16"),
        (
            ["--format", "coco,voc", "-o", "out.json"],
            "argument --format: there is no output format 'voc' (formats: coco, yolo, masks)",
        ),
        (
            ["--format", "yolo,yolo", "-o", "out.json"],
            "argument --format: the output format 'yolo' is named twice",
        ),
        (["--format", "yolo"], "the following arguments are required: -o/--output"),
        (
            ["--format", "yolo", "--dataset-dir", "d", "--report", "r.html"],
            "--report shows the coco format's data set: add coco to --format",
        ),
        (
            ["--link", "move", "-o", "out.json"],
            "argument --link: invalid choice: 'move' (choose from 'symlink', 'hardlink', 'copy')",
        ),
        (
            ["--memory-budget", "0", "-o", "out.json"],
            "argument --memory-budget: memory budget must be at least 1",
        ),
        (
            ["--memory-budget", "lots", "-o", "out.json"],
            "argument --memory-budget: memory budget 'lots' is not a size such as 512M or 2G",
        ),
        (
            ["--memory-budget", "9" * 400, "-o", "out.json"],
            "argument --memory-budget: memory budget has more than 64 digits",
        ),
    ],
)
def test_usage_errors_give_status_one(examples, tmp_path, args, error):
    result = run(examples, *args, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("usage: quorin-coco")
    assert result.stderr.endswith(f"\nquorin-coco: error: {error}\n")
    assert list(tmp_path.iterdir()) == []


def device(path):
    return Path("/dev/zero")


def fifo(path):
    os.mkfifo(path)
    return path


def latin1(path):
    path.write_bytes(b"st\xe9ne\n")
    return path


def oversized(path):
    with path.open("wb") as stream:
        stream.truncate((16 << 20) + 1)
    return path


@pytest.mark.parametrize(
    "make, message",
    [
        (device, "{path}: the categories file is not a regular file"),
        (fifo, "{path}: the categories file is not a regular file"),
        (
            latin1,
            "{path}: the categories file is not UTF-8 text (invalid continuation byte at byte 2)",
        ),
        (oversized, "{path}: the categories file is larger than 16 MiB"),
    ],
)
def test_unusable_category_files_are_refused_before_any_reading(examples, tmp_path, make, message):
    path = make(tmp_path / "categories.txt")
    result = run("--categories", path, examples, "-o", tmp_path / "out.json")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"quorin-coco: {message.format(path=path)}\n"
    assert not (tmp_path / "out.json").exists()


def test_a_byte_order_mark_is_not_part_of_the_first_category(data, tmp_path):
    categories = tmp_path / "categories.txt"
    categories.write_bytes(b"\xef\xbb\xbfstone\ncyst\ngravel\n")
    output = tmp_path / "out.json"
    assert run("--quiet", "--categories", categories, data / "tree", "-o", output).returncode == 0
    assert [c["name"] for c in json.loads(output.read_text())["categories"]] == [
        "stone",
        "cyst",
        "gravel",
    ]


def test_help_explains_every_option():
    result = run("--help")
    assert result.returncode == 0
    for option in ("--output", "--workers", "--categories", "--skip-bad", "--indent", "--quiet"):
        assert option in result.stdout
    assert (
        "Exit status: 0 when every file went in, 2 when --skip-bad left files out" in result.stdout
    )


def test_pinned_categories_and_indent(data, tmp_path):
    output = tmp_path / "out.json"
    result = run(
        "--quiet",
        "--indent",
        "4",
        "--categories",
        data / "categories.txt",
        data / "tree",
        "-o",
        output,
    )
    assert result.returncode == 0
    text = output.read_text(encoding="utf-8")
    assert text == json.dumps(json.loads(text), indent=4, ensure_ascii=False)
    assert [c["name"] for c in json.loads(text)["categories"]] == ["stone", "cyst", "gravel"]


def run_on_terminal(*args):
    """Runs the command with standard error on a pseudo-terminal; returns what it drew."""
    leader, follower = pty.openpty()
    try:
        result = subprocess.run(
            [COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=follower, text=True
        )
    finally:
        os.close(follower)
    drawn = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        drawn += chunk
    os.close(leader)
    return result, drawn.decode()


def test_progress_bar_on_a_terminal(examples, tmp_path):
    result, drawn = run_on_terminal(examples, "-o", tmp_path / "out.json")
    assert result.returncode == 0
    last = drawn.rstrip("\r\n").split("\r")[-1]
    assert last.startswith("[" + "#" * 30 + "] 3/3 files ")
    assert "files/s" in last and "0:00:00 left" in last
    assert result.stdout.startswith("Wrote ")


def test_quiet_draws_no_progress_bar_on_a_terminal(examples, tmp_path):
    result, drawn = run_on_terminal("--quiet", examples, "-o", tmp_path / "out.json")
    assert (result.returncode, result.stdout, drawn) == (0, "", "")


def test_one_command_writes_every_format_and_names_each_output(examples, tmp_path):
    output = tmp_path / "coco.json"
    result = run(examples, "-o", output, "--format", "coco,yolo,masks", "--instance-masks")
    assert result.returncode == 0, result.stderr
    first = result.stdout.splitlines()[0]
    written = [
        str(output),
        *(str(tmp_path / name) for name in ("images", "labels", "data.yaml", "masks", "instances")),
    ]
    assert (
        first == f"Wrote {', '.join(written)}: 3 images, 8 annotations, 6 categories from 3 files."
    )
    assert len(list((tmp_path / "labels" / "train").iterdir())) == 3
    assert len(list((tmp_path / "masks" / "train").iterdir())) == 3


def test_tree_formats_alone_need_only_the_dataset_folder(examples, tmp_path):
    result = run(examples, "--format", "yolo", "--dataset-dir", tmp_path / "set", "--quiet")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sorted(path.name for path in (tmp_path / "set").iterdir()) == [
        "data.yaml",
        "images",
        "labels",
    ]


# A budget too small for any file reads them one by one: the same data set.
@pytest.mark.parametrize("budget", ["1", "512K", "1.5M", "2 GiB", "3gb"])
def test_a_memory_budget_bounds_the_reading_and_not_the_data_set(examples, tmp_path, budget):
    plain, bounded = tmp_path / "plain.json", tmp_path / "bounded.json"
    assert run(examples, "-o", plain, "--quiet", "--workers", "2").returncode == 0
    result = run(examples, "-o", bounded, "--quiet", "--workers", "2", "--memory-budget", budget)
    assert (result.returncode, result.stderr) == (0, "")
    built = [json.loads(path.read_text()) for path in (plain, bounded)]
    for data_set in built:
        del data_set["info"]  # the date
    assert built[0] == built[1]
