"""A process forked while threads run every entry point (the fourteen
functions, read_file, read_files and build_coco) gets working copies of the
library: its own calls finish, and a read_files iterator that the parent
started says that its threads stayed in the parent instead of waiting for
them. Children of multiprocessing's 'fork' start method and of os.fork both
run every entry point; each wait has a deadline, so a hang fails."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent

# The parent's threads convert, read and build in loops; meanwhile it forks
# children, each of which runs every entry point once and exits 0 when all
# gave their results.
FORK_WHILE_EVERY_ENTRY_POINT_RUNS = r"""
import multiprocessing
import os
import sys
import threading
import time
import warnings

import quorin_python_implementation as q
import quorin_dataset

warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the paths that the readers print
folder = sys.argv[1]
xml = os.path.join(folder, "slice.xml")
FILE_READERS = [
    q.parse_image_information, q.parse_user_information, q.parse_rectangle_annotations,
    q.parse_line_annotations, q.parse_polygon_annotations, q.parse_circle_annotations,
    q.parse_freehand_contour_annotations, q.parse_ruler_annotations,
    q.parse_ellipse_annotations, q.parse_text_annotations, q.parse_label_list,
    q.get_all_annotations,
]

def every_entry_point(tag):
    for reader in FILE_READERS:
        reader(xml)
    assert q.calculate_bounding_box([1.0, 2.0, 3.0, 5.0]) == [1.0, 2.0, 3.0, 5.0]
    q.generate_coco_json(xml, os.path.join(folder, f"coco_{tag}.json"))
    assert len(quorin_dataset.read_file(xml).shapes) == 2
    assert len(list(quorin_dataset.read_files(folder, workers=3))) == 1
    report = quorin_dataset.build_coco(
        [xml], os.path.join(folder, f"set_{tag}.json"), workers=2, progress=False
    )
    assert report.annotations == 1

stop = threading.Event()
def keep_calling(tag):
    while not stop.is_set():
        every_entry_point(f"thread{tag}")

def in_multiprocessing_child(tag):
    every_entry_point(tag)

threads = [threading.Thread(target=keep_calling, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
time.sleep(0.2)
# Started by the parent, left for its children to try.
inherited = quorin_dataset.read_files([xml] * 50, workers=2)
next(inherited)

hung = []
context = multiprocessing.get_context("fork")
for round in range(6):
    child = context.Process(target=in_multiprocessing_child, args=(f"mp{round}",))
    child.start()
    child.join(15)
    if child.exitcode is None:
        hung.append(f"multiprocessing child {round}")
        child.kill()
        child.join()
    elif child.exitcode != 0:
        hung.append(f"multiprocessing child {round} exited {child.exitcode}")

    pid = os.fork()
    if pid == 0:
        # Exits as a program does, through the exit handlers, which find no
        # build of the parent's threads to wait for.
        every_entry_point(f"fork{round}")
        try:
            next(inherited)
        except RuntimeError as error:
            sys.exit(0 if "parent process" in str(error) else 3)
        sys.exit(2)
    deadline = time.monotonic() + 15
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.waitstatus_to_exitcode(status) != 0:
                hung.append(f"os.fork child {round} exited {os.waitstatus_to_exitcode(status)}")
            break
        if time.monotonic() > deadline:
            hung.append(f"os.fork child {round}")
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)

stop.set()
for thread in threads:
    thread.join()
inherited.close()
print("; ".join(hung) or "ok", file=sys.stderr)
"""

SLICE = """<Annotation>
  <ImageInformation><FileName>slice.png</FileName><Width>64</Width><Height>64</Height>
  </ImageInformation>
  <User Time="2024-01-01 10:00:00"><UserID>u</UserID></User>
  <LabelList><Label LabelType="nodule"/></LabelList>
  <Rectangle Label="nodule" Index="1"><Point>1,1</Point><Point>9,1</Point><Point>9,9</Point>
    <Point>1,9</Point></Rectangle>
  <Ruler Index="2"><StartPoint>1,1</StartPoint><EndPoint>5,5</EndPoint></Ruler>
</Annotation>"""


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="LeakSanitizer cannot stop the threads that a forked child inherits, and fails the child",
)
def test_children_forked_while_every_entry_point_runs_in_threads_finish(tmp_path):
    (tmp_path / "slice.xml").write_text(SLICE)
    # In a session of its own, so that a child left hanging goes with it.
    with subprocess.Popen(
        [sys.executable, "-c", FORK_WHILE_EVERY_ENTRY_POINT_RUNS, str(tmp_path)],
        cwd=TESTS_DIR,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    ) as child:
        try:
            out, err = child.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            pytest.fail("the forking process hung")
    shown = err.decode(errors="replace")
    assert child.returncode == 0, shown
    assert shown.splitlines()[-1:] == ["ok"], shown
