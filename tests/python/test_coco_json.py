import json
import os
import time

import pytest
import quorin_python_implementation as q

OLD_CONTENTS = b'{"earlier": "conversion"}\n'


def read_ordered(path) -> list:
    """The JSON document with every object as a list of (key, value) pairs."""
    with open(path, encoding="utf-8") as file:
        return json.load(file, object_pairs_hook=list)


def annotation(id_, category_id, segmentation, bbox, area, mask=None):
    members = [
        ("id", id_),
        ("image_id", 1),
        ("category_id", category_id),
        ("segmentation", [segmentation]),
        ("bbox", bbox),
        ("area", area),
        ("iscrowd", 0),
    ]
    return members + ([mask] if mask else [])


# py_coco_shapes.xml lists a polygon and a circle inside mask 7, then a polygon
# and a rectangle outside: ids follow the kinds (rectangles, circles, polygons),
# not the file.
EXPECTED_SHAPES = {
    "images": [
        ("id", 1),
        ("height", "128"),
        ("width", "256"),
        ("file_name", "knie_rechts.png"),
        ("license", None),
        ("flickr_url", None),
        ("coco_url", None),
        ("date_captured", "2026-01-02 03:04:05"),
    ],
    "categories": [
        [("id", 1), ("name", "Läsion"), ("supercategory", "")],
        [("id", 2), ("name", "bone"), ("supercategory", "")],
    ],
    "masks": [
        [("id", 1), ("description", "Gelenk"), ("index", "7"), ("color", "#0000FF")],
        [("id", 1), ("description", "leer"), ("index", "8"), ("color", "")],
    ],
    "annotations": [
        annotation(
            1,
            2,
            [10.0, 20.0, 30.0, 20.0, 30.0, 50.0, 10.0, 50.0, 10.0, 20.0],
            [10.0, 20.0, 20.0, 30.0],
            600.0,
        ),
        annotation(2, 1, [90.0, 100.0], [90.0, 90.0, 20.0, 20.0], None, ("mask_id", "7")),
        annotation(
            3,
            2,
            [0.0, 0.0, 4.0, 0.0, 4.0, 3.0, 0.0, 0.0],
            [0.0, 0.0, 4.0, 3.0],
            12.0,
            ("maskId", "7"),
        ),
        annotation(4, 1, [1.5, 2.5, 3.5, 2.5, 1.5, 2.5], [1.5, 2.5, 2.0, 0.0], 0.0),
    ],
}


def test_conversion_writes_the_document_in_member_order(data_file, tmp_path):
    out_path = tmp_path / "shapes.json"
    before = time.localtime()
    assert q.generate_coco_json(data_file("py_coco_shapes.xml"), str(out_path)) is None
    after = time.localtime()

    document = read_ordered(out_path)
    assert [key for key, _ in document] == [
        "info",
        "license",
        "images",
        "categories",
        "masks",
        "annotations",
    ]
    members = dict(document)
    info = members["info"]
    assert [key for key, _ in info] == [
        "description",
        "url",
        "year",
        "version",
        "contributor",
        "date_created",
    ]
    info = dict(info)
    assert info["description"].startswith("Copyright")
    assert "Tamsorel" in info["description"]
    assert info["description"].endswith("Quorin XML in COCO format")
    assert info["url"] is None
    assert info["year"] in {str(before.tm_year), str(after.tm_year)}
    assert info["date_created"] in {
        time.strftime("%Y/%m/%d", before),
        time.strftime("%Y/%m/%d", after),
    }
    assert (info["version"], info["contributor"]) == ("1.0", "Tamsorel")
    assert members["license"] == [("id", None), ("name", None), ("url", None)]
    for key, expected in EXPECTED_SHAPES.items():
        assert members[key] == expected, key


def test_document_is_pretty_printed_utf8_without_final_line_end(data_file, tmp_path):
    out_path = tmp_path / "shapes.json"
    q.generate_coco_json(data_file("py_coco_shapes.xml"), str(out_path))
    text = out_path.read_bytes().decode("utf-8")
    # Python's own indent-4 form matches for this document: floats with a
    # fraction, no empty containers, text outside ASCII left unescaped.
    assert text == json.dumps(json.loads(text), indent=4, ensure_ascii=False)
    assert '"name": "Läsion"' in text
    assert text.endswith("\n}")


def test_existing_output_file_is_replaced_completely(data_file, tmp_path):
    out_path = tmp_path / "shapes.json"
    out_path.write_bytes(b"x" * 100_000)
    q.generate_coco_json(data_file("py_coco_shapes.xml"), str(out_path))
    assert read_ordered(out_path)[0][0] == "info"
    assert sorted(os.listdir(tmp_path)) == ["shapes.json"]


def test_file_without_shapes_masks_or_labels(xml_file, tmp_path):
    out_path = tmp_path / "empty.json"
    q.generate_coco_json(
        xml_file("<Annotation><User Time='t'/><Ellipse Label='x'/></Annotation>"), str(out_path)
    )
    members = dict(read_ordered(out_path))
    assert (members["categories"], members["masks"], members["annotations"]) == ([], [], [])
    assert dict(members["images"])["height"] == ""
    assert '"masks": [],' in out_path.read_text(encoding="utf-8")


LABELS = '<LabelList><Label LabelType="a"/></LabelList>'


@pytest.mark.parametrize(
    ("content", "error", "message"),
    [
        (
            "<Annotation><LabelList/>",
            RuntimeError,
            "Failed to load xml file: Start-end tags mismatch",
        ),
        (
            f"<Annotation>{LABELS}<Rectangle Label='a'/></Annotation>",
            RuntimeError,
            "Invalid xml format",
        ),
        (
            f"<Annotation><User/>{LABELS}<Polygon Label='b'><Point>1,2</Point></Polygon></Annotation>",
            IndexError,
            "invalid map<K, T> key",
        ),
        (
            f"<Annotation><User/>{LABELS}<Polygon><Point>1,2</Point></Polygon></Annotation>",
            IndexError,
            "invalid map<K, T> key",
        ),
        (
            f"<Annotation><User/>{LABELS}<Rectangle Index='3' Label='a'>"
            "<Point>1,2</Point><Point>3,4</Point></Rectangle></Annotation>",
            ValueError,
            "Rectangle with Index 3 has 4 coordinates; at least 6 are needed",
        ),
        (
            f"<Annotation><User/>{LABELS}<Circle Index='5' Label='a'><Center>1,1</Center></Circle>"
            "</Annotation>",
            ValueError,
            "Circle with Index 5 has 0 coordinates; at least 1 are needed",
        ),
        (
            f"<Annotation><User/>{LABELS}<Circle Index='6' Label='a'><Center>1</Center>"
            "<Point>1,2</Point></Circle></Annotation>",
            ValueError,
            "Circle with Index 6 has a center of 1 coordinates; at least 2 are needed",
        ),
        (
            f"<Annotation><User/>{LABELS}<Polygon Index='7' Label='a'><Point>x</Point></Polygon>"
            "</Annotation>",
            ValueError,
            "Polygon with Index 7 has 0 coordinates; at least 2 are needed",
        ),
        (
            b"<Annotation><User UserID='ok'/><ImageInformation><FileName>scan\xff.png</FileName>"
            b"</ImageInformation></Annotation>",
            RuntimeError,
            "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF",
        ),
        (
            b"<Annotation><User/><LabelList><Label LabelType='a'/></LabelList>"
            b"<Polygon Index='\xff7' Label='a'><Point>4</Point></Polygon></Annotation>",
            ValueError,
            "Polygon with Index \\xff7 has 1 coordinates; at least 2 are needed",
        ),
    ],
    ids=[
        "malformed",
        "no user",
        "unknown label",
        "no label",
        "rectangle of two points",
        "circle without point",
        "circle with short center",
        "polygon without number",
        "invalid utf-8",
        "index not utf-8",
    ],
)
def test_failed_conversion_leaves_the_output_file_alone(
    content, error, message, xml_file, tmp_path
):
    out_path = tmp_path / "out.json"
    out_path.write_bytes(OLD_CONTENTS)
    xml_path = xml_file(content, name="in.xml")
    with pytest.raises(error) as raised:
        q.generate_coco_json(xml_path, str(out_path))
    assert str(raised.value) == message
    assert out_path.read_bytes() == OLD_CONTENTS
    assert sorted(os.listdir(tmp_path)) == ["in.xml", "out.json"]


def test_failed_conversion_creates_no_output_file(xml_file, tmp_path):
    with pytest.raises(RuntimeError):
        q.generate_coco_json(xml_file("<Annotation/>"), str(tmp_path / "out.json"))
    assert not (tmp_path / "out.json").exists()


def test_invalid_utf8_is_a_decode_error_for_the_readers(xml_file):
    path = xml_file(
        b"<Annotation><User UserID='ok'/><ImageInformation><FileName>scan\xff.png"
        b"</FileName></ImageInformation></Annotation>"
    )
    with pytest.raises(UnicodeDecodeError):
        q.parse_image_information(path)
    assert q.parse_user_information(path)["user_id"] == "ok"


def test_labels_of_an_earlier_conversion_do_not_resolve(data_file, xml_file, tmp_path):
    first = tmp_path / "first.json"
    q.generate_coco_json(data_file("py_coco_shapes.xml"), str(first))
    written = first.read_bytes()
    # "bone" is a category of the file just converted, but not of this one.
    unlabelled = xml_file(
        "<Annotation><User/><Polygon Label='bone'><Point>1,2</Point></Polygon></Annotation>"
    )
    with pytest.raises(IndexError) as raised:
        q.generate_coco_json(unlabelled, str(first))
    assert str(raised.value) == "invalid map<K, T> key"
    assert first.read_bytes() == written


def test_labels_resolve_through_the_file_s_own_list_only(xml_file, tmp_path):
    # The second file numbers "b" as 1; the first file's id 2 for it must not stick.
    first = xml_file(
        "<Annotation><User/><LabelList><Label LabelType='a'/><Label LabelType='b'/>"
        "</LabelList></Annotation>"
    )
    second = xml_file(
        "<Annotation><User/><LabelList><Label LabelType='b'/></LabelList>"
        "<Polygon Label='b'><Point>1,2</Point></Polygon></Annotation>"
    )
    q.generate_coco_json(first, str(tmp_path / "first.json"))
    q.generate_coco_json(second, str(tmp_path / "second.json"))
    members = dict(read_ordered(tmp_path / "second.json"))
    assert dict(members["annotations"][0])["category_id"] == 1


@pytest.mark.parametrize(
    ("target", "reason"),
    [
        ("missing_folder/out.json", "No such file or directory"),
        ("a_folder", "Is a directory"),
        # A folder name that is not UTF-8, as os.fsdecode gives it.
        ("missing_\udcff/out.json", "No such file or directory"),
    ],
)
def test_output_path_that_cannot_be_written_raises(target, reason, data_file, tmp_path):
    (tmp_path / "a_folder").mkdir()
    (tmp_path / "a_folder" / "kept.txt").write_bytes(OLD_CONTENTS)
    out_path = str(tmp_path / target)
    with pytest.raises(RuntimeError) as raised:
        q.generate_coco_json(data_file("py_coco_shapes.xml"), out_path)
    assert str(raised.value) == f"Failed to write COCO file: {out_path}: {reason}"
    assert sorted(os.listdir(tmp_path)) == ["a_folder"]
    assert os.listdir(tmp_path / "a_folder") == ["kept.txt"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_output_folder_without_write_permission_raises(data_file, tmp_path):
    folder = tmp_path / "read_only"
    folder.mkdir()
    (folder / "out.json").write_bytes(OLD_CONTENTS)
    folder.chmod(0o555)
    try:
        with pytest.raises(RuntimeError) as raised:
            q.generate_coco_json(data_file("py_coco_shapes.xml"), str(folder / "out.json"))
    finally:
        folder.chmod(0o755)
    assert (
        str(raised.value) == f"Failed to write COCO file: {folder / 'out.json'}: Permission denied"
    )
    assert (folder / "out.json").read_bytes() == OLD_CONTENTS


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
def test_full_device_raises(data_file):
    with pytest.raises(RuntimeError) as raised:
        q.generate_coco_json(data_file("py_coco_shapes.xml"), "/dev/full")
    assert str(raised.value) == "Failed to write COCO file: /dev/full: No space left on device"
