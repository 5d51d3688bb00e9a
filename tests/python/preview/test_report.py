"""The report page's data: splits, counts, links to images, warnings and skipped files."""

import json
import re
from pathlib import Path

import pytest
from preview_support import SplitReport, square, write_dataset
from quorin_dataset import Report, build_coco
from quorin_dataset.report import dataset_files, render_report, report_data, split_file

EXAMPLES = Path(__file__).resolve().parents[3] / "examples" / "dataset"


def test_examples_give_every_image_and_annotation(tmp_path):
    report = build_coco([EXAMPLES], tmp_path / "coco.json", image_root=EXAMPLES, progress=False)
    data = report_data(report, tmp_path / "report.html")
    assert data["summary"] == {
        "files": 3,
        "images": 3,
        "annotations": 8,
        "categories": 6,
        "skipped": 0,
        "warnings": 0,
    }
    assert data["splits"] == []
    assert [item["name"] for item in data["items"]] == [
        "chest_ct_001.png",
        "chest_ct_002.png",
        "knee_xray_003.png",
    ]
    assert sum(len(item["annotations"]) for item in data["items"]) == 8
    assert sum(category["count"] for category in data["categories"]) == 8
    assert data["left_out"] == [["PointObject", 1], ["Ruler", 1], ["Text", 1]]
    # Each category in the LabelColor that the files' label lists give it.
    assert {category["name"]: category["color"] for category in data["categories"]} == {
        "nodule": "#ff0000",
        "vessel": "#00ff00",
        "heart": "#ff00ff",
        "effusion": "#ffa500",
        "joint space": "#00ff00",
        "osteophyte": "#0000ff",
    }
    assert {item["note"] for item in data["items"]} == {"image not found"}


@pytest.mark.parametrize(
    ("splits", "files"),
    [
        (None, {"": "out/coco.json"}),
        (["train", "val"], {"train": "out/coco_train.json", "val": "out/coco_val.json"}),
        (
            {"train": {"output": "elsewhere/t.json"}, "test": 3},
            {"train": "elsewhere/t.json", "test": "out/coco_test.json"},
        ),
        ([("a", "x.json")], {"a": "x.json"}),
    ],
)
def test_each_split_has_its_file(splits, files):
    report = SplitReport("out/coco.json", 0, 0, 0, 0, splits=splits)
    assert dataset_files(report) == files
    assert split_file("data/coco.json", "train") == "data/coco_train.json"


def split_build(tmp_path: Path) -> SplitReport:
    """Two split files, a skipped file and warnings, as a split build leaves them."""
    (tmp_path / "p1").mkdir()
    from PIL import Image

    Image.new("RGB", (40, 30)).save(tmp_path / "p1" / "a b#1.png")
    write_dataset(
        tmp_path / "coco_train.json",
        [
            {
                "id": 1,
                "file_name": "p1/a b#1.png",
                "width": 40,
                "height": 30,
                "annotation_file": "p1/a.xml",
            },
            {
                "id": 2,
                "file_name": "p1/b.dcm",
                "width": 40,
                "height": 30,
                "annotation_file": "p1/b.xml",
            },
        ],
        [square(1, 1, 1, 1, 1), square(2, 1, 2, 5, 5), square(3, 2, 1, 0, 0)],
        ["cyst", "mass"],
    )
    write_dataset(
        tmp_path / "coco_val.json",
        [
            {
                "id": 3,
                "file_name": "p2/c.png",
                "width": 40,
                "height": 30,
                "annotation_file": "p2/c.xml",
            },
        ],
        [square(4, 3, 2, 2.25, 3.04)],
        ["cyst", "mass"],
    )
    return SplitReport(
        str(tmp_path / "coco.json"),
        files=4,
        images=3,
        annotations=4,
        categories=2,
        skipped=[(str(tmp_path / "p3/d.xml"), "has no User section")],
        left_out={"Ruler": 2},
        warnings=[
            f'{tmp_path / "p1/b.xml"}: Polygon Index="3": crosses itself',
            'somewhere.xml: Rectangle Index="1": reaches outside the image',
        ],
        per_category={"cyst": 2, "mass": 2},
        splits=["train", "val"],
        input_root=str(tmp_path),
    )


def test_splits_warnings_and_skipped_files_link_to_the_gallery(tmp_path):
    data = report_data(split_build(tmp_path), tmp_path / "pages" / "report.html")
    assert data["splits"] == [
        {"name": "train", "file": "coco_train.json", "images": 2, "annotations": 3},
        {"name": "val", "file": "coco_val.json", "images": 1, "annotations": 1},
    ]
    items = data["items"]
    assert [(item["split"], item["name"]) for item in items] == [
        ("train", "p1/a b#1.png"),
        ("train", "p1/b.dcm"),
        ("val", "p2/c.png"),
        # Named below the inputs' common parent: every series has its d.xml.
        ("(skipped)", "p3/d.xml"),
    ]
    # Images are addressed relative to the page, quoted; only those a browser shows and that exist.
    assert [item["src"] for item in items] == ["../p1/a%20b%231.png", None, None, None]
    assert [item["note"] for item in items] == ["", "image not found", "image not found", ""]
    assert [entry["item"] for entry in data["warnings"]] == [1, None]
    assert data["skipped"] == [
        {
            "path": "p3/d.xml",
            "reason": "has no User section",
            "message": "p3/d.xml: has no User section",
            "item": 3,
        }
    ]
    assert items[3]["skipped"] == "p3/d.xml: has no User section"
    assert items[2]["annotations"] == [
        [
            1,
            [[2.2, 3.0, 12.2, 3.0, 12.2, 13.0, 2.2, 13.0]],
            [2.2, 3.0, 10.0, 10.0],
            "Polygon",
            "4",
            "",
            "area 100.0 px\u00b2, box 10.0 x 10.0 px",
        ]
    ]
    assert [(category["name"], category["count"]) for category in data["categories"]] == [
        ("cyst", 2),
        ("mass", 2),
    ]


def test_texts_cannot_end_the_data_script(tmp_path):
    hostile = "</script><script>alert(1)</script><!--\u2028"
    write_dataset(
        tmp_path / "coco.json",
        [{"id": 1, "file_name": hostile, "width": 4, "height": 4}],
        [square(1, 1, 1, 0, 0, description=hostile)],
        [hostile],
    )
    report = Report(str(tmp_path / "coco.json"), 1, 1, 1, 1, skipped=[("x.xml", hostile)])
    page = render_report(report_data(report, tmp_path / "report.html"))
    data_text = re.search(
        r'<script type="application/json" id="report-data">(.*?)</script>', page, re.DOTALL
    ).group(1)
    assert "<" not in data_text and "\u2028" not in data_text
    assert json.loads(data_text)["categories"][0]["name"] == hostile
    assert page.count("<script") == 2


def test_a_data_set_that_cannot_be_read_is_a_clear_error(tmp_path):
    (tmp_path / "coco.json").write_text("{", encoding="utf-8")
    with pytest.raises(ValueError, match="cannot be read as a data set"):
        report_data(Report(str(tmp_path / "coco.json"), 0, 0, 0, 0), tmp_path / "r.html")


def test_the_page_names_every_output_of_the_build(tmp_path):
    report = build_coco(
        [EXAMPLES],
        tmp_path / "coco.json",
        image_root=EXAMPLES,
        formats="coco,yolo,masks",
        progress=False,
    )
    data = report_data(report, tmp_path / "report.html")
    assert data["outputs"] == [
        str(tmp_path / "coco.json"),
        *(str(tmp_path / name) for name in ("images", "labels", "data.yaml", "masks")),
    ]
    assert json.dumps(data["outputs"], separators=(",", ":"))[1:-1] in render_report(data)


@pytest.mark.parametrize("split", [None, "train=0.5,val=0.5"])
def test_a_build_that_keeps_its_gallery_feeds_the_page_without_reading_its_output(tmp_path, split):
    kept = build_coco(
        [EXAMPLES],
        tmp_path / "coco.json",
        image_root=EXAMPLES,
        split=split,
        keep_gallery=True,
        progress=False,
    )
    read_back = report_data(
        build_coco(
            [EXAMPLES], tmp_path / "coco.json", image_root=EXAMPLES, split=split, progress=False
        ),
        tmp_path / "report.html",
    )
    for path in tmp_path.glob("coco*.json"):
        path.unlink()  # the page must not need them
    from_build = report_data(kept, tmp_path / "report.html")
    assert from_build == read_back
