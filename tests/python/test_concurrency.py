"""Eight Python threads calling every function at once get exactly the
results of serial calls. The interpreter lock runs the calls one at a time;
what this guards is that nothing a call leaves behind (the category table of
the COCO export, the standard streams, temporary files) leaks into another
call's result."""

import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest
import quorin_python_implementation as q

THREADS = 8
ROUNDS = 25

FILE_READERS = [
    q.parse_image_information,
    q.parse_user_information,
    q.parse_rectangle_annotations,
    q.parse_line_annotations,
    q.parse_polygon_annotations,
    q.parse_circle_annotations,
    q.parse_freehand_contour_annotations,
    q.parse_ruler_annotations,
    q.parse_ellipse_annotations,
    q.parse_text_annotations,
    q.parse_label_list,
    q.get_all_annotations,
]

# A label that only the other file's label list holds: resolving it must fail
# however the conversions of the two files interleave.
FOREIGN_LABEL = """<Annotation><User Time="t"/>
  <Polygon Label="bone"><Point>0,0</Point><Point>1,1</Point></Polygon></Annotation>"""


CLOCK_VALUES = re.compile(rb'"(year|date_created)": "[^"]*"')


def outcome(function, *arguments):
    try:
        return ("result", function(*arguments))
    except Exception as error:  # the exception is the result being compared
        return (type(error).__name__, str(error))


def calls_of_one_round(files, output_folder, worker):
    """Every call of a round, each paired with how to take its result."""
    calls = []
    for path in files["readers"]:
        for reader in FILE_READERS:
            calls.append((reader, (path,), None))
    calls.append((q.calculate_bounding_box, ([3, 7, -1, 2, 5, 4],), None))
    calls.append((q.calculate_bounding_box, ([],), None))
    for name, path in files["conversions"].items():
        output = os.path.join(output_folder, f"{worker}-{name}.json")
        calls.append((q.generate_coco_json, (path, output), output))
    return calls


def run_round(calls):
    results = []
    for function, arguments, output in calls:
        result = outcome(function, *arguments)
        if output is not None and result[0] == "result":
            with open(output, "rb") as written:
                # The clock values alone may differ, should the calls span midnight.
                result = ("file", CLOCK_VALUES.sub(b"", written.read()))
        results.append(result)
    return results


def test_eight_threads_get_the_results_of_serial_calls(data_file, xml_file, tmp_path):
    files = {
        "readers": [
            data_file("py_every_kind.xml"),
            data_file("py_coco_shapes.xml"),
            str(tmp_path / "missing.xml"),
        ],
        "conversions": {
            "shapes": data_file("py_coco_shapes.xml"),
            "foreign": xml_file(FOREIGN_LABEL),
            "every_kind": data_file("py_every_kind.xml"),
            "missing": str(tmp_path / "missing.xml"),
        },
    }
    serial_folder = tmp_path / "serial"
    serial_folder.mkdir()
    expected = run_round(calls_of_one_round(files, str(serial_folder), "serial"))
    assert ("IndexError", "invalid map<K, T> key") in expected
    assert ("RuntimeError", "Failed to load xml file: File was not found") in expected

    threaded_folder = tmp_path / "threads"
    threaded_folder.mkdir()
    start = threading.Barrier(THREADS)
    results = {}

    def work(worker):
        calls = calls_of_one_round(files, str(threaded_folder), worker)
        start.wait()
        results[worker] = [run_round(calls) for _ in range(ROUNDS)]

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert sorted(results) == list(range(THREADS))
    for worker, rounds in results.items():
        for round_results in rounds:
            assert round_results == expected, f"thread {worker} differs from the serial calls"
    written = sorted(os.listdir(threaded_folder))
    assert written == sorted(
        f"{worker}-{name}.json" for worker in range(THREADS) for name in ("shapes", "every_kind")
    )


# The readers take the lock back for each batch of records while a thread
# runs Python, which gives it up only when asked to.
def test_threads_that_make_records_in_batches_beside_python_get_serial_results(
    xml_file, records_across_batches
):
    path = xml_file(records_across_batches())
    expected = q.get_all_annotations(path)
    stop = threading.Event()
    same = []

    def spin():
        while not stop.is_set():
            pass

    def read():
        for _ in range(3):
            same.append(q.get_all_annotations(path) == expected)

    spinner = threading.Thread(target=spin)
    spinner.start()
    readers = [threading.Thread(target=read) for _ in range(4)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    stop.set()
    spinner.join()
    assert same == [True] * 12


SMALL_DATA_SET_FILE = """<Annotation>
  <ImageInformation><FileName>a.png</FileName><Width>10</Width><Height>10</Height></ImageInformation>
  <User Time="2026-01-01 00:00:00"/>
  <LabelList><Label LabelType="bone"/></LabelList>
  <Polygon Index="1" Label="bone"><Point>1,1</Point><Point>5,1</Point><Point>1,5</Point></Polygon>
</Annotation>"""

EXIT_WHILE_READING = """
    import os, sys, threading, time
    import quorin_dataset
    import quorin_python_implementation as q
    large, small, folder = sys.argv[1:]
    calls = [
        lambda: q.get_all_annotations(large),
        lambda: q.parse_polygon_annotations(large),
        lambda: quorin_dataset.read_file(large),
        lambda: q.generate_coco_json(small, os.path.join(folder, "one.json")),
        lambda: quorin_dataset.build_coco(
            [small], os.path.join(folder, "set.json"), workers=2, progress=False
        ),
    ]
    def again_and_again(call):
        try:
            while True:
                call()
        except RuntimeError as error:  # the exit cancels a build
            assert str(error) == "the build was cancelled"
    for call in calls:
        threading.Thread(target=again_and_again, args=(call,), daemon=True).start()
    time.sleep(float(os.environ["QUORIN_TEST_DELAY"]))
    """


# Daemon threads meet the interpreter's exit wherever they are: taking the
# lock back for a batch of records, freeing a document, making their first
# array. Python ends them there; the process must exit as if they were not
# there. The exit is raced at several moments.
@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="UBSan reports pybind11's handler of the forced unwind at exit",
)
def test_daemon_threads_reading_do_not_crash_the_interpreter_exit(
    xml_file, records_across_batches, tmp_path
):
    large = xml_file(records_across_batches())
    small = xml_file(SMALL_DATA_SET_FILE)
    for delay in ("0.02", "0.05", "0.1", "0.2", "0.3"):
        child = subprocess.run(
            [
                sys.executable,
                "-c",
                textwrap.dedent(EXIT_WHILE_READING),
                large,
                small,
                str(tmp_path),
            ],
            env={**os.environ, "QUORIN_TEST_DELAY": delay},
            capture_output=True,
            timeout=120,
        )
        assert (child.returncode, child.stderr) == (0, b""), delay
