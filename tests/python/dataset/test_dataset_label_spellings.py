"""Labels that differ only in case or blanks: the warning, --tidy-labels and the map
file's quoted labels that mend them by hand."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import write_slice
from quorin_dataset import build_coco

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))

# Spellings and their counts: outer blanks, case, and inner blanks.
SPELLINGS = {"nodule": 5, "Nodule": 2, "nodule ": 3, "ground glass": 3, "ground  glass": 1}


def triangle(index, label):
    x = 6 * index
    return (
        f'<Polygon Index="{index}" Label="{label}"><Point>{x},0</Point><Point>{x + 4},0</Point>'
        f"<Point>{x + 4},3</Point></Polygon>"
    )


@pytest.fixture
def scans(tmp_path):
    """One file per shape, so that each spelling's shapes come from several files."""
    number = 0
    for label, count in SPELLINGS.items():
        for _ in range(count):
            number += 1
            body = triangle(1, label)
            write_slice(tmp_path / "scans" / f"slice_{number:02}.xml", body=body, width=80)
    return tmp_path / "scans"


def categories(path):
    dataset = json.loads(path.read_text(encoding="utf-8"))
    names = {category["id"]: category["name"] for category in dataset["categories"]}
    counts = {}
    for annotation in dataset["annotations"]:
        name = names[annotation["category_id"]]
        counts[name] = counts.get(name, 0) + 1
    return counts


def test_spellings_that_differ_in_case_or_blanks_are_warned_about(scans, tmp_path):
    report = build_coco(scans, tmp_path / "coco.json", progress=False)
    assert report.notes == [
        'categories that differ only in case or blanks: "nodule" (5), "Nodule" (2), '
        '"nodule " (3) annotations; --tidy-labels (tidy_labels=True) merges them into the most '
        "frequent spelling",
        'categories that differ only in case or blanks: "ground glass" (3), "ground  glass" (1) '
        "annotations; --tidy-labels (tidy_labels=True) merges them into the most frequent "
        "spelling",
    ]
    # The label list's own entries (nodule, vessel) count with their shapes.
    assert categories(tmp_path / "coco.json") == SPELLINGS


def test_tidy_labels_merges_into_the_most_frequent_spelling(scans, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(scans, output, tidy_labels=True, progress=False)
    assert categories(output) == {"nodule": 10, "ground glass": 4}
    assert [merge.describe() for merge in report.merged_labels] == [
        '"Nodule" (2), "nodule " (3) into "nodule" (5)',
        '"ground  glass" (1) into "ground glass" (3)',
    ]
    assert report.notes == []
    assert report.per_category == {"nodule": 10, "vessel": 0, "ground glass": 4}


def test_tidy_labels_keeps_a_pinned_spelling_and_follows_the_map(scans, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(
        scans,
        output,
        categories=["Nodule", "GGO"],
        label_map={"ground glass": "GGO", "ground  glass": "ggo"},
        tidy_labels=True,
        progress=False,
    )
    assert categories(output) == {"Nodule": 10, "GGO": 4}
    assert [(merge.category, merge.spellings) for merge in report.merged_labels] == [
        ("Nodule", {"nodule": 5, "Nodule": 2, "nodule ": 3}),
        ("GGO", {"GGO": 3, "ggo": 1}),
    ]


def test_tidy_labels_keeps_spellings_that_are_each_pinned_apart_and_says_so(scans, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(
        scans,
        output,
        categories=["nodule", "Nodule", "ground glass"],
        tidy_labels=True,
        progress=False,
    )
    assert categories(output) == {"nodule": 10, "ground glass": 4}
    assert report.notes == [
        'categories that differ only in case or blanks: "nodule" (10), "Nodule" (0) '
        "annotations; each is among the categories given, so --tidy-labels kept them apart"
    ]


def test_a_map_file_mends_one_spelling_by_its_quoted_label(scans, tmp_path):
    mapping = tmp_path / "labels.map"
    mapping.write_text('"nodule " = nodule\nNodule = nodule\n"ground  glass" = ground glass\n')
    result = subprocess.run(
        [COMMAND, scans, "-o", tmp_path / "coco.json", "--map", mapping],
        capture_output=True,
        text=True,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert categories(tmp_path / "coco.json") == {"nodule": 10, "ground glass": 4}


def test_the_command_warns_and_reports_each_merge(scans, tmp_path):
    run = [COMMAND, scans, "-o", tmp_path / "coco.json"]
    warned = subprocess.run(run, capture_output=True, text=True, check=False)
    assert warned.returncode == 0
    assert warned.stderr.splitlines()[0] == (
        'quorin-coco: warning: categories that differ only in case or blanks: "nodule" (5), '
        '"Nodule" (2), "nodule " (3) annotations; --tidy-labels (tidy_labels=True) merges them '
        "into the most frequent spelling"
    )
    tidied = subprocess.run([*run, "--tidy-labels"], capture_output=True, text=True, check=False)
    assert (tidied.returncode, tidied.stderr) == (0, "")
    assert tidied.stdout.splitlines()[2:4] == [
        'Merged labels "Nodule" (2), "nodule " (3) into "nodule" (5).',
        'Merged labels "ground  glass" (1) into "ground glass" (3).',
    ]
