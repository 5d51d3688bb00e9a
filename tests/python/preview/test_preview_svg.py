"""The SVG preview: one group per annotation, masks, measurements, legend, escaping."""

import base64
import io
from collections import Counter
from pathlib import Path
from xml.etree import ElementTree

import pytest
import quorin_dataset
from preview_support import EXAMPLE, HEADER, REPO, SVG, annotation_file, annotation_groups
from quorin_dataset.preview import PreviewError, preview
from quorin_dataset.preview.reading import read_points
from quorin_python_implementation import get_all_annotations

DATA = REPO / "tests" / "data"
KINDS = {
    "Rectangle",
    "Circle",
    "Ellipse",
    "Polygon",
    "FreehandContour",
    "Line",
    "PolyLine",
    "FreehandPolyLine",
    "Ruler",
    "PointObject",
    "Angle",
    "CobbAngle",
    "Deviation",
    "Text",
    "ArrowText",
}


def kinds_and_indices(svg_text: str) -> Counter:
    return Counter(
        (group.get("data-kind"), group.get("data-index")) for group in annotation_groups(svg_text)
    )


def record_kinds_and_indices(path: Path) -> Counter:
    records = get_all_annotations(str(path))
    return Counter(
        (kind, record.get("index", "")) for kind, found in records.items() for record in found
    )


def test_the_package_function_is_the_preview():
    assert quorin_dataset.preview is preview


@pytest.mark.parametrize(
    "path",
    [EXAMPLE, DATA / "all_kinds.xml", DATA / "py_every_kind.xml"],
    ids=lambda path: path.name,
)
def test_every_record_is_one_group_of_its_kind_and_index(path):
    svg = preview(path)
    assert kinds_and_indices(svg) == record_kinds_and_indices(path)
    for group in annotation_groups(svg):
        title = group.find(f"{SVG}title")
        assert title is not None
        assert title.text.startswith(f"{group.get('data-kind')} {group.get('data-index')}".rstrip())
        shapes = [child for child in group if child.tag != f"{SVG}title"]
        assert bool(shapes) == (group.get("data-not-drawn") is None), group.attrib


def test_the_example_shows_all_fifteen_kinds_drawn():
    groups = annotation_groups(preview(EXAMPLE))
    assert {group.get("data-kind") for group in groups} == KINDS
    assert [group.attrib for group in groups if group.get("data-not-drawn") is not None] == []
    rectangle = next(
        group
        for group in groups
        if (group.get("data-kind"), group.get("data-index")) == ("Rectangle", "11")
    )
    assert rectangle.get("data-label") == "nodule"
    assert (
        rectangle.find(f"{SVG}title").text == "Rectangle 11\nlabel: nodule\nNodule box\nin mask 1"
    )


def test_shapes_in_a_mask_are_inside_its_group_in_their_own_colour():
    root = ElementTree.fromstring(preview(EXAMPLE))
    masks = {
        mask.get("data-index"): mask for mask in root.iter(f"{SVG}g") if mask.get("class") == "mask"
    }
    assert set(masks) == {"1", "2"}
    assert masks["1"].get("data-color") == "#ffff00"
    assert masks["1"].find(f"{SVG}title").text == "Mask 1: Left lung"
    members = {
        mask_id: [
            (group.get("data-kind"), group.get("data-index")) for group in mask.findall(f"{SVG}g")
        ]
        for mask_id, mask in masks.items()
    }
    assert members == {"1": [("Polygon", "10"), ("Rectangle", "11")], "2": [("Circle", "20")]}
    # Drawn as the data set outlines it.
    circle = masks["2"].find(f"{SVG}g/{SVG}polygon")
    # The shape keeps its label's colour; the mask is its dashed box.
    assert (circle.get("stroke"), circle.get("fill")) == ("#00ff00", "#00ff00")
    assert masks["2"].find(f"{SVG}rect").get("stroke") == "#00ffff"


@pytest.mark.parametrize(
    ("kind", "index", "measurement"),
    [
        ("Ruler", "5", "length 30.0 px"),
        ("Angle", "9", "angle 112.6°"),
        ("CobbAngle", "14", "angle 56.1°"),
        ("Deviation", "15", "angle 25.8°"),
    ],
)
def test_measurements_are_shown(kind, index, measurement):
    group = next(
        group
        for group in annotation_groups(preview(EXAMPLE))
        if (group.get("data-kind"), group.get("data-index")) == (kind, index)
    )
    assert group.get("data-measurement") == measurement
    assert measurement.split(" ", 1)[1] in [text.text for text in group.iter(f"{SVG}text")]


def test_texts_and_arrow_texts_show_their_text():
    groups = {group.get("data-kind"): group for group in annotation_groups(preview(EXAMPLE))}
    assert [text.text for text in groups["Text"].iter(f"{SVG}text")] == ["Follow-up in 3 months"]
    arrow = groups["ArrowText"]
    assert [text.text for text in arrow.iter(f"{SVG}text")] == ["Nodule, 8 mm"]
    head = arrow.find(f"{SVG}polygon")
    assert head.get("points").startswith("345,135 ")  # the head sits on the end point


UNREADABLE = """
  <Polygon Index="5" Label="cyst"><Point>a,b</Point><Point>c,d</Point><Point>e,f</Point></Polygon>
  <Circle Index="6" Label="cyst"><Center>x,y</Center><Point>1,1</Point></Circle>
  <Line Index="7"><StartPoint>1,1</StartPoint><EndPoint>1e400,2</EndPoint></Line>
  <Ruler Index="8"><StartPoint>0,0</StartPoint><EndPoint>1e9,0</EndPoint></Ruler>
  <Rectangle Index="9" Label="cyst"><Point>10,10</Point><Point>oops</Point><Point>30,30</Point></Rectangle>
"""


def test_unreadable_coordinates_keep_their_group_and_are_listed_as_not_drawn(tmp_path):
    svg = preview(annotation_file(tmp_path, UNREADABLE))
    groups = {
        (group.get("data-kind"), group.get("data-index")): group for group in annotation_groups(svg)
    }
    not_drawn = {key for key, group in groups.items() if group.get("data-not-drawn") is not None}
    assert not_drawn == {("Polygon", "5"), ("Circle", "6"), ("Line", "7"), ("Ruler", "8")}
    assert "not drawn: " in groups[("Polygon", "5")].find(f"{SVG}title").text
    assert groups[("Circle", "6")].get("class") == "annotation not-drawn"
    legend = [
        entry.find(f"{SVG}text").text
        for entry in ElementTree.fromstring(svg).iter(f"{SVG}g")
        if "not-drawn" in entry.get("class", "").split() and "legend-entry" in entry.get("class")
    ]
    assert sorted(text.split(":")[1].strip() for text in legend) == [
        "Circle 6",
        "Line 7",
        "Polygon 5",
        "Ruler 8",
    ]
    # A token that is not a number is skipped, as the readers skip it; the rest is drawn.
    rectangle = groups[("Rectangle", "9")]
    assert rectangle.find(f"{SVG}polygon").get("points") == "10,10 30,10 30,30 10,30"
    assert "1 coordinate(s) could not be read" in rectangle.find(f"{SVG}title").text


def test_a_long_legend_counts_what_it_leaves_out(tmp_path):
    body = "".join(
        f'<Polygon Index="{i}" Label="l{i}"><Point>x</Point></Polygon>' for i in range(40)
    )
    root = ElementTree.fromstring(preview(annotation_file(tmp_path, body)))
    entries = [entry for entry in root.iter(f"{SVG}g") if "legend-entry" in entry.get("class", "")]
    assert len(entries) == 24
    assert entries[-1].find(f"{SVG}text").text.startswith("... and 58 more (40 not drawn")
    assert len(annotation_groups(ElementTree.tostring(root, encoding="unicode"))) == 40


@pytest.mark.parametrize(
    ("text", "points", "unreadable"),
    [
        ("1,2,3,4", [(1, 2), (3, 4)], 0),
        (" 1.5 , -2e1 ,.5,7.", [(1.5, -20), (0.5, 7)], 0),
        ("1,x,2,3", [(1, 2)], 2),  # the odd number left over counts too
        ("", [], 0),
        ("nan,1,inf,2,1_0,3", [(1, 2)], 3 + 1),
        ("0x10,5", [], 2),
    ],
)
def test_point_texts_are_read_leniently(text, points, unreadable):
    parsed = read_points(text)
    assert (parsed.values, parsed.unreadable) == (points, unreadable)


HOSTILE = '<script>alert(1)</script>"onload="alert(2)'


def test_texts_from_the_file_stay_text(tmp_path):
    body = f"""
      <LabelList><Label LabelType="{HOSTILE.replace("<", "&lt;").replace('"', "&quot;")}"
                        LabelColor="red;fill:url(javascript:x)"/></LabelList>
      <Rectangle Index="1" Color="#12345g" Description="&lt;b&gt;&amp;&#1;"
                 Label="{HOSTILE.replace("<", "&lt;").replace('"', "&quot;")}">
        <Point>1,1</Point><Point>5,1</Point><Point>5,5</Point></Rectangle>
      <Text Index="2" TextColor="#FFF"><Position>3,3</Position><Content>{HOSTILE.replace("<", "&lt;")}</Content></Text>
    """
    path = tmp_path / "hostile.xml"
    path.write_bytes(
        HEADER.format(image="x.png", width=10, height=10, body=body)
        .encode()
        .replace(b"&#1;", b"\x01")
    )
    svg = preview(path)
    root = ElementTree.fromstring(svg)  # well-formed, though a control character came in
    assert not [element for element in root.iter() if element.tag in (f"{SVG}script", "script")]
    group = annotation_groups(svg)[0]
    assert group.get("data-label") == HOSTILE
    assert "<b>&" in group.find(f"{SVG}title").text
    # Colours that are not colours fall back to a palette colour instead of reaching the style.
    assert group.find(f"{SVG}polygon").get("stroke").startswith("#")
    assert len(group.find(f"{SVG}polygon").get("stroke")) == 7
    text_group = annotation_groups(svg)[1]
    assert [text.text for text in text_group.iter(f"{SVG}text")] == [HOSTILE]
    assert text_group.find(f"{SVG}text").get("fill") == "#ffffff"


def embedded_image(svg: str) -> bytes | None:
    image = ElementTree.fromstring(svg).find(f"{SVG}image")
    if image is None:
        return None
    media, data = image.get("href").split(",", 1)
    assert media.endswith(";base64")
    return base64.b64decode(data)


def test_an_image_beside_the_file_is_embedded_as_it_is(tmp_path):
    from PIL import Image

    Image.new("RGB", (100, 80), "#204060").save(tmp_path / "slice.png")
    path = annotation_file(tmp_path, "", image=r"C:\scans\slice.png")
    assert embedded_image(preview(path)) == (tmp_path / "slice.png").read_bytes()


def test_images_folder_and_a_named_image(tmp_path):
    from PIL import Image

    (tmp_path / "pictures").mkdir()
    Image.new("RGB", (100, 80), "#204060").save(tmp_path / "pictures" / "slice.jpg")
    Image.new("L", (100, 80), 9).save(tmp_path / "other.bmp")
    path = annotation_file(tmp_path, "", image="slice.jpg")
    assert embedded_image(preview(path)) is None
    href = ElementTree.fromstring(preview(path, images=tmp_path / "pictures")).find(f"{SVG}image")
    assert href.get("href").startswith("data:image/jpeg;base64,")
    # A format that browsers do not all show is embedded as PNG.
    with Image.open(
        io.BytesIO(embedded_image(preview(path, image=tmp_path / "other.bmp")))
    ) as shown:
        assert (shown.format, shown.size, shown.getpixel((0, 0))) == ("PNG", (100, 80), 9)


def test_a_missing_image_gives_a_canvas_and_a_note(tmp_path):
    svg = preview(annotation_file(tmp_path, ""))
    root = ElementTree.fromstring(svg)
    assert root.find(f"{SVG}image") is None
    assert root.find(f"{SVG}rect").get("class") == "canvas"
    notes = [
        entry.find(f"{SVG}title").text
        for entry in root.iter(f"{SVG}g")
        if "note" in entry.get("class", "").split()
    ]
    assert notes == [f"image not found: {tmp_path / 'slice.png'}"]


def test_an_image_of_another_size_is_stretched_with_a_note(tmp_path):
    from PIL import Image

    Image.new("RGB", (50, 40)).save(tmp_path / "slice.png")
    root = ElementTree.fromstring(preview(annotation_file(tmp_path, "")))
    assert (root.find(f"{SVG}image").get("width"), root.find(f"{SVG}image").get("height")) == (
        "100",
        "80",
    )
    assert any(
        "the image is 50 x 40, the file says 100 x 80" in (text.text or "")
        for text in root.iter(f"{SVG}text")
    )


def test_width_scales_the_output_not_the_coordinates(tmp_path):
    root = ElementTree.fromstring(preview(annotation_file(tmp_path, ""), width=250))
    assert (root.get("width"), root.get("height"), root.get("viewBox")) == (
        "250",
        "200",
        "0 0 100 80",
    )


def write_dicom(path: Path, pixels, **elements) -> None:
    import numpy
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    values = numpy.asarray(pixels, dtype=numpy.int16)
    dataset.Rows, dataset.Columns = values.shape
    dataset.SamplesPerPixel = 1
    dataset.PhotometricInterpretation = "MONOCHROME2"
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = 16, 16, 15
    dataset.PixelRepresentation = 1
    for name, value in elements.items():
        setattr(dataset, name, value)
    dataset.PixelData = values.tobytes()
    dataset.save_as(path, enforce_file_format=True)


@pytest.mark.parametrize(
    ("elements", "shown"),
    [
        # The stored window: centre 50, width 101 shows 0..100 from black to white.
        ({"WindowCenter": 50.5, "WindowWidth": 101}, [0, 0, 128, 255, 255]),
        # Rescaled values are windowed: stored 0..20 become -100..100.
        (
            {"WindowCenter": 0.5, "WindowWidth": 201, "RescaleSlope": 10, "RescaleIntercept": -100},
            [0, 0, 128, 255, 255],
        ),
        # No window: minimum to maximum.
        ({}, [0, 51, 102, 153, 255]),
    ],
)
def test_dicom_images_are_shown_with_their_window(tmp_path, elements, shown):
    pytest.importorskip("pydicom")
    from PIL import Image

    stored = [-100, 0, 50, 100, 400] if "RescaleSlope" not in elements else [-10, 0, 10, 20, 40]
    if not elements:
        stored = [0, 100, 200, 300, 500]
    write_dicom(tmp_path / "slice.dcm", [stored] * 2, **elements)
    path = annotation_file(tmp_path, "", image="slice.dcm", width=5, height=2)
    with Image.open(io.BytesIO(embedded_image(preview(path)))) as picture:
        assert [picture.getpixel((x, 0)) for x in range(5)] == pytest.approx(shown, abs=1)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"image": "absent.png"}, "absent.png: does not exist"),
        ({"width": 0}, "the width must be from 1 to 65536 pixels"),
    ],
)
def test_bad_options_are_clear_errors(tmp_path, kwargs, message):
    with pytest.raises(PreviewError, match=message):
        preview(annotation_file(tmp_path, ""), **kwargs)


def test_files_that_cannot_be_shown_are_clear_errors(tmp_path):
    with pytest.raises(PreviewError, match=r"reading_malformed\.xml:\d+:\d+: \w"):
        preview(DATA / "reading_malformed.xml")
    with pytest.raises(PreviewError, match="Width 100000 is larger than the preview draws"):
        preview(annotation_file(tmp_path, "", width=100000))
    (tmp_path / "slice.png").write_bytes(b"not a picture")
    with pytest.raises(PreviewError, match="cannot be read as an image"):
        preview(annotation_file(tmp_path, ""), image=tmp_path / "slice.png")


@pytest.mark.parametrize(
    ("colors", "drawn"),
    [
        (["#FF0000"], "#ff0000"),
        (["#f00", "#FF0000"], "#ff0000"),  # one colour, written two ways
        (["#FF0000", "#0000FF"], None),  # entries that disagree: the palette's
        (["not a colour"], None),
    ],
)
def test_a_label_takes_the_colour_that_its_label_list_entries_agree_on(tmp_path, colors, drawn):
    from quorin_dataset.preview.shapes import palette_color

    labels = "".join(f'<Label LabelType="a" LabelColor="{color}"/>' for color in colors)
    body = (
        f"<LabelList>{labels}</LabelList>"
        '<Rectangle Index="1" Label="a"><Point>1,1</Point><Point>5,1</Point><Point>5,5</Point>'
        "</Rectangle>"
    )
    (group,) = annotation_groups(preview(annotation_file(tmp_path, body)))
    outline = group.find(f"{SVG}polygon")
    assert outline.get("stroke") == (drawn or palette_color("a"))


def test_the_preview_draws_every_kind_of_the_kind_table():
    from quorin_dataset import _native
    from quorin_dataset.preview import shapes

    kinds = {kind for kind, *_ in _native.annotation_kinds()}
    assert len(kinds) == 15
    assert set(shapes.KIND_ORDER) == kinds
    assert set(shapes._SHAPERS) == kinds


def test_rectangles_and_circles_are_drawn_as_the_data_set_outlines_them(tmp_path):
    import json

    from quorin_dataset.preview import shapes

    body = (
        '<Rectangle Index="1" Label="a"><Point>30,20</Point><Point>5,20</Point>'
        "<Point>5,4</Point><Point>30,4</Point></Rectangle>"
        '<Circle Index="2" Label="a"><Center>40,30</Center><Point>43,34</Point></Circle>'
    )
    xml = tmp_path / "a.xml"
    xml.write_text(
        "<Annotation><ImageInformation><FileName>a.png</FileName><Width>64</Width>"
        '<Height>48</Height></ImageInformation><User UserID="u" Time="t"/>'
        f"{body}</Annotation>"
    )
    quorin_dataset.build_coco(xml, tmp_path / "coco.json", progress=False)
    coco = json.loads((tmp_path / "coco.json").read_text())
    records = get_all_annotations(str(xml))
    for annotation in coco["annotations"]:
        kind = annotation["attributes"]["kind"]
        (record,) = records[kind]
        (outline,) = shapes.drawing_of(kind, record, {}, 1.0).primitives
        assert [value for point in outline.points for value in point] == pytest.approx(
            annotation["segmentation"][0], abs=1e-9
        )
