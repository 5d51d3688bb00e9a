import itertools
import sys
import threading
import time

import pytest
import quorin_python_implementation as q

FILE_READERS = [
    "parse_image_information",
    "parse_user_information",
    "parse_rectangle_annotations",
    "parse_line_annotations",
    "parse_polygon_annotations",
    "parse_circle_annotations",
    "parse_freehand_contour_annotations",
    "parse_ruler_annotations",
    "parse_ellipse_annotations",
    "parse_text_annotations",
    "parse_label_list",
    "get_all_annotations",
]

# Every record of py_every_kind.xml, keys written in the order that Python must
# receive them (ascending byte order), so that comparing item lists also checks
# the order.
EVERY_KIND = {
    "Angle": [
        {
            "center": "0,0",
            "color": "",
            "description": "",
            "index": "12",
            "label": "",
            "points": "1,0,0,0,0,1",
        },
        # The Angle part of the CobbAngle carries an Index, so it is listed as well.
        {
            "center": "9,9",
            "color": "",
            "description": "",
            "index": "16",
            "label": "",
            "points": "8,8,9,9",
        },
    ],
    "ArrowText": [
        {
            "backgroundColor": "",
            "center": "5,5",
            "color": "#FF00FF",
            "description": "",
            "end_point": "10,10",
            "index": "14",
            "label": "",
            "shadowColor": "",
            "start_point": "0,0",
            "text": "arrow note",
            "textColor": "#000000",
        },
    ],
    "Circle": [
        {
            "center": "100,100",
            "color": "#0000FF",
            "description": "round",
            "index": "3",
            "label": "cyst",
            "points": "90,100",
        },
    ],
    "CobbAngle": [
        {
            "angle_center": "9,9",
            "angle_points": "8,8,9,9",
            "color": "#00FFFF",
            "description": "",
            "index": "15",
            "label": "spine",
            "polyline_center": "3,3",
            "polyline_points": "1,1,5,5",
        },
    ],
    "Deviation": [
        {
            "angle_center": "4,4",
            "angle_points": "",
            "color": "",
            "description": "",
            "index": "17",
            "label": "",
            "polyline_center": "",
            "polyline_points": "2,2",
        },
    ],
    "Ellipse": [
        {
            "axis_points": "40,50,60,50",
            "center": "50,50",
            "color": "",
            "description": "",
            "height_point": "50,40",
            "index": "5",
            "label": "mass",
            "points": "40,50,50,40",
        },
    ],
    "FreehandContour": [
        {
            "center": "",
            "color": "#ABCDEF",
            "description": "",
            "index": "6",
            "label": "",
            "points": "1,1,2,2",
        },
    ],
    "FreehandPolyLine": [
        {
            "center": "",
            "color": "",
            "description": "",
            "index": "11",
            "label": "",
            "points": "7,7,8,8",
        },
    ],
    "Line": [
        {
            "center": "",
            "color": "",
            "description": "",
            "end_point": "9,9",
            "index": "9",
            "label": "",
            "start_point": "0,0",
        },
    ],
    "PointObject": [
        {"color": "", "description": "", "index": "7", "label": "dot", "points": "5,6"},
    ],
    "PolyLine": [
        {
            "center": "1,2",
            "color": "#808080",
            "description": "",
            "index": "10",
            "label": "",
            "points": "1,1,2,3",
        },
    ],
    "Polygon": [
        {
            "center": "2,1",
            "color": "#00FF00",
            "description": "",
            "index": "2",
            "label": "cyst",
            "mask_id": "4",
            "points": "0,0,4,0,4,3",
        },
    ],
    "Rectangle": [
        {
            "center": "20,30",
            "color": "#FF0000",
            "description": "box in mask",
            "index": "1",
            "label": "mass",
            "mask_id": "4",
            "points": "10,20,30,20,30,50,10,50",
        },
    ],
    "Ruler": [
        {
            "center": "15,10",
            "color": "#FFFF00",
            "description": "",
            "end_point": "20,10",
            "index": "8",
            "label": "",
            "start_point": "10,10",
        },
    ],
    "Text": [
        {
            "backgroundColor": "#202020",
            "content": "Größe 4 mm",
            "description": "note",
            "index": "13",
            "label": "cyst",
            "labelColor": "#FFFFFF",
            "position": "20,20",
            "shadowColor": "#000000",
            "textColor": "#FFFF00",
        },
    ],
}

KIND_READERS = {
    "Rectangle": "parse_rectangle_annotations",
    "Circle": "parse_circle_annotations",
    "Ellipse": "parse_ellipse_annotations",
    "Polygon": "parse_polygon_annotations",
    "FreehandContour": "parse_freehand_contour_annotations",
    "Ruler": "parse_ruler_annotations",
    "Line": "parse_line_annotations",
    "Text": "parse_text_annotations",
}


def items_of(records):
    return [list(record.items()) for record in records]


def test_expected_records_are_written_in_byte_order():
    # Guards the table above: a record typed out of order would let the
    # item comparisons below accept a wrongly ordered result.
    for records in EVERY_KIND.values():
        for record in records:
            assert list(record) == sorted(record, key=str.encode)


@pytest.mark.parametrize("kind", sorted(KIND_READERS))
def test_reader_returns_its_records_in_key_order(kind, data_file):
    result = getattr(q, KIND_READERS[kind])(data_file("py_every_kind.xml"))
    assert items_of(result) == items_of(EVERY_KIND[kind])


def test_get_all_annotations_lists_the_fifteen_kinds_in_byte_order(data_file):
    result = q.get_all_annotations(data_file("py_every_kind.xml"))
    assert list(result) == [
        "Angle",
        "ArrowText",
        "Circle",
        "CobbAngle",
        "Deviation",
        "Ellipse",
        "FreehandContour",
        "FreehandPolyLine",
        "Line",
        "PointObject",
        "PolyLine",
        "Polygon",
        "Rectangle",
        "Ruler",
        "Text",
    ]
    for kind, records in result.items():
        assert items_of(records) == items_of(EVERY_KIND[kind]), kind


@pytest.mark.parametrize("kind", sorted(KIND_READERS))
def test_get_all_annotations_equals_the_single_reader(kind, data_file):
    path = data_file("py_every_kind.xml")
    assert items_of(q.get_all_annotations(path)[kind]) == items_of(
        getattr(q, KIND_READERS[kind])(path)
    )


def test_results_are_fresh_objects(data_file):
    path = data_file("py_every_kind.xml")
    first = q.parse_rectangle_annotations(path)
    first[0]["label"] = "changed"
    first.append({})
    assert items_of(q.parse_rectangle_annotations(path)) == items_of(EVERY_KIND["Rectangle"])


def test_header_readers(data_file):
    path = data_file("py_every_kind.xml")
    assert list(q.parse_image_information(path).items()) == [
        ("file_name", "slice_007.png"),
        ("height", "480"),
        ("width", "640"),
    ]
    assert list(q.parse_user_information(path).items()) == [
        ("mode", "Edit"),
        ("state", "Done"),
        ("time", "2026-05-06 07:08:09"),
        ("user_id", "reader-3"),
    ]
    assert items_of(q.parse_label_list(path)) == [
        [
            ("LabelColor", "#00FF00"),
            ("LabelDescription", "Cyst"),
            ("LabelDetail", "simple"),
            ("LabelType", "cyst"),
        ],
        [
            ("LabelColor", "#FF0000"),
            ("LabelDescription", ""),
            ("LabelDetail", ""),
            ("LabelType", "mass"),
        ],
    ]


def test_file_with_header_sections_only(xml_file):
    path = xml_file("""\
        <Annotation>
          <User UserID="u"/>
          <LabelList/>
        </Annotation>
        """)
    assert q.parse_image_information(path) == {"file_name": "", "height": "", "width": ""}
    assert q.parse_user_information(path) == {"mode": "", "state": "", "time": "", "user_id": "u"}
    assert q.parse_label_list(path) == []
    for name in KIND_READERS.values():
        assert getattr(q, name)(path) == []
    all_kinds = q.get_all_annotations(path)
    assert len(all_kinds) == 15 and all(records == [] for records in all_kinds.values())


# Text reaches Python as str whatever encoding the file declares.
@pytest.mark.parametrize(
    ("content", "file_name"),
    [
        (
            "<A><ImageInformation><FileName>Größe.png</FileName></ImageInformation></A>".encode(),
            "Größe.png",
        ),
        (
            '<?xml version="1.0" encoding="ISO-8859-1"?>'
            "<A><ImageInformation><FileName>Größe.png</FileName></ImageInformation></A>".encode(
                "latin-1"
            ),
            "Größe.png",
        ),
        (
            "\ufeff<A><ImageInformation><FileName>腹部 CT</FileName></ImageInformation></A>".encode(
                "utf-16-le"
            ),
            "腹部 CT",
        ),
        (
            b"<A><ImageInformation><FileName><![CDATA[a<b>&c]]></FileName></ImageInformation></A>",
            "a<b>&c",
        ),
        (
            b"<A><ImageInformation><FileName>&lt;&#x41;&amp;&#66;&gt;</FileName></ImageInformation></A>",
            "<A&B>",
        ),
    ],
    ids=["utf-8", "latin-1 declared", "utf-16 with byte order mark", "cdata", "references"],
)
def test_text_is_decoded_to_str(xml_file, content, file_name):
    assert q.parse_image_information(xml_file(content))["file_name"] == file_name


def test_value_that_is_not_utf8_raises_unicode_decode_error(xml_file):
    path = xml_file(b'<A><LabelList><Label LabelType="bad\xff"/></LabelList></A>')
    with pytest.raises(UnicodeDecodeError) as raised:
        q.parse_label_list(path)
    assert raised.value.object == b"bad\xff"


@pytest.mark.parametrize("name", FILE_READERS + ["generate_coco_json"])
@pytest.mark.parametrize(
    ("content", "description"),
    [
        (None, "File was not found"),
        ("directory", "Error reading from file/stream"),
        ("", "No document element found"),
        ("<Annotation><User></Annotation>", "Start-end tags mismatch"),
        ("<Annotation><User Mode=x/></Annotation>", "Error parsing element attribute"),
        ("<Annotation", "Error parsing start element tag"),
    ],
    ids=[
        "missing",
        "directory",
        "empty",
        "mismatched tags",
        "unquoted attribute",
        "unclosed start tag",
    ],
)
def test_file_that_cannot_be_loaded_raises_runtime_error(
    name, content, description, xml_file, tmp_path
):
    if content is None:
        path = str(tmp_path / "absent.xml")
    elif content == "directory":
        path = str(tmp_path)
    else:
        path = xml_file(content)
    arguments = (path, str(tmp_path / "out.json")) if name == "generate_coco_json" else (path,)
    with pytest.raises(RuntimeError) as raised:
        getattr(q, name)(*arguments)
    assert str(raised.value) == f"Failed to load xml file: {description}"
    assert not (tmp_path / "out.json").exists()


@pytest.mark.parametrize(
    "content",
    [
        "<Annotation><ImageInformation/></Annotation>",
        "<Annotation><user UserID='lower case'/></Annotation>",
    ],
    ids=["no User", "user in lower case"],
)
def test_parse_user_information_without_user_raises(xml_file, content):
    with pytest.raises(RuntimeError) as raised:
        q.parse_user_information(xml_file(content))
    assert str(raised.value) == "Invalid xml format"


def test_parse_user_information_finds_a_nested_user(xml_file):
    path = xml_file("<A><B><User UserID='first'/></B><User UserID='second'/></A>")
    assert q.parse_user_information(path)["user_id"] == "first"


@pytest.fixture
def default_switch_interval():
    interval = sys.getswitchinterval()
    yield
    sys.setswitchinterval(interval)


# With the smallest switch interval, every wait for the lock is too long: the
# call makes the first batch's objects as it reads and the rest at the end.
@pytest.mark.parametrize("interval", [None, 1e-6], ids=["as-it-reads", "rest-at-the-end"])
def test_records_made_in_batches_are_those_of_the_one_kind_readers(
    xml_file, records_across_batches, default_switch_interval, interval
):
    path = xml_file(records_across_batches())
    if interval is not None:
        sys.setswitchinterval(interval)
    every_kind = q.get_all_annotations(path)
    assert [len(every_kind[kind]) for kind in ("Polygon", "Circle", "Ruler")] == [6000] * 3
    for kind, reader in [
        ("Polygon", q.parse_polygon_annotations),
        ("Circle", q.parse_circle_annotations),
        ("Ruler", q.parse_ruler_annotations),
    ]:
        assert every_kind[kind] == reader(path), kind
    assert every_kind["Polygon"][6000 - 1]["mask_id"] == "5999"


RULERS = 300_000


def batches_seen_beside(path: str) -> int:
    """Runs get_all_annotations on a file of RULERS rulers while another thread watches
    Python's allocated blocks; returns how often they grew by a batch of records
    between two of its looks."""
    samples: list[int] = []
    done = threading.Event()

    def watch() -> None:
        while not done.is_set():
            samples.append(sys.getallocatedblocks())
            time.sleep(0.0001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        records = q.get_all_annotations(path)
    finally:
        done.set()
        watcher.join()
    assert len(records["Ruler"]) == RULERS
    return sum(later - earlier > 1000 for earlier, later in itertools.pairwise(samples))


# Each call reads the switch interval that the program set last. With one of a
# second the call makes every batch's objects as it reads the file, some 18
# batches; with 1e-7 s, which the interpreter keeps as 0, every wait for the
# lock is too long, so it makes the first batch as it reads and the rest at
# the end.
@pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="Python's allocator is not in use (PYTHONMALLOC=malloc)"
)
def test_a_changed_switch_interval_holds_from_the_next_call(xml_file, default_switch_interval):
    rulers = b"".join(b'<Ruler Index="%d"/>' % i for i in range(RULERS))
    path = xml_file(b"<Annotation>" + rulers + b"</Annotation>")
    seen = []
    for interval in (1.0, 1e-7, 1.0):
        sys.setswitchinterval(interval)
        seen.append(batches_seen_beside(path))
    assert seen[0] >= 3 and seen[1] <= 2 and seen[2] >= 3, seen


# Kind by kind in the order of the keys, as if no record had been made before
# the file was read to its end.
@pytest.mark.parametrize(
    ("polygon", "circle", "raised"),
    [
        (b"bad\xff", b"c", b"bad\xff"),
        (b"bad\xff", b"worse\xfe", b"worse\xfe"),
    ],
    ids=["a-polygon-early-in-the-file", "and-a-circle-late-in-it"],
)
def test_the_first_text_that_is_not_utf8_in_key_order_raises(
    xml_file, records_across_batches, polygon, circle, raised
):
    path = xml_file(records_across_batches(polygon, circle))
    with pytest.raises(UnicodeDecodeError) as error:
        q.get_all_annotations(path)
    assert error.value.object == raised
    assert len(q.get_all_annotations(xml_file(records_across_batches()))["Circle"]) == 6000
