"""read_file and read_files: the records of the fourteen functions as typed objects, quietly."""

import dataclasses
import errno
import gc
import os
import pickle
import socket
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import quorin_dataset
import quorin_python_implementation as quorin
from quorin_dataset import (
    AnnotationFileError,
    DatasetError,
    ImageInformation,
    Mask,
    NotRegularFileError,
    UserInformation,
    read_file,
    read_files,
)
from test_differential import attribute, descendants, parse_dom, parse_points, write_generated

KINDS = {
    "Rectangle",
    "Circle",
    "Ellipse",
    "Polygon",
    "FreehandContour",
    "PolyLine",
    "FreehandPolyLine",
    "PointObject",
    "Ruler",
    "Text",
    "ArrowText",
    "Line",
    "Angle",
    "CobbAngle",
    "Deviation",
}
# Kinds that give no record without a non-empty Index.
NEED_INDEX = {"PolyLine", "Text", "Angle"}
COORDINATE_KEYS = {
    "points",
    "center",
    "start_point",
    "end_point",
    "axis_points",
    "height_point",
    "position",
    "polyline_points",
    "angle_points",
    "polyline_center",
    "angle_center",
}
GENERATED = 60


@pytest.fixture(scope="module")
def generated_files(tmp_path_factory):
    return write_generated(tmp_path_factory.mktemp("typed"), "document_{:03}.xml", GENERATED)


def every_test_file(generated_files, data_file):
    example = Path(data_file("all_kinds.xml")).parents[2] / "examples" / "example_annotation.xml"
    return [
        *generated_files,
        data_file("py_every_kind.xml"),
        data_file("all_kinds.xml"),
        str(example),
    ]


def kinds_in_document_order(path):
    """(kind, Index) of every element that gives a record, in document order, from the DOM."""
    return [
        (element.tagName, attribute(element, "Index"))
        for element in parse_dom(path).getElementsByTagName("*")
        if element.tagName in KINDS
        and (element.tagName not in NEED_INDEX or attribute(element, "Index"))
    ]


def user_or_none(path):
    try:
        return quorin.parse_user_information(path)
    except RuntimeError:
        return None


def expected_array(text):
    numbers = parse_points(text, [])
    return np.array(numbers[: len(numbers) // 2 * 2], dtype=np.float64).reshape(-1, 2)


def test_shapes_are_the_records_of_the_readers_in_document_order(generated_files, data_file):
    for path in every_test_file(generated_files, data_file):
        contents = read_file(path)
        by_kind = {}
        for shape in contents.shapes:
            by_kind.setdefault(shape.kind, []).append(shape.record)
        everything = quorin.get_all_annotations(path)
        assert by_kind == {kind: records for kind, records in everything.items() if records}, path
        assert [(s.kind, s.index) for s in contents.shapes] == kinds_in_document_order(path), path
        for shape in contents.shapes:
            record = shape.record
            assert (shape.index, shape.label, shape.color, shape.description, shape.mask) == (
                record["index"],
                record["label"],
                record.get("color", ""),
                record["description"],
                record.get("mask_id"),
            )


def test_header_sections_labels_and_masks_are_those_of_the_readers(generated_files, data_file):
    for path in every_test_file(generated_files, data_file):
        contents = read_file(path)
        image = quorin.parse_image_information(path)
        assert contents.image.file_name == image["file_name"]
        for side, text in (
            (contents.image.width, image["width"]),
            (contents.image.height, image["height"]),
        ):
            assert side == (int(text.strip()) if text.strip().isdigit() else None), path
        user = user_or_none(path)
        assert contents.user == (None if user is None else UserInformation(**user)), path
        assert list(contents.labels) == quorin.parse_label_list(path)
        masks = [
            Mask(attribute(mask, "Index"), attribute(mask, "Color"), attribute(mask, "Description"))
            for mask in descendants(parse_dom(path), "Mask")
        ]
        assert list(contents.masks) == masks, path


def test_arrays_are_the_numbers_of_each_coordinate_field(generated_files, data_file):
    checked = 0
    for path in every_test_file(generated_files, data_file):
        for shape in read_file(path).shapes:
            assert set(shape.arrays) == set(shape.record) & COORDINATE_KEYS, shape.kind
            for key, array in shape.arrays.items():
                assert array.dtype == np.float64 and array.ndim == 2 and array.shape[1] == 2
                assert not array.flags.writeable
                np.testing.assert_array_equal(array, expected_array(shape.record[key]))
                checked += 1
            assert shape.points is shape.arrays.get("points")
    assert checked > 500


@pytest.mark.parametrize(
    ("text", "pairs"),
    [
        ("1,2,3,4", [[1, 2], [3, 4]]),
        ("1,2,3", [[1, 2]]),  # a lone value at the end is dropped
        ("x,1,2abc,4", [[1, 2]]),
        ("1e999,nan,5", [[np.nan, 5]]),
        ("", []),
    ],
)
def test_unreadable_tokens_are_skipped_and_a_lone_value_dropped(text, pairs, xml_file):
    path = xml_file(f"<A><Polygon Index='1'><Point>{text}</Point></Polygon></A>")
    points = read_file(path).shapes[0].points
    np.testing.assert_array_equal(points, np.array(pairs, dtype=np.float64).reshape(-1, 2))


def written_to_descriptors(call):
    """What `call` writes to file descriptors 1 and 2, and its result."""
    read_end, write_end = os.pipe()
    saved = [os.dup(1), os.dup(2)]
    try:
        for descriptor in (1, 2):
            os.dup2(write_end, descriptor)
        result = call()
    finally:
        for descriptor, copy in zip((1, 2), saved, strict=True):
            os.dup2(copy, descriptor)
            os.close(copy)
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        return pipe.read(), result


def test_nothing_is_written_to_standard_output_or_error(xml_file, tmp_path):
    noisy = xml_file("<A><User/><Polygon Index='1'><Point>x,1e999,1</Point></Polygon></A>")
    written, contents = written_to_descriptors(
        lambda: (
            read_file(noisy),
            list(read_files([noisy, noisy], workers=2)),
            list(read_files([tmp_path / "gone.xml", noisy][1:], skip_bad=True)),
        )
    )
    assert written == b""
    assert len(contents[0].shapes) == 1 and len(contents[1]) == 2


def test_the_objects_are_frozen_and_typed(data_file):
    contents = read_file(data_file("py_every_kind.xml"))
    assert isinstance(contents.image, ImageInformation)
    for value, field in (
        (contents, "path"),
        (contents.image, "width"),
        (contents.shapes[0], "kind"),
    ):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(value, field, None)
    assert isinstance(contents.shapes, tuple) and isinstance(contents.labels, tuple)
    with pytest.raises(ValueError, match="read-only"):
        contents.shapes[0].arrays["points"][0, 0] = 1.0
    copy = pickle.loads(pickle.dumps(contents))
    assert [s.record for s in copy.shapes] == [s.record for s in contents.shapes]


@pytest.mark.parametrize("as_path", [Path, os.fsencode, str], ids=["Path", "bytes", "str"])
def test_paths_may_be_path_objects_or_bytes(as_path, data_file):
    path = data_file("py_every_kind.xml")
    assert read_file(as_path(path)).path == path
    assert [f.path for f in read_files(as_path(path))] == [path]


# ---------------------------------------------------------------------------
# Errors.

MALFORMED = [
    ("empty", b"", 1, 1, "No document element found"),
    ("tags that do not match", b"<a>\n<b>\n</a>", 3, 3, "Start-end tags mismatch"),
    (
        "characters before it count once",
        "<a>\n<b x='日本'> <</b></a>".encode(),
        2,
        13,
        "Could not determine tag type",
    ),
    ("CRLF line ends", b"<a>\r\n<b>\r\n</c>", 3, 3, "Start-end tags mismatch"),
    # The parser rewrites line ends in attribute values and after element
    # names; the position is still that of the file.
    (
        "line ends in an attribute value",
        b'<a x="1\n2\n3" <',
        3,
        4,
        "Error parsing start element tag",
    ),
    ("line ends after a name", b"<a\n\nx='1'>\n<b\n/>\n<&", 6, 2, "Could not determine tag type"),
    ("byte-order mark", b"\xef\xbb\xbf<a><</a>", 1, 5, "Could not determine tag type"),
    ("UTF-16", "\ufeff<a>\n<b>\n</c>".encode("utf-16-le"), 3, 3, "Start-end tags mismatch"),
    (
        "Latin-1",
        "<?xml version='1.0' encoding='ISO-8859-1'?>\n<a>é</b>".encode("latin-1"),
        2,
        7,
        "Start-end tags mismatch",
    ),
]


@pytest.mark.parametrize(
    ("content", "line", "column", "description"),
    [case[1:] for case in MALFORMED],
    ids=[case[0] for case in MALFORMED],
)
def test_malformed_files_raise_path_line_column(content, line, column, description, xml_file):
    path = xml_file(content)
    with pytest.raises(AnnotationFileError) as raised:
        read_file(path)
    error = raised.value
    assert isinstance(error, ValueError)
    assert str(error) == f"{path}:{line}:{column}: {description}"
    assert (error.path, error.line, error.column, error.description) == (
        path,
        line,
        column,
        description,
    )
    assert str(pickle.loads(pickle.dumps(error))) == str(error)


def test_missing_files_and_folders_raise_as_python_does(tmp_path):
    missing = str(tmp_path / "absent.xml")
    with pytest.raises(FileNotFoundError) as raised:
        read_file(missing)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, missing)
    assert str(raised.value) == str(
        FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), missing)
    )
    with pytest.raises(IsADirectoryError) as raised:
        read_file(tmp_path)
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        read_file(missing + "\0.xml")


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_a_file_without_read_permission_raises_permission_error(xml_file):
    path = xml_file("<A/>")
    os.chmod(path, 0)
    with pytest.raises(PermissionError) as raised:
        read_file(path)
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, path)


def test_files_that_are_not_regular_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.xml"
    os.mkfifo(fifo)
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "socket.xml"))
    try:
        for path, kind in (
            (fifo, "FIFO"),
            (tmp_path / "socket.xml", "socket"),
            ("/dev/null", "character device"),
        ):
            with pytest.raises(NotRegularFileError) as raised:
                read_file(path)
            assert isinstance(raised.value, OSError)
            assert (raised.value.filename, raised.value.kind) == (str(path), kind)
            assert str(raised.value) == f"{path}: not a regular file but a {kind}"
    finally:
        listening.close()


def test_paths_in_errors_are_decoded_as_os_fsdecode_does(tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9.xml"
    with pytest.raises(FileNotFoundError) as raised:
        read_file(name)
    assert raised.value.filename == os.fsdecode(name)
    with open(name, "wb") as file:
        file.write(b"<a>")
    with pytest.raises(AnnotationFileError) as raised:
        read_file(name)
    assert raised.value.path == os.fsdecode(name)


# ---------------------------------------------------------------------------
# Many files.


def test_files_come_in_input_order_from_several_workers(generated_files, data_file):
    folder = os.path.dirname(generated_files[0])
    single = data_file("py_every_kind.xml")
    files = read_files([single, Path(folder)], workers=4)
    got = [(f.path, [s.record for s in f.shapes]) for f in files]
    assert [path for path, _ in got] == [single, *sorted(generated_files)]
    assert got == [
        (path, [s.record for s in read_file(path).shapes])
        for path in [single, *sorted(generated_files)]
    ]
    assert files.skipped == []


@pytest.fixture
def mixed_folder(tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    for name, content in (
        ("a.xml", b"<A><Rectangle Index='1'/></A>"),
        ("b.xml", b"<A><"),
        ("c.xml", b"<A Index='\xff'><Text Index='\xff'/></A>"),
        ("d.xml", b"<A><Circle Index='4'/></A>"),
    ):
        (folder / name).write_bytes(content)
    return folder


def test_bad_files_are_skipped_and_listed_with_skip_bad(mixed_folder):
    files = read_files(mixed_folder, workers=3, skip_bad=True)
    assert [Path(f.path).name for f in files] == ["a.xml", "d.xml"]
    assert [(Path(path).name, reason.split(":")[0]) for path, reason in files.skipped] == [
        ("b.xml", "Could not determine tag type"),
        ("c.xml", "'utf-8' codec can't decode byte 0xff in position 0"),
    ]
    # Worded as the exception that read_file raises for the same file.
    assert files.skipped[0].message == f"{mixed_folder / 'b.xml'}:1:4: Could not determine tag type"
    assert files.skipped[1].message.startswith(f"{mixed_folder / 'c.xml'}: 'utf-8' codec")


def test_a_bad_file_raises_in_its_turn_without_skip_bad(mixed_folder):
    files = read_files(mixed_folder, workers=3)
    assert Path(next(files).path).name == "a.xml"
    with pytest.raises(AnnotationFileError, match="b.xml:1:4: "):
        next(files)
    with pytest.raises(UnicodeDecodeError):
        next(files)
    assert Path(next(files).path).name == "d.xml"
    with pytest.raises(StopIteration):
        next(files)


def test_inputs_that_name_nothing_raise_before_reading(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        read_files([tmp_path / "absent"])
    assert raised.value.filename == str(tmp_path / "absent")
    with pytest.raises(DatasetError, match="the folder holds no .xml file"):
        read_files(tmp_path)
    for workers, error in ((0, ValueError), (1025, ValueError), (True, TypeError)):
        with pytest.raises(error):
            read_files(tmp_path, workers=workers)


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def many_files(tmp_path):
    folder = tmp_path / "many"
    folder.mkdir()
    for number in range(120):
        (folder / f"{number:03}.xml").write_text(f"<A><Polygon Index='{number}'/></A>")
    return folder


def test_closing_early_stops_the_threads(many_files):
    gc.collect()  # readers that earlier tests left to the collector stop now, not midway
    before = thread_count()
    files = read_files(many_files, workers=8)
    next(files)
    assert thread_count() >= before + 8
    files.close()
    assert thread_count() == before
    with pytest.raises(StopIteration):
        next(files)
    for _ in read_files(many_files, workers=8):
        break
    assert thread_count() == before


def test_workers_read_ahead_no_more_than_the_memory_budget(many_files):
    file_bytes = 100 << 10
    for path in many_files.iterdir():
        path.write_text(f"<A><Polygon Index='{path.stem}'/>{' ' * file_bytes}</A>")
    budget = 1 << 20
    files = read_files(many_files, workers=4, skip_bad=True, memory_budget=budget)
    next(files)
    time.sleep(0.3)  # lets the workers run as far ahead as they may
    for path in sorted(many_files.iterdir()):
        path.unlink()
    read = 1 + sum(1 for _ in files)
    # Each file takes at least its size of the budget until it is taken.
    assert read <= 1 + budget // file_bytes
    assert len(files.skipped) == 120 - read


# A consumer that spends a second on the first of 12 files of 4 MiB: what the
# files read ahead meanwhile add to the process stays within the budget.
# Measured against the same reading with a budget of one byte, where each
# file is read alone, since the file in the consumer's hands weighs as much.
READ_AHEAD_BEHIND_A_SLOW_CONSUMER = r"""
import os
import sys
import threading
import time

import quorin_dataset

folder, budget = sys.argv[1], int(sys.argv[2])

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

quorin_dataset.read_file(os.path.join(folder, "00.xml"))
before = resident()
peak = before
sampling = True

def sample():
    global peak
    while sampling:
        peak = max(peak, resident())
        time.sleep(0.005)

sampler = threading.Thread(target=sample)
sampler.start()
names = []
for annotation_file in quorin_dataset.read_files(folder, workers=8, memory_budget=budget):
    if not names:
        time.sleep(1.0)
    names.append(os.path.basename(annotation_file.path))
sampling = False
sampler.join()
print(peak - before, ",".join(names))
"""

LARGE_FILE_RECORD = (
    "<Polygon Index='1' Label='a'><Point>1,2</Point><Point>3,4</Point><Point>5,6</Point>"
    "</Polygon>\n"
)


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="the sanitizer keeps freed memory in quarantine",
)
def test_read_ahead_behind_a_slow_consumer_stays_within_the_memory_budget(tmp_path, run_python):
    records = LARGE_FILE_RECORD * ((4 << 20) // len(LARGE_FILE_RECORD))
    for number in range(12):
        (tmp_path / f"{number:02}.xml").write_text(f"<Annotation>{records}</Annotation>")
    budget = 96 << 20
    peaks = {}
    for given in (1, budget):
        child = run_python(READ_AHEAD_BEHIND_A_SLOW_CONSUMER, str(tmp_path), str(given))
        assert child.returncode == 0, child.stderr.decode(errors="replace")
        peak, names = child.stdout.decode().split()
        assert names == ",".join(f"{number:02}.xml" for number in range(12))
        peaks[given] = int(peak)
    assert peaks[budget] <= peaks[1] + budget, f"{peaks[budget] >> 20} MiB, alone {peaks[1] >> 20}"


@pytest.mark.parametrize(
    ("given", "error"),
    [
        (0, ValueError),
        ("", ValueError),
        ("2X", ValueError),
        (1.5, TypeError),
        (True, TypeError),
        ("9" * 400, ValueError),
        # One past the largest budget: a float would round it into range.
        (str((1 << 62) + 1), ValueError),
    ],
)
def test_a_memory_budget_is_a_positive_size(given, error, many_files):
    with pytest.raises(error):
        read_files(many_files, memory_budget=given)


EXIT_WHILE_READING = """
    import sys, threading, time
    import quorin_dataset
    folder = sys.argv[1]
    kept = quorin_dataset.read_files(folder, workers=4)
    next(kept)
    shared = quorin_dataset.read_files([folder] * 20, workers=3)
    def drain():
        while True:
            for _ in quorin_dataset.read_files(folder, workers=4):
                pass
    def single():
        while True:
            quorin_dataset.read_file(folder + "/000.xml")
    def share():
        for _ in shared:
            pass
    for target in (drain, drain, single, share, share):
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.05)
    print("leaving", flush=True)
    """


# A daemon thread that meets the interpreter's exit is ended by a forced
# unwind, which pybind11 catches by a reference to an exception that has no
# object: UBSan reports that binding, though nothing reads through it.
@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="UBSan reports pybind11's handler of the forced unwind at exit",
)
def test_open_iterators_neither_block_nor_crash_the_interpreter_exit(many_files, run_python):
    # Daemon threads are stopped wherever they are when the interpreter
    # exits, and iterators left open keep their threads until then; the
    # exit is raced several times.
    for _ in range(5):
        child = run_python(EXIT_WHILE_READING, str(many_files))
        assert (child.returncode, child.stdout, child.stderr) == (0, b"leaving\n", b"")


def test_several_python_threads_may_share_one_iterator(many_files):
    files = read_files(many_files, workers=4)
    seen = []
    lock = threading.Lock()

    def take():
        for contents in files:
            with lock:
                seen.append(contents.path)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(seen) == sorted(str(path) for path in many_files.iterdir())


def test_the_package_exports_the_reader():
    assert quorin_dataset.read_file is read_file
    assert {"read_file", "read_files", "AnnotationFile", "Shape", "AnnotationFileError"} <= set(
        quorin_dataset.__all__
    )
