"""Ctrl-C during a long native read takes effect within a fraction of the
read, not once it is over: the reading looks for a signal every 50 ms."""

import os

import pytest

# The time of a whole read_file, then the time from a SIGINT sent early in
# the native part of another one (when a twentieth of it has gone by) to the
# KeyboardInterrupt.
INTERRUPTED_READ = r"""
import signal
import sys
import threading
import time

import quorin_dataset

path, how = sys.argv[1], sys.argv[2]
def read():
    if how == "read_file":
        quorin_dataset.read_file(path)
    else:
        for _ in quorin_dataset.read_files([path], workers=1):
            pass

started = time.perf_counter()
read()
whole = time.perf_counter() - started
main = threading.main_thread().ident
sent = []
def interrupt():
    sent.append(time.perf_counter())
    signal.pthread_kill(main, signal.SIGINT)

timer = threading.Timer(whole / 20, interrupt)
timer.start()
try:
    read()
    print("not interrupted")
except KeyboardInterrupt:
    print(whole, time.perf_counter() - sent[0])
timer.join()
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
