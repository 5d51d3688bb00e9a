"""Train/val/test splits by groups of files: the option text, groups, assignment and file names."""

import random
from collections import Counter
from pathlib import Path

import pytest
from quorin_dataset.splits import (
    assign_splits,
    common_parent,
    group_of,
    output_paths,
    parse_split_spec,
    path_below,
)

THREE = [("train", 0.8), ("val", 0.1), ("test", 0.1)]


@pytest.mark.parametrize(
    ("spec", "splits"),
    [
        ("train=0.8,val=0.1,test=0.1", THREE),
        (" train = 0.8 , val=0.1,test =0.1 ", THREE),
        ("all=1", [("all", 1.0)]),
        ("fold-1=0.5,fold_2.a=0.5", [("fold-1", 0.5), ("fold_2.a", 0.5)]),
        (
            "a=0.3333333333,b=0.3333333333,c=0.3333333334",
            [("a", 0.3333333333), ("b", 0.3333333333), ("c", 0.3333333334)],
        ),
    ],
)
def test_split_spec_gives_names_and_fractions_in_order(spec, splits):
    assert parse_split_spec(spec) == splits


@pytest.mark.parametrize(
    ("spec", "message"),
    [
        ("", "'' is not NAME=FRACTION"),
        ("train", "'train' is not NAME=FRACTION"),
        ("train=1,", "'' is not NAME=FRACTION"),
        ("=0.5,val=0.5", "split name '' must be"),
        ("../up=0.5,val=0.5", "split name '../up' must be"),
        ("a/b=1", "split name 'a/b' must be"),
        (".hidden=1", "split name '.hidden' must be"),
        ("a b=1", "split name 'a b' must be"),
        ("x" * 65 + "=1", "must be 1 to 64"),
        ("train=0.5,train=0.5", "split 'train' is given twice"),
        ("train=0.5,Train=0.5", "split 'Train' is given twice"),
        ("train=abc", "'abc' is not a number"),
        ("train=", "'' is not a number"),
        ("train=1.5,val=-0.5", "the fraction 1.5 must be above 0 and at most 1"),
        ("train=1,val=0", "the fraction 0 must be above 0"),
        ("train=nan", "the fraction nan must be"),
        ("train=0.8,val=0.1", "add up to 0.9, not 1"),
        (",".join(f"s{i}=0.01" for i in range(65)), "at most 64 splits"),
    ],
)
def test_split_spec_refuses_bad_text(spec, message):
    with pytest.raises(ValueError) as raised:
        parse_split_spec(spec)
    assert message in str(raised.value)


@pytest.mark.parametrize(
    ("relative", "depth", "group"),
    [
        ("patient01/study1/slice_0.xml", 1, "patient01"),
        ("patient01/study1/slice_0.xml", 2, "patient01/study1"),
        ("patient01/study1/slice_0.xml", 3, "patient01/study1/slice_0.xml"),
        ("loose.xml", 1, "loose.xml"),
    ],
)
def test_group_is_the_first_folders_below_the_common_parent(tmp_path, relative, depth, group):
    assert group_of(tmp_path / "in" / relative, tmp_path / "in", depth) == group


@pytest.mark.parametrize(
    ("inputs", "is_folder", "parent"),
    [
        (["a/x.xml", "a/y.xml", "a/b/z.xml"], [False, False, False], "a"),
        (["a/b/x.xml", "a/c"], [False, True], "a"),
        (["a/b/x.xml", "a/b/"], [False, True], "a/b"),
        (["a/b/../x.xml", "a/b/y.xml"], [False, False], "a"),
        (["a/./b/x.xml", "a//b/y.xml"], [False, False], "a/b"),
        (["x.xml", "a/y.xml"], [False, False], "."),
        (["a/b/c/x.xml", "a/b/c/.."], [False, False], "a"),
        (["a/b/x.xml", "a/b/."], [False, False], "a"),
        (["a/b/x.xml", "a/c/y.xml"], None, "a"),
    ],
)
def test_common_parent_of_files_and_folders(tmp_path, monkeypatch, inputs, is_folder, parent):
    # A file's path that ends in "." or ".." counts as the path it comes to.
    monkeypatch.chdir(tmp_path)
    assert common_parent(inputs, is_folder) == str((tmp_path / parent).resolve())
    assert common_parent([tmp_path / path for path in inputs], is_folder) == str(
        (tmp_path / parent).resolve()
    )


@pytest.mark.parametrize(
    ("file", "depth", "error", "message"),
    [
        ("elsewhere/x.xml", 1, ValueError, "is not below the folder"),
        ("in", 1, ValueError, "is not below the folder"),
        ("in/p/x.xml", 0, ValueError, "group depth must be at least 1"),
        ("in/p/x.xml", 101, ValueError, "group depth must be at most 100"),
        ("in/p/x.xml", 1.0, TypeError, "must be a whole number"),
    ],
)
def test_group_refuses_files_outside_and_bad_depths(tmp_path, file, depth, error, message):
    with pytest.raises(error, match=message):
        group_of(tmp_path / file, tmp_path / "in", depth)


@pytest.mark.parametrize(
    ("file", "root", "below"),
    [
        ("/data/scans/P1/a.xml", "/data/scans", "P1/a.xml"),
        ("/data/scans/P1/a.xml", "/data/scans/", "P1/a.xml"),
        ("/data/scans/./P1//a.xml", "/data/./scans", "P1/a.xml"),
        ("/data/scans/../flat/a.xml", "/data", "flat/a.xml"),
        ("/data/a.xml", "/", "data/a.xml"),
        # POSIX keeps a leading "//" apart: it is below "/" all the same.
        ("//host/share/a.xml", "/", "host/share/a.xml"),
        ("//host/share/a.xml", "//host", "share/a.xml"),
        # A sibling whose name starts with the folder's is not below it.
        ("/data/scans-old/a.xml", "/data/scans", None),
        ("/data/scans", "/data/scans", None),
        ("/data/a.xml", "/data/scans", None),
    ],
)
def test_a_path_below_a_folder_is_its_folders_below_it(file, root, below):
    if below is None:
        with pytest.raises(ValueError, match="is not below the folder"):
            path_below(file, root)
    else:
        assert path_below(file, root) == below


def clinical_layout(patients):
    """patientNN/studyN/slice_K.xml paths with a few studies and slices per patient."""
    chooser = random.Random(7)
    files = []
    for patient in range(patients):
        for study in range(chooser.randint(1, 3)):
            for index in range(chooser.randint(1, 12)):
                files.append(f"patient{patient:02d}/study{study}/slice_{index}.xml")
    return files


def test_patients_stay_together_and_every_split_gets_some(tmp_path):
    files = clinical_layout(30)
    groups = {file: group_of(tmp_path / file, tmp_path, 1) for file in files}
    assignment = assign_splits(Counter(groups.values()), THREE, seed=0)
    split_of_file = {file: assignment[groups[file]] for file in files}
    for patient in {file.split("/")[0] for file in files}:
        assert (
            len({split for file, split in split_of_file.items() if file.startswith(patient + "/")})
            == 1
        )
    assert set(split_of_file.values()) == {"train", "val", "test"}


def test_documented_rule_largest_group_first_to_the_split_furthest_below():
    sizes = {"a": 50, "b": 30, "c": 20, "d": 5, "e": 5}
    splits = [("train", 0.6), ("val", 0.2), ("test", 0.2)]
    # Targets 66, 22, 22: a to train (then 16 below), b to val (22 below, the
    # earlier of two), c to test (22 below), d and e to train (16, then 11 below).
    assert assign_splits(sizes, splits, seed=0) == {
        "a": "train",
        "b": "val",
        "c": "test",
        "d": "train",
        "e": "train",
    }


def test_assignment_does_not_depend_on_the_order_of_the_groups():
    sizes = {f"patient{i:03d}": 1 + i % 4 for i in range(200)}
    expected = assign_splits(sizes, THREE, seed=3)
    shuffler = random.Random(1)
    for _ in range(5):
        names = list(sizes)
        shuffler.shuffle(names)
        assert assign_splits({name: sizes[name] for name in names}, THREE, seed=3) == expected


def test_the_seed_chooses_among_groups_of_equal_size():
    sizes = {f"patient{i:03d}": 10 for i in range(50)}
    by_seed = [assign_splits(sizes, THREE, seed=seed) for seed in range(3)]
    assert by_seed[0] == assign_splits(dict(reversed(sizes.items())), THREE, seed=0)
    assert by_seed[0] != by_seed[1] != by_seed[2]
    for assignment in by_seed:
        assert Counter(assignment.values()) == {"train": 40, "val": 5, "test": 5}


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_shares_are_close_to_the_fractions_on_skewed_sizes(seed):
    chooser = random.Random(seed)
    sizes = {f"g{i}": max(1, int(chooser.lognormvariate(2.0, 1.2))) for i in range(300)}
    total = sum(sizes.values())
    largest = max(sizes.values())
    assignment = assign_splits(sizes, THREE, seed=seed)
    for name, fraction in THREE:
        images = sum(size for group, size in sizes.items() if assignment[group] == name)
        assert abs(images - fraction * total) <= largest
        assert abs(images / total - fraction) < 0.005


@pytest.mark.parametrize(
    ("sizes", "counts"),
    [
        # Train would take all three by size; the small splits still get one each.
        ({"a": 10, "b": 10, "c": 10}, {"train": 1, "val": 1, "test": 1}),
        ({"big": 1000, "small1": 1, "small2": 1}, {"train": 1, "val": 1, "test": 1}),
        # Fewer groups than splits: the ones furthest below their targets get them.
        ({"a": 10, "b": 10}, {"train": 1, "val": 1}),
        ({}, {}),
    ],
)
def test_every_split_gets_a_group_when_there_are_enough(sizes, counts):
    assert Counter(assign_splits(sizes, THREE, seed=0).values()) == counts


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (({"a": 1}, THREE, "0"), TypeError, "the seed must be a whole number"),
        (({"a": 1}, [], 0), ValueError, "no split is given"),
        (({"a": -1}, THREE, 0), ValueError, "group 'a': the size -1"),
    ],
)
def test_assignment_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        assign_splits(*arguments)


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        ("data/coco.json", {"train": "data/coco_train.json", "val": "data/coco_val.json"}),
        ("coco", {"train": "coco_train", "val": "coco_val"}),
        ("out/set.v2.json", {"train": "out/set.v2_train.json", "val": "out/set.v2_val.json"}),
    ],
)
def test_split_files_lie_beside_the_output(output, expected):
    assert output_paths(output, ["train", "val"]) == {
        name: Path(path) for name, path in expected.items()
    }


def test_split_files_refuse_names_that_would_leave_the_folder():
    with pytest.raises(ValueError, match="split name '../x'"):
        output_paths("data/coco.json", ["../x"])
