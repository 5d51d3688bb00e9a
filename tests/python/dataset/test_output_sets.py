"""A set of outputs is written as one: one build at a time, and never over a
file that another program put there meanwhile."""

import fcntl
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from quorin_dataset import build_coco
from quorin_dataset._output import output_set, replace_file
from quorin_dataset.report import write_report

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))
SPLIT = "train=0.6,val=0.2,test=0.2"

SLICE = """<Annotation>
  <ImageInformation><FileName>{name}.png</FileName><Width>100</Width><Height>80</Height>
  </ImageInformation>
  <User UserID="t" Time="2026-10-01 08:00:00"/>
  <LabelList><Label LabelType="cyst"/></LabelList>
  <Polygon Index="1" Label="cyst"><Point>10,10</Point><Point>30,10</Point><Point>20,30</Point>
  </Polygon>
</Annotation>
"""


def patients(tmp_path: Path, count: int, slices: int = 1) -> Path:
    folder = tmp_path / "scans"
    for patient in range(count):
        for slice_ in range(slices):
            path = folder / f"p{patient:03d}" / f"s{slice_}.xml"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(SLICE.format(name=f"p{patient:03d}_{slice_}"), encoding="utf-8")
    return folder


def split_build(folder: Path, output: Path, seed: int, *extra: str) -> subprocess.Popen:
    return subprocess.Popen(
        [COMMAND, folder, "-o", output, "--split", SPLIT, "--seed", str(seed), "--quiet", *extra],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def patients_per_split(output: Path) -> dict[str, list[str]]:
    found = {}
    for name in ("train", "val", "test"):
        with open(output.with_name(f"coco_{name}.json"), encoding="utf-8") as stream:
            images = json.load(stream)["images"]
        found[name] = [image["annotation_file"].split("/")[-2] for image in images]
    return found


def test_two_split_builds_at_once_leave_the_files_of_one(tmp_path):
    folder = patients(tmp_path, 200)
    output = tmp_path / "out" / "coco.json"
    output.parent.mkdir()
    every_patient = sorted(f"p{patient:03d}" for patient in range(200))
    for round_ in range(8):
        builds = [split_build(folder, output, seed) for seed in (round_, round_ + 100)]
        results = [(build.wait(timeout=120), build.stderr.read()) for build in builds]
        for build in builds:
            build.stdout.close()
            build.stderr.close()
        # One at a time: a build that meets another's lock writes nothing and says so.
        for status, stderr in results:
            assert status in (0, 1), stderr
            if status == 1:
                assert "another writer is writing it now" in stderr
                assert stderr.endswith("quorin-coco: nothing was written\n")
        assert 0 in [status for status, _ in results]
        found = patients_per_split(output)
        assert sorted(sum(found.values(), [])) == every_patient
        assert sorted(os.listdir(output.parent)) == [
            "coco_test.json",
            "coco_train.json",
            "coco_val.json",
        ]


@pytest.mark.parametrize("extra", [[], ["--report", "report.html"]])
def test_a_build_that_meets_a_held_lock_fails_at_once_and_writes_nothing(tmp_path, extra):
    folder = patients(tmp_path, 10)
    output = tmp_path / "coco.json"
    train = tmp_path / "coco_train.json"
    train.write_text("old", encoding="utf-8")
    with open(tmp_path / "coco_train.json.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        build = split_build(folder, output, 0, *extra)
        stdout, stderr = build.communicate(timeout=60)
    assert build.returncode == 1
    assert stderr == (
        f"quorin-coco: {train}: another writer is writing it now (it holds {train}.lock)\n"
        "quorin-coco: nothing was written\n"
    )
    assert train.read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "coco_train.json",
        "coco_train.json.lock",
        "scans",
    ]


def test_a_file_put_at_an_output_during_the_build_is_kept_and_the_build_fails(tmp_path):
    folder = patients(tmp_path, 40)
    output = tmp_path / "coco.json"
    output.write_text("old", encoding="utf-8")

    def another_program_writes(done: int, total: int) -> None:
        if output.read_text(encoding="utf-8") == "old":
            (tmp_path / "theirs").write_text("theirs", encoding="utf-8")
            os.replace(tmp_path / "theirs", output)

    with pytest.raises(RuntimeError, match="another program changed it while this one was"):
        build_coco([folder], output, workers=1, progress=another_program_writes)
    assert output.read_text(encoding="utf-8") == "theirs"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["coco.json", "scans"]


def test_the_report_page_is_written_under_the_lock_of_its_data_set(tmp_path):
    """Inside the set's block, the page takes no lock of its own; another
    thread's write of it waits for none and fails."""
    import threading

    page = tmp_path / "report.html"
    failures = []

    def other_writer() -> None:
        try:
            replace_file(page, b"other")
        except OSError as error:
            failures.append(error)

    with output_set(page):
        replace_file(page, b"ours")
        thread = threading.Thread(target=other_writer)
        thread.start()
        thread.join()
    assert page.read_bytes() == b"ours"
    assert [type(error) for error in failures] == [BlockingIOError]
    assert failures[0].filename == str(page)


def test_a_skipped_file_whose_name_is_not_utf8_gives_a_whole_page(tmp_path):
    folder = patients(tmp_path, 2)
    bad = os.path.join(os.fsencode(folder), b"bad\xff.xml")
    with open(bad, "wb") as stream:
        stream.write(b"<Annotation><unclosed></Annotation>")
    page = tmp_path / "report.html"
    page.write_text("old page", encoding="utf-8")
    report = build_coco([folder], tmp_path / "coco.json", skip_bad=True, progress=False)
    write_report(page, report)
    text = page.read_text(encoding="utf-8")
    assert text.rstrip().endswith("</html>")
    assert "bad\\\\xff.xml" in text  # \xff, as a JSON string holds it


def limited_file_size(limit: int):
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


WRITE_AT_FULL_DISK = """
import sys
from quorin_dataset import build_coco
from quorin_dataset.preview import write_preview
from quorin_dataset.report import write_report
kind, source, target = sys.argv[1:]
try:
    if kind == "report":
        write_report(target, build_coco([source], source + ".json", progress=False))
    else:
        write_preview(source, target)
except OSError as error:
    print(error)
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize(
    "kind, name", [("report", "report.html"), ("preview", "out.svg"), ("preview", "out.png")]
)
def test_a_full_disk_leaves_the_previous_file_whole(tmp_path, kind, name):
    folder = patients(tmp_path, 1)
    source = folder / "p000" / "s0.xml"
    if kind == "preview":
        from PIL import Image

        # A noisy image makes the preview larger than the limit.
        Image.frombytes("RGB", (100, 80), os.urandom(100 * 80 * 3)).save(
            source.with_name("p000_0.png")
        )
    target = tmp_path / name
    target.write_bytes(b"previous")
    # Beyond this size every write fails, as on a full disk (EFBIG in place of ENOSPC).
    result = subprocess.run(
        [sys.executable, "-c", WRITE_AT_FULL_DISK, kind, source, target],
        capture_output=True,
        text=True,
        preexec_fn=limited_file_size(16_384),
        timeout=120,
    )
    assert result.stderr == ""
    assert "cannot be written: File too large" in result.stdout
    assert target.read_bytes() == b"previous"
    assert not [p for p in tmp_path.iterdir() if ".tmp" in p.name]
