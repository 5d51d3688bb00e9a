"""Groups of files as the user means them: patients known by their whole path below
the inputs' common parent, however the inputs are named, or found by a pattern."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import patients_layout, write_slice
from quorin_dataset import DatasetError, build_coco

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))
PATIENTS = [f"PAT{number:03}" for number in range(1, 6)]


def load(path):
    return json.loads(path.read_text(encoding="utf-8"))


def split_images(output, names=("train", "val")):
    return {name: load(output.with_name(f"coco_{name}.json"))["images"] for name in names}


def patient_of(image):
    return next(part for part in image["annotation_file"].split("/") if part.startswith("PAT"))


@pytest.fixture
def scans(tmp_path):
    # 5 patients with the same two study names, of 2 or 3 series: 46 files.
    return patients_layout(tmp_path / "scans")


NAMINGS = {
    "the folder": lambda scans: [scans],
    "the patient folders": lambda scans: sorted(scans.glob("PAT*")),
    "the patient folders, reversed": lambda scans: sorted(scans.glob("PAT*"))[::-1],
    "the study folders": lambda scans: sorted(scans.glob("PAT*/study_*")),
    "every file": lambda scans: sorted(scans.rglob("*.xml")),
}


@pytest.mark.parametrize("naming", NAMINGS)
def test_every_way_of_naming_the_inputs_gives_the_same_patient_groups(scans, tmp_path, naming):
    output = tmp_path / "out" / "coco.json"
    report = build_coco(
        NAMINGS[naming](scans), output, split="train=0.8,val=0.2", image_root=scans, progress=False
    )
    assert report.grouping.root == str(scans)
    assert list(report.grouping.groups) == PATIENTS
    images = split_images(output)
    # Each image names its group, and no patient is in two splits.
    for name, entries in images.items():
        assert {image["group"] for image in entries} == set(report.splits[name].groups)
        assert all(image["group"] == patient_of(image) for image in entries)
    train, val = ({patient_of(image) for image in images[name]} for name in ("train", "val"))
    assert train.isdisjoint(val) and train | val == set(PATIENTS)
    assert (report.splits["train"].groups, report.splits["val"].groups) == (
        ["PAT001", "PAT003", "PAT004", "PAT005"],
        ["PAT002"],
    )
    assert report.notes == []


def test_two_folders_of_one_name_are_two_groups(scans, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(
        scans, output, split="a=0.5,b=0.5", group_depth=2, image_root=scans, progress=False
    )
    # PAT001/study_20250114 and PAT002/study_20250114 are two studies, not one.
    assert len(report.grouping.groups) == 10
    assert "PAT001/study_20250114" in report.grouping.groups


@pytest.mark.parametrize(
    ("split", "empty"),
    [
        ("train=0.8,val=0.1,test=0.1", "'test'"),
        ("a=0.25,b=0.25,c=0.25,d=0.25", "'c', 'd'"),
    ],
)
def test_a_split_that_would_receive_no_group_is_refused_and_nothing_written(
    scans, tmp_path, split, empty
):
    output = tmp_path / "out" / "coco.json"
    # One patient's two studies: two groups.
    with pytest.raises(ValueError, match=f"the splits? {empty} would receive no group") as raised:
        build_coco(scans / "PAT001", output, split=split, progress=False)
    assert "2 groups by the first folder below" in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_the_command_refuses_an_empty_split_naming_it(scans, tmp_path):
    result = subprocess.run(
        [COMMAND, scans / "PAT001", "-o", tmp_path / "coco.json", "--split", "a=0.5,b=0.3,c=0.2"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.startswith("quorin-coco: the split 'c' would receive no group: ")
    assert result.stderr.rstrip().endswith("Nothing was written.")
    assert list(tmp_path.glob("coco*")) == []


def uneven_flat_layout(folder):
    """PAT00N_sS_sliceK.xml, all in one folder, patient N with 2 (N + 1) files."""
    for patient in range(1, 5):
        for series in range(1, 3):
            for number in range(patient + 1):
                write_slice(folder / f"PAT{patient:03}_s{series}_slice{number}.xml")
    return folder


@pytest.mark.parametrize("pattern", ["PAT[0-9]+", r"^(PAT\d+)_s", r"(?P<patient>PAT\d{3})"])
def test_a_flat_layout_splits_by_a_pattern(tmp_path, pattern):
    flat = uneven_flat_layout(tmp_path / "flat")
    output = tmp_path / "coco.json"
    report = build_coco(
        flat, output, split="train=0.5,val=0.5", group_pattern=pattern, progress=False
    )
    assert report.grouping.groups == {"PAT001": 4, "PAT002": 6, "PAT003": 8, "PAT004": 10}
    images = split_images(output)
    train, val = ({image["group"] for image in images[name]} for name in ("train", "val"))
    assert train.isdisjoint(val) and train | val == set(report.grouping.groups)
    for entries in images.values():
        assert all(
            image["file_name"].rsplit("/", 1)[-1].startswith(image["group"] + "_")
            for image in entries
        )


def test_a_file_that_the_pattern_does_not_match_is_bad_input(tmp_path):
    flat = uneven_flat_layout(tmp_path / "flat")
    stray = write_slice(flat / "notes.xml")
    output = tmp_path / "coco.json"
    with pytest.raises(DatasetError) as raised:
        build_coco(flat, output, split="a=0.5,b=0.5", group_pattern="PAT[0-9]+", progress=False)
    assert (raised.value.path, raised.value.reason) == (
        str(stray),
        "the group pattern 'PAT[0-9]+' does not match 'notes.xml'",
    )
    assert list(tmp_path.glob("*.json")) == []
    report = build_coco(
        flat, output, split="a=0.5,b=0.5", group_pattern="PAT[0-9]+", skip_bad=True, progress=False
    )
    assert [path for path, _ in report.skipped] == [str(stray)]
    assert report.images == 28


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"group_pattern": "PAT("}, "is not a regular expression"),
        # Only what an automaton can match: no pattern can stall the build.
        ({"group_pattern": r"(PAT)\d+\1"}, "matched in linear time .*: invalid escape sequence"),
        ({"group_pattern": r"PAT(?=\d)"}, "matched in linear time"),
        ({"group_pattern": "P" * 1001}, "longer than 1000 characters"),
        ({"group_pattern": "PAT", "group_depth": 2}, "not both"),
    ],
)
def test_bad_grouping_options_are_errors(scans, tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        build_coco(scans, tmp_path / "coco.json", split="a=0.5,b=0.5", progress=False, **options)


def test_a_split_far_from_its_fraction_is_warned_about(scans, tmp_path):
    output = tmp_path / "coco.json"
    first = build_coco(scans, output, split="a=0.5,b=0.5", progress=False)
    # Every file of split b's patients turns out bad: b is left with nothing.
    for patient in first.splits["b"].groups:
        for path in (scans / patient).rglob("*.xml"):
            path.write_text("<Annotation>")
    report = build_coco(scans, output, split="a=0.5,b=0.5", skip_bad=True, progress=False)
    assert (report.splits["a"].groups, report.splits["b"].groups) == (first.splits["a"].groups, [])
    # The largest patient's share of the files as they were assigned.
    largest, share = "PAT005", 10 / 46
    assert report.notes == [
        f"split 'a' holds 100.0% of the images, not 50.0%: whole groups cannot come closer "
        f"(the largest, {largest}, holds {share:.1%})",
        "split 'b' holds no image, not 50.0%: every file of its groups was left out",
    ]


def test_a_split_whose_files_were_all_left_out_is_warned_about_however_large_its_groups(
    tmp_path,
):
    # Two patients of two files each: a split emptied by bad files is no further
    # from its fraction than one whole group, and still holds nothing.
    flat = tmp_path / "flat"
    for patient in (1, 2):
        for number in (1, 2):
            write_slice(flat / f"PAT{patient:03}_slice{number}.xml", image_size=(0, 0))
    output = tmp_path / "coco.json"
    first = build_coco(flat, output, split="a=0.5,b=0.5", group_pattern="PAT[0-9]+", progress=False)
    (patient,) = first.splits["b"].groups
    for path in flat.glob(f"{patient}_*.xml"):
        path.write_text("<Annotation>")
    report = build_coco(
        flat, output, split="a=0.5,b=0.5", group_pattern="PAT[0-9]+", skip_bad=True, progress=False
    )
    assert (report.splits["b"].images, len(report.skipped)) == (0, 2)
    assert report.notes == [
        "split 'b' holds no image, not 50.0%: every file of its groups was left out"
    ]


def test_the_summary_says_how_the_files_were_grouped(scans, tmp_path):
    flat = uneven_flat_layout(tmp_path / "flat")
    result = subprocess.run(
        [COMMAND, "flat", "-o", "g/coco.json", "--split", "train=0.5,val=0.5"]
        + ["--group-pattern", "PAT[0-9]+"],
        capture_output=True,
        text=True,
        check=False,
        cwd=flat.parent,
    )
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[1] == (
        "Grouped into 4 groups by the pattern 'PAT[0-9]+' in their paths below flat "
        "(PAT001, PAT002, PAT003 and 1 more)."
    )
    assert lines[2].endswith("; 2 groups (PAT001, PAT004)")
    assert lines[3].endswith("; 2 groups (PAT002, PAT003)")
    assert os.path.isfile(flat.parent / "g" / "coco_train.json")


def test_a_pattern_that_backtracks_without_end_elsewhere_is_matched_at_once(tmp_path):
    # Nested repetition that fails at the end takes a backtracking matcher 2^n
    # steps on an n-letter name; it must be refused or matched, never hang.
    flat = tmp_path / "flat"
    for patient in (1, 2):
        write_slice(flat / f"PAT{patient:03}_{'a' * 60}.xml", image_size=(0, 0))
    result = subprocess.run(
        [COMMAND, flat, "-o", tmp_path / "coco.json", "--split", "a=0.5,b=0.5"]
        + ["--group-pattern", r"^(\w+)+\.png"],
        capture_output=True,
        text=True,
        check=False,
        timeout=120,
    )
    assert result.returncode == 1
    assert "the group pattern '^(\\\\w+)+\\\\.png' does not match 'PAT001_" in result.stderr
    assert list(tmp_path.glob("*.json")) == []


@pytest.mark.parametrize(
    ("pattern", "reason"),
    [
        (
            "(x?)PAT",
            "the group pattern '(x?)PAT' matches 'PAT001_slice1.xml' but gives an empty group",
        ),
        # The capture group takes no part in the match.
        (
            "(x)|PAT",
            "the group pattern '(x)|PAT' matches 'PAT001_slice1.xml' but gives an empty group",
        ),
        ("XYZ", "the group pattern 'XYZ' does not match 'PAT001_slice1.xml'"),
    ],
)
def test_a_pattern_that_gives_an_empty_group_is_told_apart_from_no_match(tmp_path, pattern, reason):
    write_slice(tmp_path / "flat" / "PAT001_slice1.xml", image_size=(0, 0))
    with pytest.raises(DatasetError) as raised:
        build_coco(
            tmp_path / "flat",
            tmp_path / "c.json",
            split="a=1",
            group_pattern=pattern,
            progress=False,
        )
    assert raised.value.reason == reason


def test_a_pattern_groups_paths_that_are_not_utf8_by_their_bytes(tmp_path):
    # A byte that is not UTF-8 is kept in the group's name; the match around it
    # still takes its own characters.
    root = os.fsencode(tmp_path / "scans")
    for name in (b"PAT\xff1", b"PAT2"):
        xml = os.path.join(root, name, b"st", b"s.xml")
        write_slice(Path(os.fsdecode(xml)), image_size=(0, 0))
    report = build_coco(
        os.fsdecode(root),
        tmp_path / "c.json",
        split="a=0.5,b=0.5",
        group_pattern="PAT[^/]*",
        skip_bad=True,
        progress=False,
    )
    assert list(report.grouping.groups) == ["PAT2"]
    assert [Path(path).parent.parent.name for path, _ in report.skipped] == [
        os.fsdecode(b"PAT\xff1")
    ]
