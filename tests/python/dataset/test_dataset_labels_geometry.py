"""Label maps, unknown labels and the geometry checks of a build."""

import contextlib
import io
import json
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import write_slice
from pycocotools.coco import COCO
from quorin_dataset import DatasetError, build_coco

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))


def triangle(index, label, x=0):
    return (
        f'<Polygon Index="{index}" Label="{label}"><Point>{x},0</Point><Point>{x + 4},0</Point>'
        f"<Point>{x + 4},3</Point></Polygon>"
    )


def load(path):
    return json.loads(path.read_text(encoding="utf-8"))


@pytest.fixture
def three_labels(tmp_path):
    return write_slice(
        tmp_path / "scans" / "a.xml",
        body=triangle(1, "A") + triangle(2, "B", 10) + triangle(3, "C", 20),
    )


@pytest.mark.parametrize(
    "label_map",
    [
        {"A": "lesion", "B": "lesion", "C": None},
        "map.txt",  # a file of 'label = category' lines
    ],
)
def test_a_label_map_merges_and_drops_labels(three_labels, tmp_path, label_map):
    if label_map == "map.txt":
        label_map = tmp_path / "map.txt"
        label_map.write_text("# merged\nA = lesion\nB = lesion\nC =\n", encoding="utf-8")
    output = tmp_path / "coco.json"
    report = build_coco(three_labels, output, label_map=label_map, progress=False)
    dataset = load(output)
    # The file's label list comes first, then the categories its shapes are mapped to.
    assert [category["name"] for category in dataset["categories"]] == [
        "nodule",
        "vessel",
        "lesion",
    ]
    assert [(a["attributes"]["index"], a["category_id"]) for a in dataset["annotations"]] == [
        ("1", 3),
        ("2", 3),
    ]
    assert (report.per_category, report.dropped, report.annotations) == (
        {"nodule": 0, "vessel": 0, "lesion": 2},
        {"C": 1},
        2,
    )


def test_ignore_unknown_drops_shapes_outside_the_categories(three_labels, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(
        three_labels, output, categories=["C", "A", "unused"], ignore_unknown=True, progress=False
    )
    assert [a["category_id"] for a in load(output)["annotations"]] == [2, 1]
    assert (report.per_category, report.dropped) == ({"C": 1, "A": 1, "unused": 0}, {"B": 1})
    with pytest.raises(DatasetError, match='label "B" .mapped to "b". is not among the categories'):
        build_coco(
            three_labels, output, categories=["A", "C"], label_map={"B": "b"}, progress=False
        )
    with pytest.raises(ValueError, match="ignore_unknown needs categories"):
        build_coco(three_labels, output, ignore_unknown=True, progress=False)


def test_the_command_counts_dropped_shapes(three_labels, tmp_path):
    (tmp_path / "map.txt").write_text("C =\n", encoding="utf-8")
    (tmp_path / "categories.txt").write_text("A\n", encoding="utf-8")
    result = subprocess.run(
        [
            COMMAND,
            three_labels,
            "-o",
            tmp_path / "coco.json",
            "--map",
            tmp_path / "map.txt",
            "--categories",
            tmp_path / "categories.txt",
            "--ignore-unknown",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1:] == [
        "Annotations per category: 1 A.",
        "Dropped for their label: 1 B, 1 C.",
    ]


# In a 64 x 48 image: a box past the right edge, a bow tie whose signed area cancels, three
# points on one line.
GEOMETRY = (
    '<Rectangle Index="1" Label="A"><Point>50,40</Point><Point>70,40</Point><Point>70,50</Point>'
    "</Rectangle>"
    '<Polygon Index="2" Label="A"><Point>10,10</Point><Point>30,30</Point><Point>30,10</Point>'
    "<Point>10,30</Point></Polygon>"
    '<Polygon Index="3" Label="A"><Point>0,0</Point><Point>10,10</Point><Point>20,20</Point>'
    "</Polygon>"
)
WARNINGS = [
    'Rectangle Index="1": reaches more than one pixel outside the image',
    'Polygon Index="2": crosses itself; its area is the area its mask covers',
    'Polygon Index="3": has no area (its points lie on one line or coincide); left out',
]


# pycocotools' own use of numpy 2 warns on every decode.
@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
@pytest.mark.parametrize(
    "clip, box, area, outside",
    [
        (False, [50.0, 40.0, 20.0, 10.0], 200.0, WARNINGS[0]),
        (True, [50.0, 40.0, 14.0, 8.0], 112.0, WARNINGS[0] + "; clipped to it"),
    ],
)
def test_geometry_checks_warn_and_measure_the_mask(tmp_path, clip, box, area, outside):
    source = write_slice(tmp_path / "a.xml", body=GEOMETRY)
    output = tmp_path / "coco.json"
    report = build_coco(source, output, clip=clip, progress=False)
    assert report.warnings == [(str(source), message) for message in [outside, *WARNINGS[1:]]]
    rectangle, bow_tie = load(output)["annotations"]
    assert (rectangle["bbox"], rectangle["area"]) == (box, area)
    assert bow_tie["area"] == 200.0
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(str(output))
    assert coco.annToMask(coco.loadAnns([2])[0]).sum() == pytest.approx(200, rel=0.15)


def test_warnings_reach_standard_error_even_when_quiet(tmp_path):
    source = write_slice(tmp_path / "a.xml", body=GEOMETRY)
    for quiet in (["--quiet"], []):
        result = subprocess.run(
            [COMMAND, source, "-o", tmp_path / "coco.json", *quiet],
            capture_output=True,
            text=True,
            check=False,
        )
        assert result.returncode == 0
        assert result.stderr.splitlines() == [
            f"quorin-coco: warning: {source}: {message}" for message in WARNINGS
        ]
    assert "3 geometry warnings." in result.stdout.splitlines()


@pytest.mark.parametrize("label_map", [{"\ud800": "a"}, {"A": "\udc80"}])
def test_a_label_map_name_that_utf8_cannot_hold_is_a_value_error(three_labels, tmp_path, label_map):
    with pytest.raises(ValueError, match="holds a lone surrogate"):
        build_coco(three_labels, tmp_path / "c.json", label_map=label_map, progress=False)
    assert not (tmp_path / "c.json").exists()
