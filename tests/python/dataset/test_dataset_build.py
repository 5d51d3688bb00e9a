"""build_coco: inputs, categories, bad input, reports and the written file."""

import json
import os
import pickle
import random
import threading

import pytest
from quorin_dataset import DatasetError, Report, annotation_files, build_coco

TRIANGLE = '<Polygon Index="1" Label="{label}"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point></Polygon>'


def annotation_xml(file_name, labels, body, width="64", height="48"):
    label_list = "".join(f'<Label LabelType="{name}"/>' for name in labels)
    return (
        f"<Annotation><ImageInformation><FileName>{file_name}</FileName><Width>{width}</Width>"
        f'<Height>{height}</Height></ImageInformation><User Time="2026-01-02 03:04:05"/>'
        f"<LabelList>{label_list}</LabelList>{body}</Annotation>"
    )


def write(folder, name, text):
    path = folder / name
    path.write_text(text, encoding="utf-8")
    return path


def load(path):
    return json.loads(path.read_text(encoding="utf-8"))


def test_folders_are_searched_recursively_in_sorted_order(data):
    tree = data / "tree"
    assert annotation_files([tree]) == [
        str(tree / "a.xml"),
        str(tree / "b.xml"),
        str(tree / "later" / "a.xml"),
    ]


def test_files_keep_the_order_given(data):
    tree = data / "tree"
    given = [tree / "later" / "a.xml", tree / "a.xml"]
    assert annotation_files(given) == [str(path) for path in given]


@pytest.mark.parametrize(
    "make_input, reason",
    [
        (lambda tmp: tmp / "absent.xml", "no such file or folder"),
        (lambda tmp: tmp, "the folder holds no .xml file"),
    ],
)
def test_inputs_that_name_no_file_are_an_error(tmp_path, make_input, reason):
    given = make_input(tmp_path)
    with pytest.raises(DatasetError) as raised:
        build_coco([given], tmp_path / "out.json", progress=False)
    assert (raised.value.path, raised.value.reason) == (str(given), reason)
    assert str(raised.value) == f"{given}: {reason}"
    assert not (tmp_path / "out.json").exists()


def test_report_counts_what_went_in_and_what_was_left_out(examples, tmp_path):
    output = tmp_path / "out.json"
    report = build_coco([examples], output, progress=False)
    assert report == Report(
        output=str(output),
        files=3,
        images=3,
        annotations=8,
        categories=6,
        skipped=[],
        left_out={"PointObject": 1, "Ruler": 1, "Text": 1},
        per_category={
            "nodule": 2,
            "vessel": 1,
            "heart": 2,
            "effusion": 1,
            "joint space": 1,
            "osteophyte": 1,
        },
        image_root=str(tmp_path),
        input_root=str(examples),
        category_colors={
            "effusion": "#ffa500",
            "heart": "#ff00ff",
            "joint space": "#00ff00",
            "nodule": "#ff0000",
            "osteophyte": "#0000ff",
            "vessel": "#00ff00",
        },
    )


def test_categories_are_first_seen_across_files(data, tmp_path):
    output = tmp_path / "out.json"
    build_coco(data / "tree", output, progress=False)
    dataset = load(output)
    assert [(c["id"], c["name"]) for c in dataset["categories"]] == [(1, "stone"), (2, "cyst")]
    assert [a["category_id"] for a in dataset["annotations"]] == [1, 2, 1]


@pytest.mark.parametrize(
    "categories",
    [
        ["stone", "cyst", "gravel"],
        "categories.txt",  # a file of names, one a line
    ],
)
def test_categories_can_be_pinned(data, tmp_path, categories):
    if isinstance(categories, str):
        categories = str(data / categories)
    output = tmp_path / "out.json"
    report = build_coco(data / "tree", output, categories=categories, progress=False)
    dataset = load(output)
    assert [(c["id"], c["name"]) for c in dataset["categories"]] == [
        (1, "stone"),
        (2, "cyst"),
        (3, "gravel"),
    ]
    assert report.categories == 3


def test_pinned_categories_refuse_another_label(tmp_path):
    source = write(tmp_path, "a.xml", annotation_xml("a.png", ["A"], TRIANGLE.format(label="A")))
    with pytest.raises(DatasetError) as raised:
        build_coco(source, tmp_path / "out.json", categories=["B"], progress=False)
    assert raised.value.path == str(source)
    assert raised.value.reason == 'Polygon Index="1": label "A" is not among the categories'


def test_pinned_categories_named_twice_are_refused(tmp_path):
    source = write(tmp_path, "a.xml", annotation_xml("a.png", ["A"], ""))
    with pytest.raises(ValueError, match='^the category "A" is named twice$'):
        build_coco(source, tmp_path / "out.json", categories=["A", "A"], progress=False)


def test_dataset_error_is_a_runtime_error_with_its_path_and_reason(tmp_path):
    with pytest.raises(DatasetError) as raised:
        build_coco(tmp_path / "absent.xml", tmp_path / "out.json", progress=False)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert (error.path, error.reason) == (str(tmp_path / "absent.xml"), "no such file or folder")
    assert str(error) == f"{error.path}: {error.reason}"
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.path, copy.reason) == (DatasetError, error.path, error.reason)


def test_a_reason_that_quotes_bytes_that_are_not_utf8_shows_them_escaped(tmp_path):
    source = tmp_path / "latin.xml"
    source.write_bytes(
        annotation_xml("a.png", ["A"], "").encode()[: -len("</Annotation>")]
        + b'<Polygon Index="1" Label="caf\xe9"><Point>0,0</Point><Point>4,0</Point>'
        + b"<Point>4,3</Point></Polygon></Annotation>"
    )
    with pytest.raises(DatasetError) as raised:
        build_coco(source, tmp_path / "out.json", categories=["A"], progress=False)
    assert raised.value.reason == 'Polygon Index="1": label "caf\\xe9" is not among the categories'


def test_bad_file_stops_the_build_and_keeps_the_old_output(data, tmp_path):
    output = write(tmp_path, "out.json", "old contents")
    bad = data / "bad" / "no_user.xml"
    with pytest.raises(DatasetError) as raised:
        build_coco([data / "tree", bad], output, progress=False)
    assert (raised.value.path, raised.value.reason) == (str(bad), "has no User section")
    assert output.read_text() == "old contents"


def test_skip_bad_leaves_bad_files_out_and_lists_them(data, tmp_path):
    output = tmp_path / "out.json"
    report = build_coco([data / "bad", data / "tree"], output, skip_bad=True, progress=False)
    assert report.skipped == [
        (str(data / "bad" / "no_user.xml"), "has no User section"),
        (
            str(data / "bad" / "polygon_of_two_points.xml"),
            'Polygon Index="5": fewer than three points',
        ),
    ]
    assert (report.files, report.images) == (5, 3)
    assert [image["id"] for image in load(output)["images"]] == [1, 2, 3]


def test_a_fifo_is_bad_input_and_does_not_block(data, tmp_path):
    fifo = tmp_path / "fifo.xml"
    os.mkfifo(fifo)
    report = build_coco([fifo, data / "tree"], tmp_path / "out.json", skip_bad=True, progress=False)
    assert report.skipped == [(str(fifo), "does not load: Error reading from file/stream")]
    assert report.images == 3


@pytest.mark.parametrize(
    "shape, reason",
    [
        pytest.param(
            '<Polygon Index="1" Label="A"><Point>0,0</Point><Point>2abc,0</Point>'
            "<Point>4,3</Point></Polygon>",
            'Polygon Index="1": points: "2abc" is not a number',
            id="trailing-text",
        ),
        pytest.param(
            '<Polygon Index="2" Label="A"><Point>0,0</Point><Point>1e200,0</Point>'
            "<Point>0,1e200</Point></Polygon>",
            'Polygon Index="2": the area is not finite',
            id="area-beyond-any-double",
        ),
        pytest.param(
            '<Circle Index="3" Label="A"><Center>-1e308,0</Center><Point>1e308,0</Point></Circle>',
            'Circle Index="3": the outline is not finite',
            id="circle-beyond-any-double",
        ),
    ],
)
def test_shapes_that_would_give_numbers_that_are_not_finite_are_bad_input(tmp_path, shape, reason):
    bad = write(tmp_path, "bad.xml", annotation_xml("bad.png", ["A"], shape))
    good = write(
        tmp_path, "good.xml", annotation_xml("good.png", ["A"], TRIANGLE.format(label="A"))
    )
    output = tmp_path / "out.json"
    report = build_coco([bad, good], output, skip_bad=True, progress=False)
    assert report.skipped == [(str(bad), reason)]
    # Strict JSON: no number of the data set is infinite or NaN.
    json.loads(output.read_text(encoding="utf-8"), parse_constant=lambda name: pytest.fail(name))


def test_a_huge_circle_gives_a_polygon_of_at_most_1024_vertices(tmp_path):
    source = write(
        tmp_path,
        "a.xml",
        annotation_xml(
            "a.png", ["A"], '<Circle Label="A"><Center>0,0</Center><Point>1e15,0</Point></Circle>'
        ),
    )
    output = tmp_path / "out.json"
    build_coco(source, output, progress=False)
    assert len(load(output)["annotations"][0]["segmentation"][0]) == 2 * 1024


def test_same_bytes_whatever_the_number_of_workers(tmp_path):
    sources = tmp_path / "sources"
    sources.mkdir()
    for i in range(30):
        body = "".join(TRIANGLE.format(label=f"L{(i + k) % 4}") for k in range(i % 3 + 1))
        write(sources, f"{i:03}.xml", annotation_xml(f"{i}.png", [], body))
    texts = []
    for workers in (1, 4):
        output = tmp_path / f"out{workers}.json"
        build_coco(sources, output, workers=workers, progress=False, date_created="2026-12-01")
        texts.append(output.read_bytes())
    assert texts[0] == texts[1]
    assert len(load(tmp_path / "out1.json")["annotations"]) == 60


def significant_digits(number_text):
    return number_text.lower().partition("e")[0].replace("-", "").replace(".", "").strip("0")


def test_every_number_is_the_shortest_text_that_reads_back_to_its_double(tmp_path):
    rng = random.Random(25)
    texts = ["9957.664941", "0.1", "0.00001", "1234.5000", "007.25", "3e2", "2999.9999999999995"]
    texts += [f"{rng.uniform(0, 4000):.{rng.randint(0, 12)}f}" for _ in range(3000)]
    polygons = [texts[i : i + 10] for i in range(0, len(texts) - 9, 10)]
    body = "".join(
        f'<Polygon Index="{n}" Label="A">'
        + "".join(f"<Point>{x},{y}</Point>" for x, y in zip(p[0::2], p[1::2], strict=True))
        + "</Polygon>"
        for n, p in enumerate(polygons)
    )
    source = write(tmp_path, "a.xml", annotation_xml("a", ["A"], body, "5000", "5000"))
    output = tmp_path / "out.json"
    build_coco(source, output, progress=False)
    longer = []

    def check(token):
        if len(significant_digits(token)) != len(significant_digits(repr(float(token)))):
            longer.append(token)
        return float(token)

    dataset = json.loads(output.read_text(encoding="utf-8"), parse_float=check)
    assert longer == []
    written = [entry["segmentation"][0] for entry in dataset["annotations"]]
    assert written == [[float(text) for text in polygon] for polygon in polygons]


def test_indent_pretty_prints(examples, tmp_path):
    output = tmp_path / "out.json"
    build_coco(examples, output, indent=2, progress=False)
    text = output.read_text(encoding="utf-8")
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False)


def test_progress_callable_sees_every_file_on_the_calling_thread(examples, tmp_path):
    calls = []
    caller = threading.get_ident()

    def progress(done, total):
        calls.append((done, total, threading.get_ident()))

    build_coco(examples, tmp_path / "out.json", progress=progress)
    assert calls[-1] == (3, 3, caller)
    assert all(thread == caller for _, _, thread in calls)


def test_progress_callable_that_raises_stops_the_build(examples, tmp_path):
    def progress(done, total):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        build_coco(examples, tmp_path / "out.json", progress=progress)
    assert not (tmp_path / "out.json").exists()


def test_no_progress_bar_when_standard_error_is_not_a_terminal(examples, tmp_path, capsys):
    build_coco(examples, tmp_path / "out.json")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "options, message",
    [
        ({"workers": 0}, "workers must be at least 1"),
        ({"indent": -1}, "indent must not be negative"),
        ({"workers": 1025}, "workers must be at most 1024"),
        ({"workers": 99999999999}, "workers must be at most 1024"),
        ({"indent": 17}, "indent must be at most 16"),
        ({"indent": 2147483647}, "indent must be at most 16"),
    ],
)
def test_bad_options_are_refused(examples, tmp_path, options, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build_coco(examples, tmp_path / "out.json", progress=False, **options)


# numpy starts a BLAS thread per core when it loads, which would compete with
# the build's workers: the build path never loads it, and the first arrays
# that read_file makes do.
BUILD_THEN_READ = """
    import sys
    import quorin_dataset
    from quorin_dataset import cli

    def loaded():
        return sorted(name for name in sys.modules if name.partition(".")[0] == "numpy")

    quorin_dataset.build_coco([sys.argv[1]], sys.argv[2], workers=2, progress=False)
    cli.main([sys.argv[1], "-o", sys.argv[2] + ".cli.json", "--workers", "2", "--quiet"])
    print(loaded())
    points = quorin_dataset.read_file(sys.argv[1]).shapes[0].points
    print("numpy" in loaded(), points.dtype, points.shape, points.flags.writeable)
"""


def test_the_build_path_does_not_load_numpy(tmp_path, run_python):
    source = write(tmp_path, "a.xml", annotation_xml("a", ["A"], TRIANGLE.format(label="A")))
    child = run_python(BUILD_THEN_READ, str(source), str(tmp_path / "set.json"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.decode().splitlines()[-2:] == ["[]", "True float64 (3, 2) False"]
