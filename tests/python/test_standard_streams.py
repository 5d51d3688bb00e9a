import json
import locale
import os
import textwrap

import pytest

SHAPES_XML = """\
    <Annotation>
      <User/>
      <LabelList><Label LabelType="a"/></LabelList>
      <Polygon Label="a">{points}</Polygon>
    </Annotation>
    """


def polygon_file(xml_file, *points: str) -> str:
    return xml_file(SHAPES_XML.format(points="".join(f"<Point>{p}</Point>" for p in points)))


# Each case: the calls the child makes (the paths are in argv), and what the
# process's standard output must hold afterwards, as argv indices.
@pytest.mark.parametrize(
    ("calls", "printed"),
    [
        ("q.parse_image_information(argv[1]); q.parse_label_list(argv[1])", [1, 1]),
        ("q.get_all_annotations(argv[1])", [1]),
        ("q.generate_coco_json(argv[1], argv[2])", [1]),
        ("q.calculate_bounding_box([1.0, 2.0])", []),
        (
            """
         try: q.parse_rectangle_annotations(argv[3])
         except RuntimeError: pass
         q.parse_user_information(argv[1])
         """,
            [3, 1],
        ),
        (
            """
         try: q.parse_image_information(7)
         except TypeError: pass
         """,
            [],
        ),
    ],
    ids=[
        "two readers",
        "all annotations",
        "coco conversion",
        "bounding box",
        "failed load",
        "argument refused",
    ],
)
def test_each_load_writes_its_path_without_line_end(
    calls, printed, data_file, tmp_path, run_python
):
    argv = [
        "-c",
        data_file("py_coco_shapes.xml"),
        str(tmp_path / "out.json"),
        str(tmp_path / "absent.xml"),
    ]
    body = textwrap.dedent(calls)
    child = run_python(
        f"import quorin_python_implementation as q\nfrom sys import argv\n{body}\n", *argv[1:]
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == b"".join(os.fsencode(argv[i]) for i in printed)
    assert child.stderr == b""


def test_bytes_path_is_written_byte_for_byte(xml_file, run_python):
    path = os.fsencode(xml_file("<A/>", name="Größe.xml"))
    child = run_python(
        """
        import sys
        import quorin_python_implementation as q
        q.parse_image_information(bytes.fromhex(sys.argv[1]))
        """,
        path.hex(),
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == path


def test_library_output_bypasses_python_streams(xml_file, tmp_path, run_python):
    xml_path = polygon_file(xml_file, "1,2", "oops", "1e999", "3,4")
    out_path = tmp_path / "out.json"
    child = run_python(
        """
        import contextlib, io, sys
        import quorin_python_implementation as q
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            q.generate_coco_json(sys.argv[1], sys.argv[2])
        if out.getvalue() or err.getvalue():
            sys.exit(f"Python streams received {out.getvalue()!r} {err.getvalue()!r}")
        """,
        xml_path,
        str(out_path),
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == os.fsencode(xml_path)
    assert child.stderr == (
        b"Invalid argument: invalid stod argument\nOut of range: stod argument out of range\n"
    )
    annotation = json.loads(out_path.read_text(encoding="utf-8"))["annotations"][0]
    assert annotation["segmentation"] == [[1.0, 2.0, 3.0, 4.0, 1.0, 2.0]]


COMMA_LOCALE = "de_DE.UTF-8"


def comma_locale_is_available() -> bool:
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, COMMA_LOCALE)
        return locale.localeconv()["decimal_point"] == ","
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


@pytest.mark.skipif(
    not comma_locale_is_available(),
    reason=f"the locale {COMMA_LOCALE} is not installed (Debian: locales-all)",
)
def test_coordinates_are_read_the_same_under_a_comma_decimal_locale(xml_file, tmp_path, run_python):
    xml_path = polygon_file(xml_file, "1.5,2.25", "-0.5,1e1", "0x1.8p1,7")
    out_path = tmp_path / "out.json"
    child = run_python(
        f"""
        import locale, sys
        import quorin_python_implementation as q
        locale.setlocale(locale.LC_ALL, "{COMMA_LOCALE}")
        assert locale.localeconv()["decimal_point"] == ","
        q.generate_coco_json(sys.argv[1], sys.argv[2])
        """,
        xml_path,
        str(out_path),
    )
    assert child.returncode == 0, child.stderr
    assert child.stderr == b""
    annotation = json.loads(out_path.read_text(encoding="utf-8"))["annotations"][0]
    assert annotation["segmentation"] == [[1.5, 2.25, -0.5, 10.0, 3.0, 7.0, 1.5, 2.25]]
    assert annotation["bbox"] == [-0.5, 2.25, 3.5, 7.75]
