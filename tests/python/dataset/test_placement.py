"""Each file's whole placement, decided from the paths before any file is read:
its image folder and prefix, annotation file, folder in the output trees, group
and split; and the build applying it, unchanged, to the image that each file names."""

import json
from pathlib import Path

import pytest
from dataset_support import write_slice
from quorin_dataset import DatasetError, build_coco
from quorin_dataset.placement import FilePlacement, list_inputs, place_files
from quorin_dataset.splits import common_parent, compile_group_pattern

FILES = (
    "scans/P1/s1/a.xml",
    "scans/P1/s2/b.xml",
    "scans/P2/s1/c.xml",
    "scans/P2/s1/d.xml",
    "scans/P3/e.xml",
    "flat/P4_s1.xml",
    "flat/P4_s2.xml",
    "flat/P5_s1.xml",
)
HALVES = [("train", 0.5), ("val", 0.5)]


@pytest.fixture
def tree(tmp_path):
    for name in FILES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("<Annotation/>", encoding="utf-8")
    return tmp_path


def placed(tree, inputs, image_root="", images=None, **options):
    given = [str(tree / name) for name in inputs]
    return place_files(
        list_inputs(given),
        image_root=str(tree / image_root),
        images=None if images is None else str(tree / images),
        input_root=common_parent(given),
        **options,
    )


# (case, inputs, options, per file: image folder below the test's folder,
# image prefix, annotation file, tree prefix, and with splits group and split)
CASES = [
    (
        "images beside the files, a folder as input",
        ["scans/P2", "scans/P3"],
        {},
        [
            ("scans/P2/s1", "scans/P2/s1", "scans/P2/s1/c.xml", "s1"),
            ("scans/P2/s1", "scans/P2/s1", "scans/P2/s1/d.xml", "s1"),
            ("scans/P3", "scans/P3", "scans/P3/e.xml", ""),
        ],
    ),
    (
        "an images folder: the files' folders below their input folder, below it",
        ["scans"],
        {"images": "images"},
        [
            ("images/P1/s1", "images/P1/s1", "scans/P1/s1/a.xml", "P1/s1"),
            ("images/P1/s2", "images/P1/s2", "scans/P1/s2/b.xml", "P1/s2"),
            ("images/P2/s1", "images/P2/s1", "scans/P2/s1/c.xml", "P2/s1"),
            ("images/P2/s1", "images/P2/s1", "scans/P2/s1/d.xml", "P2/s1"),
            ("images/P3", "images/P3", "scans/P3/e.xml", "P3"),
        ],
    ),
    (
        "files named as input: each is in its input folder",
        ["scans/P1/s2/b.xml", "flat/P4_s1.xml"],
        {"images": "images"},
        [
            ("images", "images", "scans/P1/s2/b.xml", ""),
            ("images", "images", "flat/P4_s1.xml", ""),
        ],
    ),
    (
        "an image root beside the inputs: the names climb out of it",
        ["flat/P4_s1.xml", "scans/P3"],
        {"image_root": "out"},
        [
            ("flat", "../flat", "../flat/P4_s1.xml", ""),
            ("scans/P3", "../scans/P3", "../scans/P3/e.xml", ""),
        ],
    ),
    (
        "splits by the first folder below the inputs' parent",
        ["scans"],
        {"splits": HALVES},
        [
            ("scans/P1/s1", "scans/P1/s1", "scans/P1/s1/a.xml", "P1/s1", "P1", "val"),
            ("scans/P1/s2", "scans/P1/s2", "scans/P1/s2/b.xml", "P1/s2", "P1", "val"),
            ("scans/P2/s1", "scans/P2/s1", "scans/P2/s1/c.xml", "P2/s1", "P2", "train"),
            ("scans/P2/s1", "scans/P2/s1", "scans/P2/s1/d.xml", "P2/s1", "P2", "train"),
            ("scans/P3", "scans/P3", "scans/P3/e.xml", "P3", "P3", "train"),
        ],
    ),
    (
        "a group depth of 2: a file with fewer folders is a group by its path",
        ["scans/P1", "scans/P3"],
        {"splits": HALVES, "group_depth": 2, "seed": 1},
        [
            ("scans/P1/s1", "scans/P1/s1", "scans/P1/s1/a.xml", "s1", "P1/s1", "train"),
            ("scans/P1/s2", "scans/P1/s2", "scans/P1/s2/b.xml", "s2", "P1/s2", "train"),
            ("scans/P3", "scans/P3", "scans/P3/e.xml", "", "P3/e.xml", "val"),
        ],
    ),
    (
        "a group pattern's capture in the path",
        ["flat"],
        {"splits": HALVES, "group_pattern": r"P(\d+)_"},
        [
            ("flat", "flat", "flat/P4_s1.xml", "", "4", "train"),
            ("flat", "flat", "flat/P4_s2.xml", "", "4", "train"),
            ("flat", "flat", "flat/P5_s1.xml", "", "5", "val"),
        ],
    ),
]


@pytest.mark.parametrize(
    ("inputs", "options", "expected"),
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_each_file_is_placed_from_its_paths(tree, inputs, options, expected):
    if "group_pattern" in options:
        options = {**options, "group_pattern": compile_group_pattern(options["group_pattern"])}
    placements = placed(tree, inputs, **options)
    rows = [(*row, "", "")[:6] for row in expected]
    assert list(placements) == [FilePlacement(str(tree / row[0]), *row[1:]) for row in rows]
    assert not placements.ungrouped


def test_a_file_that_the_pattern_gives_no_group_is_refused_or_left_out(tree):
    (tree / "flat" / "notes.xml").write_text("<Annotation/>", encoding="utf-8")
    options = {"splits": HALVES, "group_pattern": compile_group_pattern(r"P(\d+)_")}
    with pytest.raises(DatasetError) as raised:
        placed(tree, ["flat"], **options)
    assert raised.value.path == str(tree / "flat" / "notes.xml")
    assert raised.value.reason == r"the group pattern 'P(\\d+)_' does not match 'notes.xml'"

    placements = placed(tree, ["flat"], skip_bad=True, **options)
    assert placements.ungrouped == [(raised.value.path, raised.value.reason)]
    assert [Path(path).name for path in placements.files] == [
        "P4_s1.xml",
        "P4_s2.xml",
        "P5_s1.xml",
    ]
    assert [placement.group for placement in placements] == ["4", "4", "5"]
    assert placements.grouping is not None
    assert placements.grouping.groups == {"4": 2, "5": 1}


def test_a_split_that_no_group_reaches_is_refused(tree):
    with pytest.raises(
        ValueError,
        match=r"the split 'test' would receive no group: the files "
        r"form 2 groups by the first folder below .*\(s1, s2\)",
    ):
        placed(tree, ["scans/P1"], splits=[("train", 0.4), ("val", 0.3), ("test", 0.3)])


def test_the_build_applies_each_placement_to_the_image_that_the_file_names(tmp_path):
    # A <FileName> with folders, Windows' or not, gives only its last component.
    for name, file_name in [
        ("scans/PAT001/s1/a.xml", r"D:\export\PAT001\a.png"),
        ("scans/PAT001/s2/b.xml", "b.png"),
        ("scans/PAT002/s1/c.xml", "elsewhere/c.png"),
    ]:
        write_slice(tmp_path / name, file_name=file_name, image_size=(0, 0))
    given = [str(tmp_path / "scans")]
    root = tmp_path / "out"
    report = build_coco(
        given,
        root / "coco.json",
        images=tmp_path / "images",
        split="train=0.5,val=0.5",
        formats="coco,yolo",
        progress=False,
    )
    assert report.files == 3
    placements = place_files(
        list_inputs(given),
        image_root=str(root),
        images=str(tmp_path / "images"),
        splits=HALVES,
        input_root=common_parent(given),
    )
    written = {}
    for split in ("train", "val"):
        coco = json.loads((root / f"coco_{split}.json").read_text(encoding="utf-8"))
        for image in coco["images"]:
            written[image["annotation_file"]] = (split, image["file_name"], image["group"])
    for placement, base in zip(placements, ["a.png", "b.png", "c.png"], strict=True):
        assert written[placement.annotation_file] == (
            placement.split,
            f"{placement.image_prefix}/{base}",
            placement.group,
        )
        label = Path(base).with_suffix(".txt")
        assert (root / "labels" / placement.split / placement.tree_prefix / label).is_file()
