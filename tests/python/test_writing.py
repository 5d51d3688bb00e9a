"""Annotation files written by write_annotation_file, read back by every reader."""

import json
import math
import os
from pathlib import Path

import numpy as np
import pytest
import quorin_python_implementation as native
from quorin_dataset import build_coco, new_shape, read_file, write_annotation_file
from quorin_dataset.writing import annotation_file_text, kind_fields

REPO = Path(__file__).resolve().parents[2]
# The fourteen functions that read a file, by what they give.
RECORD_READERS = [
    native.parse_image_information,
    native.parse_user_information,
    native.parse_label_list,
    native.parse_rectangle_annotations,
    native.parse_line_annotations,
    native.parse_polygon_annotations,
    native.parse_circle_annotations,
    native.parse_freehand_contour_annotations,
    native.parse_ruler_annotations,
    native.parse_ellipse_annotations,
    native.parse_text_annotations,
    native.get_all_annotations,
]
# Numbers whose shortest decimal is no fixed precision's.
AWKWARD = [(0.1, 0.2), (1 / 3, 2.5e-300), (-0.0, 123456789.125), (1e22, 7.0)]

KINDS = {
    "Rectangle": {"points": AWKWARD, "center": [(1, 2)]},
    "Circle": {"points": [(5, 9.75)], "center": [(5, 5)]},
    "Ellipse": {
        "points": AWKWARD,
        "axis_points": [(0, 5), (10, 5)],
        "height_point": [(5, 0)],
        "center": [(5, 5)],
    },
    "Polygon": {"points": AWKWARD},
    "FreehandContour": {"points": AWKWARD, "center": [(0.5, 0.5)]},
    "PolyLine": {"points": [(0, 0), (1, 1), (2, 0)]},
    "FreehandPolyLine": {"points": [(0, 0), (1, 1)]},
    "PointObject": {"points": [(3.25, 4)]},
    "Ruler": {"start_point": [(0, 0)], "end_point": [(2, 0)], "center": [(1, 0)]},
    "Text": {"position": [(20, 20)], "content": "  two  words  ", "textColor": "#fff"},
    "ArrowText": {"start_point": [(0, 0)], "end_point": [(2, 2)], "text": "see <here>"},
    "Line": {"start_point": [(0, 1)], "end_point": [(0, 9)]},
    "Angle": {"points": [(1, 0), (0, 0), (0, 1)], "center": [(0, 0)]},
    "CobbAngle": {
        "polyline_points": [(0, 1), (10, 1)],
        "angle_points": [(0, 0), (5, 5)],
        "polyline_center": [(5, 1)],
        "angle_center": [(5, 5)],
    },
    "Deviation": {"polyline_points": [(0, 1), (10, 1)], "angle_points": [(0, 0), (5, 5)]},
}
IMAGE = {"file_name": "scan.png", "width": "64", "height": "48"}
USER = {"user_id": "u1", "mode": "Review", "state": "Done", "time": "2027-01-01 10:00:00"}
LABELS = [{"LabelType": "a", "LabelDetail": "", "LabelColor": "#f00", "LabelDescription": "x"}]


def _quiet(capfd, call, *args):
    result = call(*args)
    capfd.readouterr()
    return result


def _written(tmp_path, shapes, masks=()):
    path = tmp_path / "written.xml"
    write_annotation_file(path, IMAGE, shapes, user=USER, labels=LABELS, masks=masks)
    return path


def test_every_kind_covers_the_readers_kinds(capfd):
    every = _quiet(capfd, native.get_all_annotations, str(REPO / "examples/example_annotation.xml"))
    assert set(KINDS) == set(every)


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_reads_back_through_every_reader_and_read_file(kind, tmp_path, capfd):
    shape = new_shape(kind, index="7", label="a", description='<b>"d"</b> & e', **KINDS[kind])
    path = str(_written(tmp_path, [shape]))
    every = _quiet(capfd, native.get_all_annotations, path)
    assert every[kind] == [shape.record]
    assert all(records == [] for name, records in every.items() if name != kind)
    for reader in RECORD_READERS:
        result = _quiet(capfd, reader, path)
        if reader is native.parse_image_information:
            assert result == IMAGE
        elif reader is native.parse_user_information:
            assert result == USER
        elif reader is native.parse_label_list:
            assert result == LABELS
        elif reader is not native.get_all_annotations:
            named = reader.__name__.removeprefix("parse_").removesuffix("_annotations")
            expected = [shape.record] if named == _snake(kind) else []
            assert result == expected, reader.__name__
    contents = read_file(path)
    assert [(s.kind, s.record) for s in contents.shapes] == [(kind, shape.record)]
    for key, array in shape.arrays.items():
        np.testing.assert_array_equal(contents.shapes[0].arrays[key], array, strict=True)
        assert [math.copysign(1, v) for v in contents.shapes[0].arrays[key].ravel()] == [
            math.copysign(1, v) for v in array.ravel()
        ]


def _snake(kind):
    return "".join("_" + c.lower() if c.isupper() else c for c in kind).lstrip("_")


@pytest.mark.parametrize(
    "name",
    [
        "examples/example_annotation.xml",
        "tests/data/py_every_kind.xml",
        "tests/data/coco_golden.xml",
        "tests/data/consumer_annotation.xml",
    ],
)
def test_a_file_read_and_written_gives_the_same_records_numbers_and_coco(name, tmp_path, capfd):
    original = str(REPO / name)
    contents = read_file(original)
    copy = tmp_path / Path(name).name
    write_annotation_file(
        copy,
        contents.image,
        contents.shapes,
        user=contents.user,
        labels=contents.labels,
        masks=contents.masks,
    )
    again = read_file(copy)
    assert again.image == contents.image
    assert again.user == contents.user
    assert again.labels == contents.labels
    assert again.masks == contents.masks
    assert sorted((s.kind, s.index) for s in again.shapes) == sorted(
        (s.kind, s.index) for s in contents.shapes
    )
    # Texts stay, numbers are written shortest: each coordinate array is the same.
    by_key = {(s.kind, s.index, s.label): s for s in contents.shapes}
    for shape in again.shapes:
        before = by_key[(shape.kind, shape.index, shape.label)]
        assert set(shape.arrays) == set(before.arrays)
        for key, array in shape.arrays.items():
            np.testing.assert_array_equal(array, before.arrays[key])
        coordinates = kind_fields(shape.kind)[1]
        assert {k: v for k, v in shape.record.items() if k not in coordinates} == {
            k: v for k, v in before.record.items() if k not in coordinates
        }
    # Written from what it reads, the file is the same byte for byte.
    assert (
        annotation_file_text(
            again.image, again.shapes, user=again.user, labels=again.labels, masks=again.masks
        )
        == copy.read_bytes()
    )
    # The COCO outputs are the same.
    for path, out in ((original, tmp_path / "a.json"), (str(copy), tmp_path / "b.json")):
        _quiet(capfd, native.generate_coco_json, path, str(out))
    first, second = (json.loads((tmp_path / n).read_text()) for n in ("a.json", "b.json"))
    for key in ("images", "categories", "masks", "annotations"):
        assert first[key] == second[key], key


def test_the_data_set_of_written_files_is_that_of_the_originals(tmp_path):
    written = tmp_path / "written"
    written.mkdir()
    for original in sorted((REPO / "examples/dataset").glob("*.xml")):
        c = read_file(original)
        write_annotation_file(
            written / original.name, c.image, c.shapes, user=c.user, labels=c.labels, masks=c.masks
        )
    datasets = []
    for folder in (REPO / "examples/dataset", written):
        out = tmp_path / f"{folder.name}.json"
        build_coco(folder, out, progress=False)
        datasets.append(json.loads(out.read_text()))
    for key in ("categories", "annotations"):
        assert datasets[0][key] == datasets[1][key]


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"points": [(0, 0), (math.inf, 1), (2, 2)]}, "points: inf is not a finite number"),
        ({"points": np.array([[0.0, 0.0], [np.nan, 1.0]])}, "points: nan is not a finite number"),
        ({"points": [(0, 0, 1)]}, "points: (0, 0, 1) is not an x, y pair"),
        ({"points": [("1", "x")]}, "points: ('1', 'x') is not an x, y pair"),
        ({"points": [(5e-324, 1)]}, "so close to 0 that it does not read back"),
        ({"points": []}, "no coordinates: an empty shape cannot be written"),
        ({"label": "a\x07b", "points": [(1, 1)]}, "label holds the control character U+0007"),
        ({"description": "\ufffe", "points": [(1, 1)]}, "U+FFFE or U+FFFF"),
        ({"label": "caf\udce9", "points": [(1, 1)]}, "label is not UTF-8 text"),
        ({"radius": "3", "points": [(1, 1)]}, "'radius' is not a field of a Polygon"),
    ],
)
def test_a_shape_that_cannot_be_written_is_an_error_naming_it(fields, message, tmp_path):
    target = tmp_path / "kept.xml"
    target.write_text("old")
    with pytest.raises((ValueError, Exception)) as caught:
        write_annotation_file(target, IMAGE, [new_shape("Polygon", index="5", **fields)])
    assert caught.type is ValueError
    assert message in str(caught.value)
    assert target.read_text() == "old"


def test_a_shape_of_read_file_with_text_that_is_no_number_is_refused(xml_file, tmp_path):
    contents = read_file(
        xml_file(
            '<Annotation><User/><Polygon Index="3"><Point>1,2abc</Point><Point>2,2</Point>'
            "<Point>0,0</Point></Polygon></Annotation>"
        )
    )
    with pytest.raises(ValueError, match=r'^Polygon Index="3": points: "2abc" is not a number$'):
        write_annotation_file(tmp_path / "out.xml", contents.image, contents.shapes)
    assert not (tmp_path / "out.xml").exists()


def test_hostile_text_is_written_as_text(tmp_path, capfd):
    markup = "<script>alert(1)</script> &amp; ]]> \"'\t\n\r end"
    shapes = [
        new_shape(
            "Polygon",
            index='1" onload="x',
            label=markup,
            description=markup,
            points=[(0, 0), (1, 0), (1, 1)],
        ),
        new_shape("Text", index="2", position=[(0, 0)], content="<![CDATA[x]]>\n  "),
    ]
    image = {
        "file_name": "<img src=x onerror=alert(1)>\u00e9\u2028.png",
        "width": "1",
        "height": "1",
    }
    path = tmp_path / "hostile.xml"
    write_annotation_file(path, image, shapes, user=USER)
    text = path.read_bytes()
    assert b"<script" not in text and b"<img" not in text and b"<![CDATA[x" not in text
    assert _quiet(capfd, native.parse_polygon_annotations, str(path)) == [shapes[0].record]
    assert _quiet(capfd, native.parse_text_annotations, str(path)) == [shapes[1].record]
    assert (
        _quiet(capfd, native.parse_image_information, str(path))["file_name"] == image["file_name"]
    )


def test_a_path_that_is_not_utf8_is_written_and_read(tmp_path):
    path = os.fsencode(tmp_path) + b"/scan-\xff.xml"
    write_annotation_file(
        path, IMAGE, [new_shape("PointObject", index="1", points=[(1, 1)])], user=USER
    )
    assert read_file(path).shapes[0].record["points"] == "1,1"


def test_masks_hold_their_shapes(tmp_path, capfd):
    shapes = [
        new_shape("Rectangle", index="1", mask="4", points=[(0, 0), (2, 2)]),
        new_shape("Polygon", index="2", points=[(0, 0), (1, 0), (1, 1)]),
    ]
    masks = [{"index": "4", "color": "#0f0", "description": "lung"}]
    path = str(_written(tmp_path, shapes, masks))
    assert _quiet(capfd, native.parse_rectangle_annotations, path)[0]["mask_id"] == "4"
    assert read_file(path).masks[0].description == "lung"
    with pytest.raises(ValueError, match=r'Polygon Index="2": its mask \(Index "9"\) is not given'):
        _written(tmp_path, [new_shape("Polygon", index="2", mask="9", points=[(0, 0)])])
    with pytest.raises(ValueError, match="a Ruler is not read as part of a mask"):
        new_shape("Ruler", index="1", mask="4", start_point=[(0, 0)])


def test_an_output_that_cannot_be_written_raises_naming_it(tmp_path):
    target = tmp_path / "missing" / "out.xml"
    with pytest.raises(RuntimeError, match="missing/out.xml"):
        write_annotation_file(target, IMAGE, [new_shape("PointObject", index="1", points=[(1, 1)])])
