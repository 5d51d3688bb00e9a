"""Ctrl-C at any moment of a command: one line, and a status that says what is on disk."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TOOLS = Path(sys.executable).parent
SLICE = """<Annotation>
  <ImageInformation><FileName>s{i}.png</FileName><Width>100</Width><Height>80</Height>
  </ImageInformation>
  <User UserID="t" Time="2026-10-01 08:00:00"/>
  <LabelList><Label LabelType="cyst"/></LabelList>
  <Polygon Index="1" Label="cyst"><Point>10,10</Point><Point>30,10</Point><Point>20,30</Point>
  </Polygon>
</Annotation>
"""


def restore_sigint() -> None:
    # A child of a process that ignores SIGINT would inherit that.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scans")
    for i in range(300):
        (folder / f"s{i:03d}.xml").write_text(SLICE.format(i=i), encoding="utf-8")
    return folder


# From the moment the command's imports reach numpy or the native module
# (its launcher and the interpreter's start are Python's own, before any code
# of the package): during the imports, during the build, after the data set,
# during the report.
DELAYS = [0.0, 0.002, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.13, 0.16, 0.2, 0.3, 0.4]


def started(process: subprocess.Popen) -> None:
    """Returns once ``process`` has mapped numpy or the native module, or ended."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{process.pid}/maps", encoding="utf-8", errors="replace") as maps:
                mapped = maps.read()
        except OSError:
            return
        if process.poll() is not None or "quorin_dataset/_native" in mapped or "numpy" in mapped:
            return
        time.sleep(0.0005)


@pytest.mark.parametrize("delay", DELAYS)
def test_ctrl_c_in_a_split_build_with_a_report(scans, tmp_path, delay):
    output = tmp_path / "coco.json"
    page = tmp_path / "report.html"
    command = [
        TOOLS / "quorin-coco",
        scans,
        "-o",
        output,
        "--split",
        "train=0.5,val=0.5",
        "--report",
        page,
        "--quiet",
        "--workers",
        "1",
    ]
    process = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=restore_sigint,
    )
    started(process)
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=120)
    status = process.returncode
    written = [(tmp_path / f"coco_{name}.json").exists() for name in ("train", "val")]
    assert "Traceback" not in stderr
    assert len(stderr.splitlines()) <= 1, stderr
    if status == 130:
        assert stderr.endswith(": interrupted; nothing was written\n")
        assert written == [False, False]
        assert not page.exists()
    elif status == 3:
        assert stderr.endswith("; the report page was not written\n")
        assert written == [True, True] and not page.exists()
    else:
        assert status == 0, stderr
        assert written == [True, True] and page.exists()
    assert sorted(os.listdir(tmp_path)) == sorted(
        p.name for p in tmp_path.iterdir() if ".tmp" not in p.name and ".lock" not in p.name
    )


@pytest.mark.parametrize("delay", [0.0, 0.005, 0.02, 0.05, 0.1, 0.2])
def test_ctrl_c_in_a_preview(scans, tmp_path, delay):
    output = tmp_path / "out.png"
    process = subprocess.Popen(
        [TOOLS / "quorin-preview", scans / "s000.xml", "-o", output],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=restore_sigint,
    )
    started(process)
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert "Traceback" not in stderr
    if process.returncode == 130:
        assert not output.exists()
        assert stderr.startswith("quorin-preview: interrupted;")
    else:
        assert process.returncode == 0, stderr
        assert output.exists()


# Ctrl-C that lands once the picture is renamed into place, before the call
# that wrote it has returned: the picture is there, so the preview succeeded.
# Before that, nothing was written.
@pytest.mark.parametrize("after_the_rename", [True, False])
def test_ctrl_c_as_a_preview_is_written(scans, tmp_path, monkeypatch, capsys, after_the_rename):
    from quorin_dataset.preview import command

    def interrupted(source, output, **options):
        if after_the_rename:
            Path(output).write_bytes(b"<svg/>")
        raise KeyboardInterrupt

    monkeypatch.setattr(command, "write_preview", interrupted)
    output = tmp_path / "out.svg"
    status = command.main([str(scans / "s000.xml"), "-o", str(output)])
    stderr = capsys.readouterr().err
    if after_the_rename:
        assert status == 0
        assert stderr == f"quorin-preview: interrupted after {output} was written\n"
    else:
        assert status == 130
        assert stderr == f"quorin-preview: interrupted; {output} was not written\n"
        assert not output.exists()
