import math
import os
import sysconfig
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest
import quorin_python_implementation as q

# (name, signature line, docstring) in registration order.
FUNCTIONS = [
    (
        "parse_image_information",
        "(arg0: str) -> dict[str, str]",
        "Parse image information from an XML file at the given path.",
    ),
    (
        "parse_user_information",
        "(arg0: str) -> dict[str, str]",
        "Parse user information from an XML file at the given path.",
    ),
    (
        "parse_rectangle_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse rectangle annotations from an XML file at the given path.",
    ),
    (
        "parse_line_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse line annotations from an XML file at the given path.",
    ),
    (
        "parse_polygon_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse polygon annotations from an XML file at the given path.",
    ),
    (
        "parse_circle_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse circle annotations from an XML file at the given path.",
    ),
    (
        "parse_freehand_contour_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse freehand contour annotations from an XML file at the given path.",
    ),
    (
        "parse_ruler_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse ruler annotations from an XML file at the given path.",
    ),
    (
        "parse_ellipse_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse ellipse annotations from an XML file at the given path.",
    ),
    (
        "parse_text_annotations",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse text annotations from an XML file at the given path.",
    ),
    (
        "parse_label_list",
        "(arg0: str) -> list[dict[str, str]]",
        "Parse label list from an XML file at the given path.",
    ),
    (
        "get_all_annotations",
        "(arg0: str) -> dict[str, list[dict[str, str]]]",
        "Get all annotations from an XML file at the given path.",
    ),
    (
        "calculate_bounding_box",
        "(arg0: list[float]) -> list[float]",
        "Calculate bounding box based on given points",
    ),
    (
        "generate_coco_json",
        "(arg0: str, arg1: str) -> None",
        "Generate COCO JSON file based on given XML file",
    ),
]
SIGNATURES = {name: signature for name, signature, _ in FUNCTIONS}
READERS = [name for name, signature, _ in FUNCTIONS if signature.startswith("(arg0: str)")]


def incompatible_arguments(name: str, invoked_with: str) -> str:
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURES[name]}\n\nInvoked with: {invoked_with}"
    )


def test_the_installed_module_is_imported_with_its_stub():
    module_file = Path(q.__file__)
    assert module_file.parent == Path(sysconfig.get_paths()["platlib"])
    assert module_file.name == "quorin_python_implementation" + sysconfig.get_config_var(
        "EXT_SUFFIX"
    )
    stub = module_file.with_name("quorin_python_implementation.pyi")
    stub_package = module_file.with_name("quorin_python_implementation-stubs") / "__init__.pyi"
    assert stub.read_text() == stub_package.read_text()


def test_module_holds_exactly_the_fourteen_functions_in_registration_order():
    public = [name for name in vars(q) if not name.startswith("__")]
    assert public == [name for name, _, _ in FUNCTIONS]
    assert all(callable(getattr(q, name)) for name in public)


def test_module_has_no_docstring():
    assert q.__doc__ is None


@pytest.mark.parametrize(
    ("name", "signature", "docstring"), FUNCTIONS, ids=[f[0] for f in FUNCTIONS]
)
def test_docstring_is_signature_line_then_row_docstring(name, signature, docstring):
    assert getattr(q, name).__doc__ == f"{name}{signature}\n\n{docstring}\n"


@pytest.mark.parametrize("name", [f[0] for f in FUNCTIONS])
def test_arguments_cannot_be_passed_by_keyword(name):
    arguments = {"arg0": [1.0, 2.0]} if name == "calculate_bounding_box" else {"arg0": "a.xml"}
    if name == "generate_coco_json":
        arguments["arg1"] = "b.json"
    with pytest.raises(TypeError) as raised:
        getattr(q, name)(**arguments)
    kwargs = ", ".join(f"{key}={value!r}" for key, value in arguments.items())
    assert str(raised.value) == incompatible_arguments(name, f"kwargs: {kwargs}")


@pytest.mark.parametrize(
    ("name", "args", "invoked_with"),
    [
        ("parse_image_information", (), ""),
        ("parse_image_information", (123,), "123"),
        ("parse_image_information", (None,), "None"),
        ("parse_image_information", ("a.xml", "b.xml"), "'a.xml', 'b.xml'"),
        ("get_all_annotations", (1.5,), "1.5"),
        ("generate_coco_json", ("a.xml",), "'a.xml'"),
        ("generate_coco_json", ("a.xml", 7), "'a.xml', 7"),
        ("generate_coco_json", (None, "b.json"), "None, 'b.json'"),
        ("generate_coco_json", ("a.xml", "b.json", "c"), "'a.xml', 'b.json', 'c'"),
        ("calculate_bounding_box", (), ""),
        ("calculate_bounding_box", ("12",), "'12'"),
        ("calculate_bounding_box", (b"12",), "b'12'"),
        ("calculate_bounding_box", (None,), "None"),
        ("calculate_bounding_box", (["1", "2"],), "['1', '2']"),
        ("calculate_bounding_box", ([1.0, 2.0], [3.0]), "[1.0, 2.0], [3.0]"),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(name, args, invoked_with):
    with pytest.raises(TypeError) as raised:
        getattr(q, name)(*args)
    assert str(raised.value) == incompatible_arguments(name, invoked_with)


@pytest.mark.parametrize("name", READERS)
def test_bytes_and_bytearray_paths_read_like_str(name, data_file):
    path = data_file("py_every_kind.xml")
    reader = getattr(q, name)
    from_str = reader(path)
    assert reader(path.encode()) == from_str
    assert reader(bytearray(path.encode())) == from_str


@pytest.mark.parametrize("name", READERS)
def test_path_objects_read_like_str(name, data_file):
    path = data_file("py_every_kind.xml")
    reader = getattr(q, name)
    assert reader(Path(path)) == reader(path)


class BytesPath:
    """An os.PathLike that gives bytes, as some path libraries do."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


def test_generate_coco_json_takes_path_objects(data_file, tmp_path):
    source = data_file("py_coco_shapes.xml")
    q.generate_coco_json(source, str(tmp_path / "str.json"))
    assert q.generate_coco_json(Path(source), BytesPath(bytes(tmp_path / "path.json"))) is None
    assert (tmp_path / "path.json").read_bytes() == (tmp_path / "str.json").read_bytes()


# What os.listdir gives for a name that is not UTF-8 reaches the file system
# as the bytes of that name, as os.fsencode gives them.
def test_a_name_that_is_not_utf8_is_read_by_the_str_that_listdir_gives(tmp_path):
    (tmp_path / os.fsdecode(b"caf\xe9.xml")).write_text(
        "<A><ImageInformation><FileName>x.png</FileName></ImageInformation><User/></A>"
    )
    (listed,) = os.listdir(tmp_path)
    assert listed == "caf\udce9.xml"
    assert q.parse_image_information(str(tmp_path / listed))["file_name"] == "x.png"
    q.generate_coco_json(tmp_path / listed, tmp_path / "caf\udce9.json")
    assert (tmp_path / os.fsdecode(b"caf\xe9.json")).exists()


class FailingPath:
    """An os.PathLike whose __fspath__ raises, or gives what no path is."""

    def __init__(self, gives: object) -> None:
        self.gives = gives

    def __fspath__(self) -> object:
        if isinstance(self.gives, Exception):
            raise self.gives
        return self.gives


@pytest.mark.parametrize(
    ("path", "raised", "message"),
    [
        (FailingPath(ValueError("no such mount")), ValueError, "no such mount"),
        (FailingPath(7), TypeError, r"FailingPath.__fspath__\(\) to return str or bytes, not int"),
        ("lone \ud800 surrogate.xml", UnicodeEncodeError, "surrogates not allowed"),
    ],
    ids=["fspath raises", "fspath gives an int", "str not encodable"],
)
def test_a_path_that_os_fsencode_refuses_raises_as_it_does(path, raised, message):
    with pytest.raises(raised, match=message):
        os.fsencode(path)
    with pytest.raises(raised, match=message):
        q.parse_image_information(path)


def test_an_object_without_fspath_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        q.parse_image_information(object())


def test_str_path_reaches_the_file_system_as_utf8(xml_file, tmp_path):
    path = xml_file(
        "<A><ImageInformation><FileName>x.png</FileName></ImageInformation></A>",
        name="Röntgen_ß.xml",
    )
    expected = {"file_name": "x.png", "height": "", "width": ""}
    assert q.parse_image_information(path) == expected
    assert q.parse_image_information(path.encode("utf-8")) == expected


def test_generate_coco_json_takes_bytes_paths(data_file, tmp_path):
    source = data_file("py_coco_shapes.xml")
    from_str = tmp_path / "str.json"
    from_bytes = tmp_path / "bytes.json"
    assert q.generate_coco_json(source, str(from_str)) is None
    assert q.generate_coco_json(source.encode(), bytearray(str(from_bytes).encode())) is None
    assert from_bytes.read_bytes() == from_str.read_bytes()


@pytest.mark.parametrize(
    ("points", "box"),
    [
        ([4.0, 5.0], [4.0, 5.0, 4.0, 5.0]),
        ([3.0, 7.0, -1.0, 2.0, 5.0, 4.0], [-1.0, 2.0, 5.0, 7.0]),
        ((3, 7, -1, 2, 5, 4), [-1.0, 2.0, 5.0, 7.0]),
        ([-2.25, 0.5, -0.75, -3.125], [-2.25, -3.125, -0.75, 0.5]),
        ([Fraction(1, 2), Decimal("2.5"), True, 0], [0.5, 0.0, 1.0, 2.5]),
        ([1.0, 2.0, 9.0, 9.0, 100.0], [1.0, 2.0, 9.0, 9.0]),  # the lone last value has no partner
    ],
)
def test_calculate_bounding_box(points, box):
    result = q.calculate_bounding_box(points)
    assert result == box
    assert all(type(value) is float for value in result)


def test_calculate_bounding_box_keeps_a_nan_first_pair():
    result = q.calculate_bounding_box([math.nan, 1.0, 2.0, 3.0])
    assert math.isnan(result[0]) and math.isnan(result[2])
    assert result[1] == 1.0 and result[3] == 3.0


def test_calculate_bounding_box_does_not_change_its_argument():
    points = [5.0, 1.0, 2.0, 3.0]
    q.calculate_bounding_box(points)
    assert points == [5.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("points", [[], [1.0]])
def test_calculate_bounding_box_needs_one_point(points):
    with pytest.raises(ValueError) as raised:
        q.calculate_bounding_box(points)
    assert str(raised.value) == (
        f"A bounding box needs at least 2 coordinates (one point), got {len(points)}"
    )
