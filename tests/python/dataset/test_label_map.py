"""The --map file: label = category lines, merging, dropping and the errors that name the line."""

import os

import pytest
from quorin_dataset.label_map import read_label_map


def write(tmp_path, text, encoding="utf-8"):
    path = tmp_path / "labels.map"
    path.write_text(text, encoding=encoding)
    return path


def test_reads_renames_merges_and_drops(tmp_path):
    path = write(
        tmp_path,
        (
            "# lesions of the chest\n"
            "\n"
            "  Tumour core = tumour  \n"
            "tumour rim=tumour\n"
            "Nodule =nodule\n"
            "\t# the ruler is not a finding\n"
            "Ruler =\n"
            "ratio = a=b\n"
            "Läsion = lesion\r\n"
        ),
    )
    assert read_label_map(path) == {
        "Tumour core": "tumour",
        "tumour rim": "tumour",
        "Nodule": "nodule",
        "Ruler": None,
        "ratio": "a=b",
        "Läsion": "lesion",
    }


def test_byte_order_mark_is_not_part_of_the_first_label(tmp_path):
    assert read_label_map(write(tmp_path, "A = a\n", encoding="utf-8-sig")) == {"A": "a"}


def test_empty_file_maps_nothing(tmp_path):
    assert read_label_map(write(tmp_path, "# nothing yet\n\n")) == {}


@pytest.mark.parametrize(
    ("text", "line", "reason"),
    [
        ("A = a\nB a\n", 2, "'B a' is not 'label = category'"),
        ("\n = a\n", 2, "no label before '='"),
        ("A = a\nB = b\n A= c\n", 3, "label 'A' is mapped already on line 1"),
        ("A =\nA = a\n", 2, "label 'A' is mapped already on line 1"),
    ],
)
def test_bad_lines_are_errors_naming_the_line(tmp_path, text, line, reason):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as raised:
        read_label_map(path)
    assert str(raised.value) == f"{path}:{line}: {reason}"


def test_file_must_be_a_small_regular_utf8_file(tmp_path):
    descriptors = len(os.listdir("/proc/self/fd"))
    for _ in range(3):
        with pytest.raises(ValueError, match=f"^{tmp_path}: the label map is not a regular file$"):
            read_label_map(tmp_path)
    assert len(os.listdir("/proc/self/fd")) == descriptors
    latin = tmp_path / "latin.map"
    latin.write_bytes("L\xe4sion = lesion\n".encode("latin-1"))
    with pytest.raises(ValueError, match="the label map is not UTF-8 text"):
        read_label_map(latin)


@pytest.mark.parametrize(
    ("line", "mapped"),
    [
        ('"nodule " = nodule', {"nodule ": "nodule"}),
        ('  "  Nodule"=nodule  ', {"  Nodule": "nodule"}),
        ('"a = b" = c', {"a = b": "c"}),
        ('say \\"hi = "hi \\"there\\""', {'say \\"hi': 'hi "there"'}),
        ('"tab\\there" = "keeps  inner  blanks "', {"tab\there": "keeps  inner  blanks "}),
        ('"#not a comment" = ""', {"#not a comment": None}),
        ('nodule = "nodule "', {"nodule": "nodule "}),
        # Only a line feed or a carriage return ends a line.
        ('page\fbreak = a\r\nb = "line\u2028sep"', {"page\fbreak": "a", "b": "line\u2028sep"}),
        ("old = mac\rline = ends", {"old": "mac", "line": "ends"}),
    ],
)
def test_either_side_may_be_quoted(tmp_path, line, mapped):
    assert read_label_map(write(tmp_path, line + "\n")) == mapped


@pytest.mark.parametrize(
    ("line", "reason"),
    [
        ('"nodule = nodule', "does not end well"),
        ('"nodule" nodule', "no '=' after the quoted label"),
        ('a = "b" c', "'c' follows the quoted category"),
        ('"" = a', "no label before '='"),
        ('"\\ud800" = a', "holds a lone surrogate"),
        ('a = "b\\udfff"', "holds a lone surrogate"),
    ],
)
def test_a_bad_quoted_side_is_an_error_naming_the_line(tmp_path, line, reason):
    path = write(tmp_path, "x = y\n" + line + "\n")
    with pytest.raises(ValueError, match=f"^{path}:2: .*{reason}"):
        read_label_map(path)
