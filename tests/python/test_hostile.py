"""Hostile and damaged annotation files through the Python surface: each
gives the documented result or a clear error, never a crash, a hang or a
changed output file. Large inputs are generated into the test's folder."""

import json
import os

import pytest
import quorin_python_implementation as q

HEADER = '<User Time="t"/><LabelList><Label LabelType="A"/></LabelList>'
HUNDRED_MB = 100_000_000


def write(folder, data, name="input.xml"):
    path = folder / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


LAUGHS = (
    '<?xml version="1.0"?>\n<!DOCTYPE Root [\n<!ENTITY lol "lol">\n'
    + "".join(
        f'<!ENTITY lol{i} "{("&lol" + str(i - 1 if i > 1 else "") + ";") * 10}">\n'
        for i in range(1, 10)
    )
    + ']>\n<Root><Rectangle Index="1" Description="&lol9;"><Center>&lol9;</Center></Rectangle></Root>'
)


def rectangles_of_every_kind(path):
    """get_all_annotations' rectangles: its walk makes objects every 16,384 elements or so."""
    return q.get_all_annotations(path)["Rectangle"]


@pytest.mark.parametrize(
    "data, function, key, expected",
    [
        pytest.param(
            "<a>" * 200_000 + '<Rectangle Index="7"/>' + "</a>" * 200_000,
            q.parse_rectangle_annotations,
            "index",
            "7",
            id="nesting-200000-deep",
        ),
        pytest.param(
            "<a>" * 200_000 + '<Rectangle Index="7"/>' + "</a>" * 200_000,
            rectangles_of_every_kind,
            "index",
            "7",
            id="nesting-200000-deep-every-kind",
        ),
        pytest.param(
            '<Rectangle Description="' + "v" * HUNDRED_MB + '"/>',
            q.parse_rectangle_annotations,
            "description",
            "v" * HUNDRED_MB,
            id="100-MB-attribute",
        ),
        pytest.param(
            "<Text Index='1'><Content>" + "c" * HUNDRED_MB + "</Content></Text>",
            q.parse_text_annotations,
            "content",
            "c" * HUNDRED_MB,
            id="100-MB-text",
        ),
        pytest.param(
            "<Rectangle " + " ".join(f'a{i}="x"' for i in range(100_000)) + ' Label="last"/>',
            q.parse_rectangle_annotations,
            "label",
            "last",
            id="100000-attributes",
        ),
        pytest.param(
            LAUGHS,
            q.parse_rectangle_annotations,
            "description",
            "&lol9;",
            id="billion-laughs-attribute",
        ),
        pytest.param(
            LAUGHS, q.parse_rectangle_annotations, "center", "&lol9;", id="billion-laughs-text"
        ),
        pytest.param(
            '\ufeff<Rectangle Description="caf\u00e9 \U0001f600"/>'.encode("utf-16-le"),
            q.parse_rectangle_annotations,
            "description",
            "caf\u00e9 \U0001f600",
            id="utf-16-le-bom",
        ),
        pytest.param(
            '\ufeff<Rectangle Description="caf\u00e9"/>'.encode("utf-16-be"),
            q.parse_rectangle_annotations,
            "description",
            "caf\u00e9",
            id="utf-16-be-bom",
        ),
        pytest.param(
            '\ufeff<Rectangle Description="\U0001f600"/>'.encode("utf-32-le"),
            q.parse_rectangle_annotations,
            "description",
            "\U0001f600",
            id="utf-32-le-bom",
        ),
        pytest.param(
            '\ufeff<Rectangle Description="caf\u00e9"/>'.encode("utf-32-be"),
            q.parse_rectangle_annotations,
            "description",
            "caf\u00e9",
            id="utf-32-be-bom",
        ),
        pytest.param(
            b'<?xml version="1.0" encoding="ISO-8859-1"?><Rectangle Description="caf\xe9 \xb0"/>',
            q.parse_rectangle_annotations,
            "description",
            "caf\u00e9 \u00b0",
            id="latin-1-declaration",
        ),
        pytest.param(
            '<Rectangle Description="ab&#0;cd"/>',
            q.parse_rectangle_annotations,
            "description",
            "ab",
            id="nul-character-reference-ends-the-value",
        ),
    ],
)
def test_hostile_file_gives_the_documented_value(tmp_path, data, function, key, expected):
    records = function(write(tmp_path, data))
    assert len(records) == 1
    assert records[0][key] == expected


def test_external_entity_is_not_expanded_and_the_file_it_names_is_not_read(tmp_path):
    secret = write(tmp_path, "<Secret>do not read</Secret>", "secret.xml")
    path = write(
        tmp_path,
        f'<?xml version="1.0"?>\n<!DOCTYPE Root [<!ENTITY s SYSTEM "file://{secret}">]>\n'
        f'<Root>{HEADER}<Text Index="1"><Content>&s;</Content></Text></Root>',
    )
    assert q.parse_text_annotations(path)[0]["content"] == "&s;"
    output = tmp_path / "out.json"
    q.generate_coco_json(path, str(output))
    assert "do not read" not in output.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "data, position",
    [
        pytest.param(b'<Rectangle Description="a\xffb"/>', 1, id="invalid-utf-8-bytes"),
        pytest.param(b'<Rectangle Description="a&#xD800;b"/>', 1, id="surrogate-reference"),
    ],
)
def test_value_that_is_not_utf8_raises_unicode_decode_error(tmp_path, data, position):
    with pytest.raises(UnicodeDecodeError) as raised:
        q.parse_rectangle_annotations(write(tmp_path, data))
    assert raised.value.start == position
    with pytest.raises(UnicodeDecodeError):
        q.get_all_annotations(write(tmp_path, data))


@pytest.mark.parametrize(
    "label, message",
    [
        pytest.param(
            b"A\xff",
            "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF",
            id="invalid-utf-8-bytes",
        ),
        pytest.param(
            b"&#xDFFF;",
            "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xBF",
            id="surrogate-reference",
        ),
    ],
)
def test_coco_export_of_text_that_is_not_utf8_fails_and_keeps_the_file(tmp_path, label, message):
    path = write(
        tmp_path,
        b'<Root><User Time="t"/><LabelList><Label LabelType="' + label + b'"/></LabelList></Root>',
    )
    output = tmp_path / "out.json"
    output.write_text("previous contents")
    with pytest.raises(RuntimeError) as raised:
        q.generate_coco_json(path, str(output))
    assert str(raised.value) == message
    assert output.read_text() == "previous contents"
    assert sorted(os.listdir(tmp_path)) == ["input.xml", "out.json"]


@pytest.mark.parametrize(
    "data, message",
    [
        pytest.param(b"", "Failed to load xml file: No document element found", id="empty-file"),
        pytest.param(
            b'<?xml version="1.0"?>\n',
            "Failed to load xml file: No document element found",
            id="only-a-declaration",
        ),
        pytest.param(
            b"<Root><Rectangle",
            "Failed to load xml file: Error parsing start element tag",
            id="truncated",
        ),
    ],
)
def test_unloadable_file_raises_the_loader_message(tmp_path, data, message):
    with pytest.raises(RuntimeError) as raised:
        q.parse_rectangle_annotations(write(tmp_path, data))
    assert str(raised.value) == message


def test_directory_as_input_is_an_unreadable_file(tmp_path):
    for function in (q.parse_image_information, q.get_all_annotations):
        with pytest.raises(RuntimeError) as raised:
            function(str(tmp_path))
        assert str(raised.value) == "Failed to load xml file: Error reading from file/stream"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda folder: os.mkfifo(folder / "fifo.xml") or folder / "fifo.xml", id="fifo"
        ),
        pytest.param(lambda folder: "/dev/zero", id="endless-device"),
    ],
)
def test_file_that_is_not_a_regular_file_is_refused_without_blocking(tmp_path, make):
    path = str(make(tmp_path))
    for function in (q.parse_rectangle_annotations, q.get_all_annotations):
        with pytest.raises(RuntimeError) as raised:
            function(path)
        assert str(raised.value) == "Failed to load xml file: Error reading from file/stream"
    with pytest.raises(RuntimeError, match="^Failed to load xml file: Error reading"):
        q.generate_coco_json(path, str(tmp_path / "out.json"))
    assert not (tmp_path / "out.json").exists()


def test_directory_as_output_fails_and_stays_empty(tmp_path):
    path = write(tmp_path, f"<Root>{HEADER}</Root>")
    target = tmp_path / "target"
    target.mkdir()
    with pytest.raises(RuntimeError) as raised:
        q.generate_coco_json(path, str(target))
    assert str(raised.value) == f"Failed to write COCO file: {target}: Is a directory"
    assert os.listdir(target) == []


NUMBERS = (
    f"<Root>{HEADER}"
    '<Rectangle Label="A"><Point>inf,nan</Point><Point>0,0</Point><Point>0x1p3,1e999</Point>'
    "<Point>-1e99999,4</Point></Rectangle>"
    '<Polygon Label="A"><Point>nan,1</Point><Point>3,4</Point><Point>'
    + "x," * 3000
    + "5,6</Point></Polygon></Root>"
)


def test_hostile_numbers_keep_the_coco_file_valid_json(tmp_path, capfd):
    output = tmp_path / "out.json"
    q.generate_coco_json(write(tmp_path, NUMBERS), str(output))
    text = output.read_text(encoding="utf-8")
    assert "NaN" not in text and "Infinity" not in text
    rectangle, polygon = json.loads(text)["annotations"]
    # 1e999 is out of range and skipped, so 4 is the third corner's y.
    assert rectangle["segmentation"] == [[None, None, 8.0, None, 8.0, 4.0, None, 4.0, None, None]]
    assert rectangle["bbox"] == [None, None, None, None]
    assert polygon["segmentation"] == [[None, 1.0, 3.0, 4.0, 5.0, 6.0, None, 1.0]]
    assert polygon["bbox"] == [None, 1.0, None, 5.0]
    errors = capfd.readouterr().err.splitlines()
    assert errors.count("Invalid argument: invalid stod argument") == 3000
    assert errors.count("Out of range: stod argument out of range") == 2


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("with spaces.xml", id="spaces"),
        pytest.param("r\u00e9sultat \u65e5\u672c.xml", id="non-ascii"),
        # The output name, with ".json", is 255 bytes: the longest a name may be.
        pytest.param("n" * 250 + ".xml", id="longest-name"),
        pytest.param(("d" * 200 + "/") * 15 + "deep.xml", id="long-path"),
    ],
)
def test_unusual_paths_read_and_write(tmp_path, monkeypatch, name):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        f'<Root>{HEADER}<Rectangle Index="1" Label="A"><Point>1,2</Point>'
        "<Point>3,2</Point><Point>3,4</Point></Rectangle></Root>"
    )
    output = path.with_suffix(".json")
    assert q.parse_rectangle_annotations(str(path))[0]["index"] == "1"
    assert q.parse_rectangle_annotations(os.fsencode(path))[0]["index"] == "1"
    q.generate_coco_json(str(path), str(output))
    assert json.loads(output.read_text(encoding="utf-8"))["categories"][0]["name"] == "A"
    assert sorted(os.listdir(path.parent)) == sorted([path.name, output.name])

    monkeypatch.chdir(path.parent)
    relative_output = "relative " + output.name[-20:]
    q.generate_coco_json(path.name, relative_output)
    assert (
        json.loads((path.parent / relative_output).read_text(encoding="utf-8"))["images"]["id"] == 1
    )


def test_name_longer_than_the_system_allows_is_not_found(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        q.parse_rectangle_annotations(str(tmp_path / ("n" * 300)))
    assert str(raised.value) == "Failed to load xml file: File was not found"


def test_path_with_a_nul_names_no_file(tmp_path):
    # The part before the NUL is a real file; it must not be the one read or written.
    path = write(tmp_path, f'<Root>{HEADER}<Ruler Index="1"/></Root>')
    for function in (q.parse_rectangle_annotations, q.get_all_annotations):
        with pytest.raises(RuntimeError) as raised:
            function(path + "\0.other")
        assert str(raised.value) == "Failed to load xml file: File was not found"
    output = tmp_path / "out.json"
    output.write_text("old")
    with pytest.raises(RuntimeError) as raised:
        q.generate_coco_json(path, str(output) + "\0.other")
    assert str(raised.value) == f"Failed to write COCO file: {output}\\0.other: Invalid argument"
    assert output.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["input.xml", "out.json"]
