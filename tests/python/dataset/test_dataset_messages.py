"""One wording for a file that does not load, in every tool; output folders made as
needed; the report page from build_coco."""

import subprocess
import sys
from pathlib import Path

import pytest
from dataset_support import patients_layout
from quorin_dataset import (
    AnnotationFileError,
    DatasetError,
    build_coco,
    preview,
    read_file,
    read_files,
)
from quorin_dataset.preview import PreviewError
from quorin_dataset.report import report_data

BIN = Path(sys.executable).parent
TRUNCATED = (
    "<Annotation>\n  <User Time='t'/>\n  <Polygon Label='a'><Point>1,2</Point>\n</Annotation>\n"
)


@pytest.fixture
def scans(tmp_path):
    scans = patients_layout(tmp_path / "scans", patients=2)
    bad = scans / "PAT002" / "study_20250114" / "series_1" / "slice_001.xml"
    bad.write_text(TRUNCATED)
    return scans


def test_every_tool_words_a_truncated_file_as_path_line_column_reason(scans, tmp_path):
    bad = scans / "PAT002" / "study_20250114" / "series_1" / "slice_001.xml"
    expected = f"{bad}:4:3: Start-end tags mismatch"
    with pytest.raises(AnnotationFileError) as read:
        read_file(bad)
    with read_files(scans, skip_bad=True) as files:
        list(files)
        skipped = files.skipped
    with pytest.raises(DatasetError) as built:
        build_coco(scans, tmp_path / "coco.json", progress=False)
    with pytest.raises(PreviewError) as previewed:
        preview(bad)
    coco = subprocess.run(
        [BIN / "quorin-coco", scans, "-o", tmp_path / "c.json", "--skip-bad", "--quiet"],
        capture_output=True,
        text=True,
        check=False,
    )
    shown = subprocess.run(
        [BIN / "quorin-preview", bad, "-o", tmp_path / "p.svg"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert [str(read.value), skipped[0].message, str(built.value), str(previewed.value)] == [
        expected
    ] * 4
    assert (built.value.line, built.value.column) == (4, 3)
    assert coco.stderr == f"quorin-coco: skipped {expected}\n"
    assert shown.stderr == f"quorin-preview: {expected}\n"


def test_the_report_names_a_skipped_file_below_the_inputs_common_parent(scans, tmp_path):
    report = build_coco(
        sorted(scans.glob("PAT*")), tmp_path / "coco.json", skip_bad=True, progress=False
    )
    data = report_data(report, tmp_path / "report.html")
    name = "PAT002/study_20250114/series_1/slice_001.xml"
    assert [(entry["path"], entry["message"]) for entry in data["skipped"]] == [
        (name, f"{name}:4:3: Start-end tags mismatch")
    ]
    assert data["items"][-1]["name"] == name


def test_missing_output_folders_are_made_and_the_report_page_written(scans, tmp_path):
    output = tmp_path / "new" / "deeper" / "coco.json"
    page = tmp_path / "pages" / "report.html"
    report = build_coco(
        scans, output, split="train=0.5,val=0.5", skip_bad=True, report=page, progress=False
    )
    assert output.with_name("coco_train.json").is_file()
    assert output.with_name("coco_val.json").is_file()
    assert "<html" in page.read_text(encoding="utf-8")
    assert report.images == 17


def test_an_output_below_a_file_is_a_clear_error_that_makes_nothing(scans, tmp_path):
    (tmp_path / "taken").write_text("a file")
    output = tmp_path / "new" / "taken" / "x" / "coco.json"
    with pytest.raises(ValueError, match="is there but is not a folder"):
        build_coco(scans, tmp_path / "taken" / "coco.json", skip_bad=True, progress=False)
    result = subprocess.run(
        [BIN / "quorin-coco", scans, "-o", tmp_path / "taken" / "x" / "c.json", "--skip-bad"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr == (
        f"quorin-coco: {tmp_path / 'taken' / 'x' / 'c.json'}: cannot make its folder: "
        f"{tmp_path / 'taken'} is there but is not a folder\n"
    )
    assert not output.parent.exists() and not (tmp_path / "new").exists()


def test_a_failed_build_takes_back_the_folders_it_made(scans, tmp_path):
    output = tmp_path / "made" / "for" / "coco.json"
    with pytest.raises(DatasetError):
        build_coco(scans, output, progress=False)
    assert not (tmp_path / "made").exists()


def test_a_report_page_that_cannot_be_written_keeps_the_data_set(scans, tmp_path):
    from quorin_dataset._build import ReportPageError

    page = tmp_path / "page"
    page.mkdir()
    with pytest.raises(ReportPageError, match="was written, but not the report page") as raised:
        build_coco(scans, tmp_path / "coco.json", skip_bad=True, report=page, progress=False)
    assert raised.value.report.images == 17
    assert (tmp_path / "coco.json").is_file()


def test_the_report_takes_a_colour_that_the_label_lists_agree_on(tmp_path):
    from dataset_support import SLICE_BODY, write_slice
    from quorin_dataset.preview.shapes import palette_at

    def slice_with(name, colors):
        labels = "".join(
            f'<Label LabelType="{label}" LabelColor="{color}"/>' for label, color in colors
        )
        write_slice(tmp_path / "in" / name, body=f"<LabelList>{labels}</LabelList>{SLICE_BODY}")

    # nodule: "#F00" and "#ff0000" are one colour; vessel: two colours.
    slice_with("a.xml", [("nodule", "#F00"), ("vessel", "#00ff00")])
    slice_with("b.xml", [("nodule", " #ff0000 "), ("vessel", "#0000ff")])
    report = build_coco(tmp_path / "in", tmp_path / "coco.json", progress=False)
    assert report.category_colors == {"nodule": "#ff0000"}
    data = report_data(report, tmp_path / "report.html")
    assert [(category["name"], category["color"]) for category in data["categories"]] == [
        ("nodule", "#ff0000"),
        ("vessel", palette_at(1)),
    ]


def test_the_report_says_how_a_split_build_grouped_its_files(scans, tmp_path):
    report = build_coco(
        scans, tmp_path / "coco.json", split="a=0.5,b=0.5", skip_bad=True, progress=False
    )
    data = report_data(report, tmp_path / "report.html")
    assert data["grouping"] == report.grouping.describe()
    assert data["grouping"].startswith("2 groups by the first folder below ")
    assert (
        report_data(
            build_coco(scans, tmp_path / "one.json", skip_bad=True, progress=False),
            tmp_path / "report.html",
        )["grouping"]
        == ""
    )
