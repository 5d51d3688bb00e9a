"""The report page and the SVG preview in headless Chromium, opened from file://."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

from preview_support import (
    EXAMPLE,
    REPO,
    SplitReport,
    annotation_groups,
    is_blank,
    square,
    write_dataset,
)
from quorin_dataset import Grouping, Report
from quorin_dataset.preview import write_preview
from quorin_dataset.report import PAGE_SIZE, write_report

COCO = str(Path(sys.executable).with_name("quorin-coco"))
VISIBLE_ANNOTATIONS = """
    () => [...document.querySelectorAll('#gallery .annotation')]
        .filter((node) => getComputedStyle(node).display !== 'none').length
"""


def open_page(page, path: Path) -> None:
    page.page.goto(path.as_uri())
    page.page.wait_for_load_state("load")


def examples_with_images(folder: Path) -> Path:
    """The bundled data set examples, each with an image of its size beside it."""
    from PIL import Image, ImageDraw

    shutil.copytree(REPO / "examples" / "dataset", folder)
    for name, size in (
        ("chest_ct_001.png", (512, 512)),
        ("chest_ct_002.png", (512, 512)),
        ("knee_xray_003.png", (1024, 768)),
    ):
        picture = Image.new("L", size, 30)
        ImageDraw.Draw(picture).ellipse((40, 40, size[0] - 40, size[1] - 40), fill=120)
        picture.save(folder / name)
    return folder


def test_report_of_the_examples_draws_every_annotation_and_filters_by_category(page, tmp_path):
    inputs = examples_with_images(tmp_path / "dataset")
    result = subprocess.run(
        [COCO, inputs, "-o", inputs / "coco.json", "--report", tmp_path / "report.html", "--quiet"],
        check=False,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    dataset = json.loads((inputs / "coco.json").read_text())
    names = {category["id"]: category["name"] for category in dataset["categories"]}
    open_page(page, tmp_path / "report.html")
    view = page.page

    assert view.locator("#gallery .annotation").count() == len(dataset["annotations"])
    assert view.evaluate(VISIBLE_ANNOTATIONS) == len(dataset["annotations"])
    view.wait_for_function("() => [...document.images].every((image) => image.complete)")
    assert view.evaluate("() => [...document.images].map((image) => image.naturalWidth)") == [
        512,
        512,
        1024,
    ]

    nodules = [a for a in dataset["annotations"] if names[a["category_id"]] == "nodule"]
    view.select_option("#category-filter", "nodule")
    assert view.evaluate(VISIBLE_ANNOTATIONS) == len(nodules)
    assert view.locator("#gallery .card").count() == len({a["image_id"] for a in nodules})
    view.select_option("#category-filter", "")
    assert view.evaluate(VISIBLE_ANNOTATIONS) == len(dataset["annotations"])
    assert view.locator("#gallery .card").count() == len(dataset["images"])

    view.locator("#gallery .card").first.click()
    assert view.locator("#large-view").evaluate("(dialog) => dialog.open")
    titles = view.locator("#large-picture .annotation title").all_text_contents()
    # Without a pixel spacing (PNG images) the sizes are in pixels.
    assert titles[0] == "nodule\nRectangle 11\nNodule box\narea 400.0 px\u00b2, box 20.0 x 20.0 px"
    assert not is_blank(view.screenshot(full_page=True))
    assert page.errors == []


def many_images(tmp_path: Path, train: int, val: int) -> SplitReport:
    for split, count, first in (("train", train, 1), ("val", val, train + 1)):
        images = [
            {
                "id": i,
                "file_name": f"{split}/{i}.png",
                "width": 64,
                "height": 48,
                "annotation_file": f"{split}/{i}.xml",
            }
            for i in range(first, first + count)
        ]
        write_dataset(
            tmp_path / f"coco_{split}.json",
            images,
            [square(i, i, 1 + i % 2, 4, 4) for i in range(first, first + count)],
            ["even", "odd"],
        )
    # The warning names the second file of the validation split.
    warning = f'{tmp_path / "val" / f"{train + 2}.xml"}: Polygon Index="1": crosses itself'
    return SplitReport(
        str(tmp_path / "coco.json"),
        train + val,
        train + val,
        train + val,
        2,
        skipped=[("bad.xml", "has no User section")],
        warnings=[warning],
        splits=["train", "val"],
    )


def test_large_sets_are_shown_in_pages_and_filtered_by_split(page, tmp_path):
    report = many_images(tmp_path, 1000, 201)
    write_report(tmp_path / "report.html", report)
    open_page(page, tmp_path / "report.html")
    view = page.page
    cards = view.locator("#gallery .card")
    assert view.locator("#splits tbody tr").all_inner_texts() == [
        "train\tcoco_train.json\t1000\t1000",
        "val\tcoco_val.json\t201\t201",
    ]
    assert cards.count() == PAGE_SIZE
    assert view.inner_text("#page-number") == "page 1 of 3"
    view.click("#next-page")
    view.click("#next-page")
    assert cards.count() == 1202 - 2 * PAGE_SIZE  # with the skipped file
    view.select_option("#split-filter", "val")
    assert cards.count() == 201
    assert view.inner_text("#shown") == "201 of 1202 images"
    view.select_option("#split-filter", "(skipped)")
    assert view.locator("#gallery .card .reason").all_inner_texts() == [
        "skipped: bad.xml: has no User section"
    ]

    # A warning links to its image: the gallery turns to its page and marks it.
    view.select_option("#split-filter", "train")
    view.click("#warnings a")
    assert view.locator(".card.highlight").get_attribute("id") == "item-1001"
    assert view.inner_text("#page-number") == "page 3 of 3"
    assert page.errors == []


HOSTILE = '<img src=x onerror="window.injected=1">"onload="window.injected=2'


def test_texts_from_files_are_shown_as_text(page, tmp_path):
    write_dataset(
        tmp_path / "coco.json",
        [{"id": 1, "file_name": HOSTILE + ".png", "width": 20, "height": 20}],
        [square(1, 1, 1, 2, 2, description=HOSTILE + "</script>")],
        [HOSTILE],
    )
    report = Report(
        str(tmp_path / "coco.json"),
        2,
        1,
        1,
        1,
        skipped=[(HOSTILE + ".xml", "<b>" + HOSTILE)],
        left_out={HOSTILE: 1},
        grouping=Grouping("/data", 1, None, {HOSTILE: 1}),
    )
    write_report(tmp_path / "report.html", report)
    open_page(page, tmp_path / "report.html")
    view = page.page
    assert view.evaluate("() => window.injected") is None
    assert view.locator("img").count() == 0
    assert view.locator("#category-filter option").all_inner_texts() == ["all categories", HOSTILE]
    assert view.locator("#skipped td").all_inner_texts() == [f"{HOSTILE}.xml: <b>{HOSTILE}"]
    assert view.locator("#gallery .annotation").get_attribute("data-category") == HOSTILE
    assert (
        view.inner_text("#grouping")
        == f"Grouped into 1 group by the first folder below /data ({HOSTILE})."
    )
    assert page.errors == []


def test_svg_preview_shows_in_the_browser(page, tmp_path):
    write_preview(EXAMPLE, tmp_path / "example.svg")
    svg = (tmp_path / "example.svg").read_text(encoding="utf-8")
    open_page(page, tmp_path / "example.svg")
    view = page.page
    assert view.locator("g.annotation").count() == len(annotation_groups(svg)) == 16
    box = view.locator("g.annotation[data-kind='Ellipse']").bounding_box()
    assert (round(box["width"]), round(box["height"])) == (122, 102)  # 2 × radii plus the stroke
    assert not is_blank(view.screenshot())
    assert page.errors == []


def test_the_gallery_shows_dicom_images_converted_or_not(page, tmp_path):
    import numpy as np
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
    from quorin_dataset import build_coco

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset = Dataset()
    dataset.file_meta = meta
    dataset.Rows, dataset.Columns = 48, 64
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = 16, 16, 15
    dataset.SamplesPerPixel, dataset.PixelRepresentation = 1, 0
    dataset.PhotometricInterpretation = "MONOCHROME2"
    dataset.PixelData = (np.arange(48 * 64, dtype=np.uint16).reshape(48, 64) * 7).tobytes()
    dataset.save_as(tmp_path / "scan.dcm", enforce_file_format=True)
    (tmp_path / "scan.xml").write_text(
        "<Annotation><ImageInformation><FileName>scan.dcm</FileName><Width>64</Width>"
        '<Height>48</Height></ImageInformation><User UserID="u"/><LabelList><Label LabelType="a"/>'
        '</LabelList><Polygon Index="1" Label="a"><Point>4,4</Point><Point>30,6</Point>'
        "<Point>20,30</Point></Polygon></Annotation>",
        encoding="utf-8",
    )
    # Not converted, the page holds the image windowed; converted, it shows the PNG.
    for options in ({"check_images": True}, {"images_out": tmp_path / "images"}):
        report = tmp_path / "report.html"
        build_coco(
            tmp_path / "scan.xml", tmp_path / "coco.json", progress=False, report=report, **options
        )
        open_page(page, report)
        view = page.page
        view.wait_for_function("() => [...document.images].every((image) => image.complete)")
        assert view.evaluate("() => [...document.images].map((image) => image.naturalWidth)") == [
            64
        ]
        assert not is_blank(view.locator("#gallery .card img").screenshot())
