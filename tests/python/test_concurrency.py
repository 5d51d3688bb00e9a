"""Eight Python threads calling every function at once get exactly the
results of serial calls. The interpreter lock runs the calls one at a time;
what this guards is that nothing a call leaves behind (the category table of
the COCO export, the standard streams, temporary files) leaks into another
call's result."""

import os
import re
import threading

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
