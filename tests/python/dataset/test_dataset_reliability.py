"""The builder under conditions an unlucky user or an attacker brings about."""

import os
import resource
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import quorin_python_implementation as q
from quorin_dataset import DatasetError, build_coco

COMMAND = str(Path(sys.executable).with_name("quorin-coco"))

ANNOTATION = """<?xml version="1.0" encoding="UTF-8"?>
<Annotation>
  <ImageInformation><FileName>{name}.png</FileName><Width>100</Width><Height>80</Height>
  </ImageInformation>
  <User UserID="tester" Time="2026-10-01 08:00:00"/>
  <LabelList><Label LabelType="{label}"/></LabelList>
  <Polygon Index="1" Label="{label}"><Point>10,10</Point><Point>30,10</Point><Point>20,30</Point>
  </Polygon>
</Annotation>
"""


def annotation(folder: Path, name: str, label: str = "cyst") -> Path:
    path = folder / f"{name}.xml"
    # Each file names an image of its own: two with one image would be bad input.
    image = os.fsencode(name).decode("utf-8", "backslashreplace")
    path.write_text(ANNOTATION.format(name=image, label=label), encoding="utf-8")
    return path


def annotation_folder(tmp_path: Path, count: int) -> Path:
    """A folder "in" of `count` good annotation files, each with an image of its own."""
    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(count):
        annotation(folder, f"f{i:04d}")
    return folder


def run(*args, **kwargs):
    return subprocess.run([COMMAND, *map(os.fspath, args)], capture_output=True, **kwargs)


@pytest.mark.parametrize("link", [None, "symlink", "hardlink"])
def test_an_output_that_is_an_input_is_refused_and_the_input_kept(tmp_path, link):
    source = annotation(tmp_path, "a")
    before = source.read_bytes()
    output = tmp_path / "out.json"
    if link == "symlink":
        output.symlink_to(source)
    elif link == "hardlink":
        os.link(source, output)
    else:
        output = source
    result = run(source, "-o", output, text=True)
    assert result.returncode == 1
    assert result.stderr == f"quorin-coco: Cannot write {output}: the output is also an input\n"
    assert source.read_bytes() == before
    with pytest.raises(
        RuntimeError, match="^Failed to write COCO file: .*: the output is also an input$"
    ):
        q.generate_coco_json(str(source), str(output))
    assert source.read_bytes() == before
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["a.xml"] + ([] if link is None else ["out.json"])
    )


@pytest.mark.parametrize("position", [0, 700, 1299])
def test_an_output_linked_to_any_of_many_inputs_is_refused(tmp_path, position):
    # The inputs are looked up in parts on several threads: each part counts.
    folder = annotation_folder(tmp_path, 1300)
    source = folder / f"f{position:04d}.xml"
    before = source.read_bytes()
    output = tmp_path / "out.json"
    os.link(source, output)
    with pytest.raises(RuntimeError, match=r": the output is also an input$"):
        build_coco(folder, output, workers=4, progress=False)
    assert source.read_bytes() == before
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in", "out.json"]


def test_a_name_that_is_not_utf8_goes_in_and_is_shown_escaped(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    annotation(folder, os.fsdecode(b"caf\xe9"))
    (folder / os.fsdecode(b"bad\xe9.xml")).write_text("<Annotation><User/>")
    output = tmp_path / "out.json"
    report = build_coco([folder], output, skip_bad=True, progress=False)
    assert report.images == 1
    assert report.skipped[0][0] == str(folder / os.fsdecode(b"bad\xe9.xml"))
    result = run("--skip-bad", "--quiet", folder, "-o", output)
    assert result.returncode == 2
    assert result.stderr.decode("utf-8").startswith(
        f"quorin-coco: skipped {folder}/bad\\xe9.xml:1:19: Start-end tags mismatch"
    )
    # Named directly, the same file is read as well.
    direct = build_coco([folder / os.fsdecode(b"caf\xe9.xml")], output, progress=False)
    assert direct.images == 1


def test_a_label_that_is_not_utf8_is_a_skipped_file_with_the_byte_shown(tmp_path):
    source = tmp_path / "latin1.xml"
    source.write_bytes(
        ANNOTATION.format(name="x", label="pi\xe8ce")
        .encode("latin-1")
        .replace(b'encoding="UTF-8"', b'encoding="ISO-8859-1"')
        .replace(b"pi\xc3\xa8ce", b"pi\xe8ce")
    )
    categories = tmp_path / "categories.txt"
    categories.write_text("cyst\n")
    good = annotation(tmp_path, "good")
    output = tmp_path / "out.json"
    result = run("--skip-bad", "--quiet", "--categories", categories, good, source, "-o", output)
    assert result.returncode == 2
    message = result.stderr.decode("utf-8")
    assert message.startswith(f'quorin-coco: skipped {source}: Polygon Index="1": label ')
    assert "not among the categories" in message
    assert output.exists()


def test_a_path_with_a_nul_is_refused_not_cut_short(tmp_path):
    real = annotation(tmp_path, "a")
    with pytest.raises(DatasetError) as raised:
        build_coco([str(real) + "\0junk"], tmp_path / "out.json", progress=False)
    assert raised.value.reason == "the path holds a NUL character"
    assert not (tmp_path / "out.json").exists()


def test_a_fifo_as_input_is_bad_input_and_does_not_block(tmp_path):
    fifo = tmp_path / "pipe.xml"
    os.mkfifo(fifo)
    good = annotation(tmp_path, "good")
    result = run(
        "--skip-bad", "--quiet", good, fifo, "-o", tmp_path / "out.json", text=True, timeout=60
    )
    assert result.returncode == 2
    assert result.stderr.startswith(f"quorin-coco: skipped {fifo}: does not load: ")


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (1_500_000_000, 1_500_000_000))


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="the sanitizer's shadow memory does not fit a small address space",
)
def test_workers_that_cannot_all_start_leave_the_build_with_fewer(tmp_path):
    folder = annotation_folder(tmp_path, 400)
    output = tmp_path / "out.json"
    result = run(
        "--quiet",
        "--workers",
        "300",
        folder,
        "-o",
        output,
        text=True,
        preexec_fn=limit_address_space,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    started = result.stderr.removeprefix("quorin-coco: only ").split(" ")[0]
    if result.stderr:
        assert (
            result.stderr == f"quorin-coco: only {started} of 300 worker threads could be started\n"
        )
        assert 1 <= int(started) < 300
    assert output.exists()


def test_interpreter_exit_during_a_build_in_a_daemon_thread_is_clean(tmp_path):
    folder = annotation_folder(tmp_path, 3000)
    code = textwrap.dedent(f"""
        import threading, time
        from quorin_dataset import build_coco
        threading.Thread(target=build_coco, args=([{str(folder)!r}], {str(tmp_path / "out.json")!r}),
                         kwargs={{"progress": False, "workers": 2}}, daemon=True).start()
        time.sleep(0.05)
    """)
    for _ in range(5):
        result = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, result.stderr
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith("out.json.tmp")] == []


@pytest.fixture
def ctrl_c_raises():
    """Python's own Ctrl-C handler, as in a terminal: a process started in the
    background of a shell without job control inherits SIGINT ignored, and
    Python then installs no handler of its own."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.mark.usefixtures("ctrl_c_raises")
def test_ctrl_c_during_a_build_keeps_the_old_output_and_no_temporary_file(tmp_path):
    folder = annotation_folder(tmp_path, 300)
    output = tmp_path / "out.json"
    output.write_text("old", encoding="utf-8")

    def press_ctrl_c(done: int, total: int) -> None:
        os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        build_coco([folder], output, workers=2, progress=press_ctrl_c)
    assert output.read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "out.json"]
