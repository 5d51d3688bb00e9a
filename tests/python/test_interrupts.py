"""Ctrl-C during a long native read takes effect within a fraction of the
read, not once it is over: the reading looks for a signal every 50 ms."""

import os

import pytest

# The time of a whole read_file (after a first one, which also loads numpy
# and the file's pages), then the time from a SIGINT sent early in the native
# part of another one (when a twentieth of it has gone by) to the
# KeyboardInterrupt.
INTERRUPTED_READ = r"""
import os
import signal
import sys
import time

import quorin_dataset

path, how = sys.argv[1], sys.argv[2]
def read():
    if how == "read_file":
        quorin_dataset.read_file(path)
    else:
        for _ in quorin_dataset.read_files([path], workers=1):
            pass

read()  # once before the timing: the first read also loads numpy and the file's pages
started = time.perf_counter()
read()
whole = time.perf_counter() - started
# The SIGINT comes from another process, as a terminal's does: a thread of
# this one would have to wait for the interpreter lock to send it.
sent = time.perf_counter() + whole / 20
sender = os.fork()
if sender == 0:
    time.sleep(whole / 20)
    os.kill(os.getppid(), signal.SIGINT)
    os._exit(0)
try:
    read()
    print("not interrupted")
except KeyboardInterrupt:
    print(whole, time.perf_counter() - sent)
os.waitpid(sender, 0)
"""

RECORD = (
    "<Polygon Index='1' Label='a'><Point>1,2</Point><Point>3,4</Point><Point>5,6</Point>"
    "</Polygon>\n"
)


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1", reason="the sanitizer slows each part differently"
)
@pytest.mark.parametrize("how", ["read_file", "read_files"])
def test_ctrl_c_stops_a_long_read_early(run_python, tmp_path, how):
    path = tmp_path / "long.xml"
    path.write_text(f"<Annotation>{RECORD * ((8 << 20) // len(RECORD))}</Annotation>")
    child = run_python(INTERRUPTED_READ, str(path), how)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    whole, latency = map(float, child.stdout.split())
    # Without the checks, the rest of the native part: more than a third of it.
    assert latency < whole / 4, f"{latency:.2f} s after the signal, of a {whole:.2f} s read"


# Conversions run one at a time. The time of a whole conversion; then, while
# another thread converts, the time from a SIGINT sent to the main thread,
# which waits for its turn, to the KeyboardInterrupt.
INTERRUPTED_WAIT_FOR_A_CONVERSION = r"""
import os
import signal
import sys
import threading
import time

import quorin_python_implementation as q

path, small, folder = sys.argv[1], sys.argv[2], sys.argv[3]
# The library prints the paths it reads on the process's standard output.
results = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
output = os.path.join(folder, "long.json")
q.generate_coco_json(path, output)  # once before the timing, as the reads do
started = time.perf_counter()
q.generate_coco_json(path, output)
whole = time.perf_counter() - started
other = threading.Thread(target=q.generate_coco_json, args=(path, output))
other.start()
time.sleep(whole / 20)
# The SIGINT comes from another process, as in the reads.
sent = time.perf_counter() + whole / 20
sender = os.fork()
if sender == 0:
    time.sleep(whole / 20)
    os.kill(os.getppid(), signal.SIGINT)
    os._exit(0)
try:
    q.generate_coco_json(small, os.path.join(folder, "small.json"))
    print("not interrupted", file=results)
except KeyboardInterrupt:
    print(whole, time.perf_counter() - sent, file=results)
os.waitpid(sender, 0)
other.join()
q.generate_coco_json(small, os.path.join(folder, "small.json"))
"""

# A signal handler that converts, run during a conversion of its thread: the
# conversion in the handler cannot wait for the one it interrupts.
CONVERSION_IN_A_SIGNAL_HANDLER = r"""
import os
import signal
import sys
import time

import quorin_python_implementation as q

path, small, folder = sys.argv[1], sys.argv[2], sys.argv[3]
# The library prints the paths it reads on the process's standard output.
results = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
started = time.perf_counter()
q.generate_coco_json(path, os.path.join(folder, "long.json"))
whole = time.perf_counter() - started

def convert(signum, frame):
    q.generate_coco_json(small, os.path.join(folder, "in_handler.json"))

signal.signal(signal.SIGALRM, convert)
# Again and again, so that one lands where the conversion looks for signals.
signal.setitimer(signal.ITIMER_REAL, whole / 10, whole / 10)
try:
    q.generate_coco_json(path, os.path.join(folder, "long.json"))
    print("not interrupted", file=results)
except RuntimeError as error:
    print(error, file=results)
signal.setitimer(signal.ITIMER_REAL, 0)
q.generate_coco_json(small, os.path.join(folder, "small.json"))
"""

SMALL_FILE = (
    "<Annotation><ImageInformation><FileName>a.png</FileName><Width>8</Width><Height>8</Height>"
    "</ImageInformation><User Time='t'><UserID>u</UserID></User>"
    "<LabelList><Label LabelType='a'/></LabelList></Annotation>"
)


@pytest.fixture
def conversion_files(tmp_path):
    path = tmp_path / "long.xml"
    header = SMALL_FILE.removesuffix("</Annotation>")
    path.write_text(f"{header}{RECORD * ((16 << 20) // len(RECORD))}</Annotation>")
    small = tmp_path / "small.xml"
    small.write_text(SMALL_FILE)
    return str(path), str(small), str(tmp_path)


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1", reason="the sanitizer slows each part differently"
)
def test_ctrl_c_reaches_a_conversion_that_waits_for_its_turn(run_python, conversion_files):
    child = run_python(INTERRUPTED_WAIT_FOR_A_CONVERSION, *conversion_files)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    whole, latency = map(float, child.stdout.split())
    assert latency < whole / 4, f"{latency:.2f} s after the signal, of a {whole:.2f} s conversion"


def test_a_conversion_in_a_signal_handler_during_a_conversion_is_an_error(
    run_python, conversion_files
):
    child = run_python(CONVERSION_IN_A_SIGNAL_HANDLER, *conversion_files)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert b"during a conversion of its own thread" in child.stdout
