"""Split builds: one data set per split, groups kept whole, the outputs replaced together."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import clinical_layout, write_slice
from quorin_dataset import DatasetError, build_coco

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))
SPLIT = "train=0.6,val=0.2,test=0.2"


def load(path):
    return json.loads(path.read_text(encoding="utf-8"))


def split_sets(output):
    return {name: load(output.with_name(f"coco_{name}.json")) for name in ("train", "val", "test")}


def patient_of(image):
    return image["annotation_file"].split("/")[0]


@pytest.fixture
def scans(tmp_path):
    return clinical_layout(tmp_path / "scans", patients=10, studies=2, slices=2)


def test_each_patient_lies_in_one_split_and_ids_are_those_of_the_whole_set(scans, tmp_path):
    output = tmp_path / "coco.json"
    report = build_coco(scans, output, split=SPLIT, image_root=scans, progress=False)
    sets = split_sets(output)
    assert not output.exists()
    patients = {
        name: {patient_of(image) for image in data["images"]} for name, data in sets.items()
    }
    assert (
        sum(len(found) for found in patients.values()) == len(set().union(*patients.values())) == 10
    )
    # Whole patients of 4 images each: 24, 8 and 8 of the 40 images.
    assert [len(data["images"]) for data in sets.values()] == [24, 8, 8]
    image_ids = sorted(image["id"] for data in sets.values() for image in data["images"])
    annotation_ids = sorted(a["id"] for data in sets.values() for a in data["annotations"])
    assert image_ids == list(range(1, 41)) and annotation_ids == list(range(1, 81))
    assert len({json.dumps(data["categories"]) for data in sets.values()}) == 1
    for name, data in sets.items():
        own = {image["id"] for image in data["images"]}
        assert all(annotation["image_id"] in own for annotation in data["annotations"])
        split = report.splits[name]
        assert (split.output, split.images, split.annotations) == (
            str(output.with_name(f"coco_{name}.json")),
            len(data["images"]),
            len(data["annotations"]),
        )
        assert split.per_category == {"nodule": split.images, "vessel": split.images}
    assert list(report.splits) == ["train", "val", "test"]


def test_the_assignment_depends_on_the_seed_and_group_names_only(scans, tmp_path):
    texts = {}
    for workers in (1, 4):
        output = tmp_path / f"w{workers}" / "coco.json"
        output.parent.mkdir()
        build_coco(
            scans,
            output,
            split=SPLIT,
            workers=workers,
            image_root=scans,
            date_created="2026-12-01",
            progress=False,
        )
        texts[workers] = [
            output.with_name(f"coco_{name}.json").read_bytes() for name in ("train", "val", "test")
        ]
    assert texts[1] == texts[4]


def test_the_assignment_does_not_depend_on_the_order_of_the_inputs(tmp_path):
    sites = [
        clinical_layout(tmp_path / "site_a", patients=5),
        clinical_layout(tmp_path / "site_b", patients=5, first=6),
    ]
    assigned = []
    for order, inputs in (("forward", sites), ("reversed", sites[::-1])):
        output = tmp_path / order / "coco.json"
        output.parent.mkdir()
        # The sites are the first level below the inputs' common parent.
        build_coco(inputs, output, split=SPLIT, group_depth=2, seed=3, progress=False)
        assigned.append(
            {
                name: sorted(image["annotation_file"] for image in data["images"])
                for name, data in split_sets(output).items()
            }
        )
    assert assigned[0] == assigned[1]


def test_a_deeper_group_keeps_each_study_whole(scans, tmp_path):
    output = tmp_path / "coco.json"
    build_coco(
        scans, output, split="a=0.5,b=0.5", group_depth=2, seed=7, image_root=scans, progress=False
    )
    studies = {}
    for name in ("a", "b"):
        for image in load(output.with_name(f"coco_{name}.json"))["images"]:
            studies.setdefault(image["annotation_file"].rsplit("/", 1)[0], set()).add(name)
    assert len(studies) == 20 and all(len(splits) == 1 for splits in studies.values())


def test_a_failed_build_leaves_every_split_file_as_it_was(scans, tmp_path):
    output = tmp_path / "coco.json"
    for name in ("train", "val", "test"):
        output.with_name(f"coco_{name}.json").write_text(f"old {name}")
    (scans / "patient03" / "study1" / "slice_0.xml").write_text("<Annotation>")
    with pytest.raises(DatasetError, match=r"slice_0\.xml:1:12: Start-end tags mismatch$"):
        build_coco(scans, output, split=SPLIT, progress=False)
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        "coco_test.json",
        "coco_train.json",
        "coco_val.json",
        "scans",
    ]
    assert [output.with_name(f"coco_{name}.json").read_text() for name in ("train", "val")] == [
        "old train",
        "old val",
    ]


def link_val_to_train(folder):
    (folder / "coco_train.json").write_text("{}")
    os.symlink(folder / "coco_train.json", folder / "coco_val.json")


def test_split_files_that_are_one_file_are_refused(scans, tmp_path):
    link_val_to_train(tmp_path)
    with pytest.raises(
        RuntimeError,
        match=f"^Cannot write {tmp_path / 'coco_val.json'}: the same "
        f"file as {tmp_path / 'coco_train.json'}$",
    ):
        build_coco(scans, tmp_path / "coco.json", split="train=0.5,val=0.5", progress=False)
    assert (tmp_path / "coco_train.json").read_text() == "{}"


def test_a_split_file_that_is_an_input_is_refused_and_kept(tmp_path):
    source = write_slice(tmp_path / "coco_train.json")
    before = source.read_bytes()
    with pytest.raises(RuntimeError, match="the output is also an input"):
        build_coco(source, tmp_path / "coco.json", split="train=1", progress=False)
    assert source.read_bytes() == before


def test_a_report_page_that_is_an_input_is_refused(scans, tmp_path):
    source = scans / "patient01" / "study1" / "slice_0.xml"
    before = source.read_bytes()
    result = subprocess.run(
        [COMMAND, scans, "-o", tmp_path / "coco.json", "--report", source],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr == f"quorin-coco: {source}: the output is the input {source}\n"
    assert source.read_bytes() == before and not (tmp_path / "coco.json").exists()


def test_the_command_reports_each_split(scans, tmp_path):
    output = tmp_path / "data" / "coco.json"
    output.parent.mkdir()
    result = subprocess.run(
        [COMMAND, scans, "-o", output, "--split", "train=0.8,val=0.2", "--check-images"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, "")
    train, val = (output.with_name(f"coco_{name}.json") for name in ("train", "val"))
    assert result.stdout.splitlines() == [
        f"Wrote 2 splits of {output}: 40 images, 80 annotations, 2 categories from 40 files.",
        f"Grouped into 10 groups by the first folder below {scans} "
        "(patient01, patient02, patient03 and 7 more).",
        f"  train: 32 images, 64 annotations (32 nodule, 32 vessel) in {train}; "
        "8 groups (patient02, patient03, patient04 and 5 more)",
        f"  val: 8 images, 16 annotations (8 nodule, 8 vessel) in {val}; "
        "2 groups (patient01, patient06)",
        "Annotations per category: 40 nodule, 40 vessel.",
    ]


@pytest.mark.parametrize(
    "split, error",
    [
        ("train=0.5,val=0.4", "the split fractions add up to 0.9, not 1"),
        ("train=0.5,../x=0.5", "split name '../x' must be"),
    ],
)
def test_bad_splits_are_usage_errors(scans, tmp_path, split, error):
    result = subprocess.run(
        [COMMAND, scans, "-o", tmp_path / "coco.json", "--split", split],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 1
    assert f"quorin-coco: error: argument --split: {error}" in result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["scans"]
