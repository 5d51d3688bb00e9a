"""Thousands of calls, failing ones among them, hold memory and objects flat
and leave no file descriptor and no stray file behind. Under the sanitizer
run (scripts/sanitize.sh) LeakSanitizer checks the library's own memory as
well; the memory measurement here is skipped there, since the sanitizer's
quarantine of freed memory makes the process grow by design."""

import gc
import os
import subprocess
import sys

import pytest
import quorin_python_implementation as q

ITERATIONS = 1000
# Each call's records hold this much text, so a leaked record per call would
# add hundreds of megabytes over the loop.
LARGE_VALUE = "v" * 256 * 1024
HEADER = '<User Time="t"/><LabelList><Label LabelType="A"/></LabelList>'


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def workload(tmp_path, xml_file):
    """One round of calls: every kind of success and every kind of failure."""
    good = xml_file(
        f'<Root>{HEADER}<Rectangle Label="A" Description="{LARGE_VALUE}">'
        "<Point>1,2</Point><Point>3,2</Point><Point>3,4</Point></Rectangle>"
        f'<Mask Index="1" Description="{LARGE_VALUE}"/>'
        "<Polygon Label='A'><Point>x,1</Point><Point>2,3</Point></Polygon></Root>"
    )
    not_utf8 = xml_file(b'<Root><User/><LabelList><Label LabelType="\xff"/></LabelList></Root>')
    foreign_label = xml_file(
        f'<Root><User/><Circle Label="B" Description="{LARGE_VALUE}">'
        "<Center>1,1</Center><Point>0,1</Point></Circle></Root>"
    )
    malformed = xml_file(f'<Root><Rectangle Description="{LARGE_VALUE}">')
    short_rectangle = xml_file(
        f"<Root>{HEADER}<Rectangle Label='A'><Point>1,2</Point></Rectangle></Root>"
    )
    missing = str(tmp_path / "missing.xml")
    output = str(tmp_path / "out.json")
    unwritable = str(tmp_path / "no such folder" / "out.json")

    def expect(error, function, *arguments):
        with pytest.raises(error):
            function(*arguments)

    def run():
        assert len(q.parse_rectangle_annotations(good)[0]["description"]) == len(LARGE_VALUE)
        assert len(q.get_all_annotations(good)["Rectangle"]) == 1
        q.parse_label_list(good)
        q.generate_coco_json(good, output)
        assert q.calculate_bounding_box([1.0, 2.0, 3.0, 4.0]) == [1.0, 2.0, 3.0, 4.0]
        expect(RuntimeError, q.parse_rectangle_annotations, missing)
        expect(RuntimeError, q.get_all_annotations, malformed)
        expect(RuntimeError, q.parse_image_information, str(tmp_path))
        expect(UnicodeDecodeError, q.parse_label_list, not_utf8)
        expect(RuntimeError, q.generate_coco_json, not_utf8, output)
        expect(IndexError, q.generate_coco_json, foreign_label, output)
        expect(ValueError, q.generate_coco_json, short_rectangle, output)
        expect(RuntimeError, q.generate_coco_json, good, unwritable)
        expect(RuntimeError, q.generate_coco_json, good, str(tmp_path))
        expect(RuntimeError, q.parse_user_information, malformed)
        expect(ValueError, q.calculate_bounding_box, [])
        expect(TypeError, q.calculate_bounding_box, "1,2")

    return run


def test_thousands_of_calls_leave_no_descriptor_and_no_stray_file(workload, tmp_path):
    workload()
    before = open_descriptors()
    files_before = sorted(os.listdir(tmp_path))
    for _ in range(ITERATIONS):
        workload()
    assert open_descriptors() == before
    assert sorted(os.listdir(tmp_path)) == files_before


def test_thousands_of_calls_hold_the_number_of_objects_flat(workload):
    for _ in range(20):
        workload()
    gc.collect()
    objects_before = len(gc.get_objects())
    for _ in range(ITERATIONS):
        workload()
    gc.collect()
    # A reference leaked per call would leave thousands of objects behind.
    assert len(gc.get_objects()) - objects_before < 100


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="the sanitizer keeps freed memory in quarantine; LeakSanitizer checks instead",
)
def test_thousands_of_calls_hold_memory_flat(workload):
    for _ in range(50):
        workload()
    before = resident_bytes()
    for _ in range(ITERATIONS):
        workload()
    growth = resident_bytes() - before
    # One leaked 256 KB value per round would come to 250 MB.
    assert growth < 32 * 1024 * 1024, f"grew by {growth / 1e6:.1f} MB"


# Each of 32 pool threads reads a file of 3 MiB, then a tiny one (what the
# call of any thread may keep is the process's, not the thread's), while the
# others wait; then the main thread does the same. What the process holds
# afterwards is the library's caches (32 MiB of read buffers, 16 MiB of node
# memory per module) and the memory that at most 16 MiB of input left since
# the heap was last trimmed: not 32 files' worth.
THREADS_READ_LARGE_FILES = r"""
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import quorin_dataset
import quorin_python_implementation as q

folder, name = sys.argv[1], sys.argv[2]
large = [os.path.join(folder, f"large{i}.xml") for i in range(32)]
tiny = os.path.join(folder, "tiny.xml")
if name == "read_file":
    call = quorin_dataset.read_file
elif name == "generate_coco_json":
    call = lambda path: q.generate_coco_json(path, path + ".json")
else:
    call = getattr(q, name)

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
call(tiny)
before = resident()
every_thread_done = threading.Barrier(33)
measured = threading.Barrier(33)

def in_a_pool_thread(path):
    call(path)
    call(tiny)
    every_thread_done.wait()
    measured.wait()

with ThreadPoolExecutor(32) as pool:
    done = pool.map(in_a_pool_thread, large)
    every_thread_done.wait()
    in_threads = resident() - before
    measured.wait()
    list(done)
call(large[0])
call(tiny)
print(in_threads, resident() - before, file=sys.stderr)
"""

LARGE_FILE_RECORD = (
    "<Polygon Index='1' Label='a'><Point>1,2</Point><Point>3,4</Point><Point>5,6</Point>"
    "</Polygon>\n"
)
LARGE_FILE_HEADER = (
    "<Annotation><ImageInformation><FileName>a.png</FileName><Width>4</Width><Height>4</Height>"
    "</ImageInformation><User Time='t'><UserID>u</UserID></User>"
    "<LabelList><Label LabelType='a'/></LabelList>"
)


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="the sanitizer keeps freed memory in quarantine; LeakSanitizer checks instead",
)
@pytest.mark.parametrize(
    ("function", "most_mib"),
    [
        ("parse_image_information", 96),
        ("parse_polygon_annotations", 96),
        ("get_all_annotations", 128),
        ("generate_coco_json", 96),
        ("read_file", 160),
    ],
)
def test_calls_in_32_threads_give_their_memory_back(run_python, tmp_path, function, most_mib):
    records = LARGE_FILE_RECORD * ((3 << 20) // len(LARGE_FILE_RECORD))
    for i in range(32):
        (tmp_path / f"large{i}.xml").write_text(f"{LARGE_FILE_HEADER}{records}</Annotation>")
    (tmp_path / "tiny.xml").write_text(f"{LARGE_FILE_HEADER}{LARGE_FILE_RECORD}</Annotation>")
    child = run_python(THREADS_READ_LARGE_FILES, str(tmp_path), function)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    in_threads, in_main = (int(n) >> 20 for n in child.stderr.split()[-2:])
    assert in_threads < most_mib, f"32 threads left {in_threads} MiB"
    assert in_main < most_mib, f"the main thread left {in_main} MiB"


# Whether the C library serves a block of 5 MiB from a mapping of its own
# once the module is imported: the module's own setting does, a setting of
# the user's in the environment, either spelling glibc reads, prevails.
FIVE_MIB_BLOCK_IS_MAPPED = r"""
import ctypes

class MallocInfo(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
        .split()
    ]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallocInfo
import quorin_python_implementation

before = libc.mallinfo2().hblks
block = bytearray(5 << 20)
print("mapped" if libc.mallinfo2().hblks > before else "heap")
"""


@pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1", reason="the sanitizer has an allocator of its own"
)
@pytest.mark.parametrize(
    ("environment", "block"),
    [
        ({"MALLOC_MMAP_THRESHOLD_": str(32 << 20)}, "heap"),
        ({"GLIBC_TUNABLES": f"glibc.malloc.mmap_threshold={32 << 20}"}, "heap"),
        (
            {"GLIBC_TUNABLES": f"glibc.malloc.check=0:glibc.malloc.mmap_threshold={32 << 20}"},
            "heap",
        ),
        # A tunable of another name is no setting of the threshold.
        ({"GLIBC_TUNABLES": f"glibc.malloc.mmap_max=4:x.mmap_threshold={32 << 20}"}, "mapped"),
    ],
)
def test_the_users_heap_settings_are_kept(environment, block):
    child = subprocess.run(
        [sys.executable, "-c", FIVE_MIB_BLOCK_IS_MAPPED],
        env={**os.environ, **environment},
        capture_output=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert child.stdout.decode().split() == [block]
