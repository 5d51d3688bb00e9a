"""Measures the library against the floor and the peers and prints one table.

    .venv/bin/python benchmarks/run_benchmarks.py [--quick]

Generates the files of both shapes (benchmarks/generate_annotations.py) unless
they exist, builds and runs the C++ benchmark program for the floor (pugixml's
load_file, and load_file plus one pass over all elements), times every Python
function of the installed module and the peers (ElementTree, lxml, installed
with pip when it is missing, and an ElementTree + json COCO script) on the
same files in this one run, times the data set builder against a Python loop
on cores of its own, the readers in threads, the nested-kinds files, measures
peak memory in fresh processes, and prints every figure with the targets.

Timings are the best of several repetitions, interleaved (each round in a
different order) so that a change in the machine's load hits all contenders
alike.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import importlib
import importlib.util
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from pathlib import Path

# Run as a script, this folder is the first on the module path.
import generate_annotations as generated
import quorin_python_implementation as quorin
from generate_annotations import OUTLINES, SHAPES, Plan
from measuring import (
    MutedStandardOutput,
    best_times,
    free_one_large_block,
    measure_in_fresh_process,
)
from peers import elementtree_parse
from peers.coco_elementtree import convert as coco_with_elementtree
from quorin_dataset import build_coco

HERE = Path(__file__).resolve().parent
REPO = HERE.parent

ONE_KIND_READERS = (
    "parse_image_information",
    "parse_user_information",
    "parse_rectangle_annotations",
    "parse_line_annotations",
    "parse_polygon_annotations",
    "parse_circle_annotations",
    "parse_freehand_contour_annotations",
    "parse_ruler_annotations",
    "parse_ellipse_annotations",
    "parse_text_annotations",
    "parse_label_list",
)
READERS = ONE_KIND_READERS + ("get_all_annotations",)
PYTHON_FUNCTIONS = READERS + ("generate_coco_json",)
THREADED_READERS = ("get_all_annotations", "parse_polygon_annotations")
THREADS = 4
BUILDER_WORKERS = 8
NESTED_KINDS = ("CobbAngle", "FreehandContour")
# What one build of the huge-circle files may take before it counts as failed.
HUGE_CIRCLE_ADDRESS_LIMIT = 4 << 30
HUGE_CIRCLE_PEAK_LIMIT = 16e6
CPP_ROWS = (
    ("LoadFile", "C++ floor: pugixml load_file"),
    ("LoadFileAndElementPass", "C++ floor: load_file + element pass"),
    ("GetAllAnnotations/path", "C++ GetAllAnnotations (path)"),
    ("GetAllAnnotations/document", "C++ GetAllAnnotations (document)"),
    ("GenerateCOCOJson", "C++ GenerateCOCOJson"),
)
CPP_SMALL_ROWS = CPP_ROWS[:3]
# The peers that a user would write for a data set, by how they run.
PEERS = (
    ("peer ElementTree+numpy+json, 1 process", "ElementTree", None),
    ("peer lxml+numpy+json, 1 process", "lxml", None),
    (f"peer ElementTree+numpy+json, Pool({BUILDER_WORKERS})", "ElementTree", BUILDER_WORKERS),
)
BUILD_ONE = "build_coco, 1 worker on 1 core"
BUILD_IN_PROCESSES = f"build_coco, 1 worker in each of {BUILDER_WORKERS} processes at once"
LOOP_ONE = "get_all_annotations loop, 1 core"
# Outputs go to memory where the system has it, so that the disk traffic of
# other jobs stays out of the figures.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None


def install_lxml_if_missing() -> None:
    """lxml is a peer, not a dependency: the run installs it into its own interpreter."""
    if importlib.util.find_spec("lxml") is not None:
        return
    print("installing lxml with pip for its peer rows ...", flush=True)
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "lxml"],
        check=False,
    )
    if done.returncode == 0:
        importlib.invalidate_caches()
        importlib.reload(elementtree_parse)
    else:
        print("lxml could not be installed: its rows are left out", flush=True)


def build_cpp_benchmarks(build_dir: Path) -> Path:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(Path(sys.executable).parent)) or shutil.which("ninja")
    if cmake is None:
        sys.exit("cmake is needed to build the C++ benchmarks (pip install cmake ninja)")
    configure = [
        cmake,
        "-S",
        str(REPO),
        "-B",
        str(build_dir),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DQUORIN_BUILD_BENCHMARKS=ON",
    ]
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [cmake, "--build", str(build_dir), "--target", "quorin_benchmarks"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return build_dir / "benchmarks" / "quorin_benchmarks"


def run_cpp_benchmarks(
    program: Path, inputs: list[Path], min_time: float, names: tuple[tuple[str, str], ...]
) -> dict[str, float]:
    """Median seconds by "<benchmark>/<input name>", for the benchmarks in ``names``.

    Each benchmark of each input runs in a process of its own: what the
    allocator keeps from one benchmark would otherwise decide whether the next
    one faults in fresh pages (a 100 MB load_file: 66 ms or 269 ms).
    """
    times = {}
    for path in inputs:
        for name, _ in names:
            with tempfile.NamedTemporaryFile(suffix=".json") as out:
                subprocess.run(
                    [
                        str(program),
                        f"--benchmark_min_time={min_time}",
                        f"--benchmark_filter=^{name}/",
                        "--benchmark_repetitions=3",
                        "--benchmark_report_aggregates_only=true",
                        f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json",
                        str(path),
                    ],
                    check=True,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
                with open(out.name) as written:
                    report = json.load(written)
            for entry in report["benchmarks"]:
                if entry.get("aggregate_name") == "median":
                    run_name = entry["run_name"].removesuffix("/real_time")
                    times[run_name] = entry["real_time"] / 1000.0  # reported in milliseconds
    return times


def run_cpp_on_small_files(program: Path, files: list[str], min_time: float) -> dict[str, float]:
    """The small-file rows: the C++ program reads a folder as "all of its files"."""
    with tempfile.TemporaryDirectory() as folder:
        for path in files:
            os.symlink(path, Path(folder) / os.path.basename(path))
        measured = run_cpp_benchmarks(program, [Path(folder)], min_time, CPP_SMALL_ROWS)
        return {name: measured[f"{name}/{Path(folder).name}"] for name, _ in CPP_SMALL_ROWS}


def large_file_contenders(path: str, out_json: str, with_coco_peer: bool) -> dict:
    contenders: dict[str, Callable[[], object]] = {
        name: partial(getattr(quorin, name), path) for name in READERS
    }
    contenders["generate_coco_json"] = partial(quorin.generate_coco_json, path, out_json)
    contenders["ElementTree.parse"] = partial(elementtree_parse.parse_with_elementtree, path)
    if elementtree_parse.lxml_etree is not None:
        contenders["lxml.etree.parse"] = partial(elementtree_parse.parse_with_lxml, path)
    if with_coco_peer:
        contenders["ElementTree+json COCO"] = partial(coco_with_elementtree, path, out_json)
    return contenders


def small_file_contenders(files: list[str]) -> dict:
    contenders: dict[str, Callable[[], object]] = {
        "get_all_annotations": lambda: [quorin.get_all_annotations(p) for p in files],
        "ElementTree.parse": lambda: [elementtree_parse.parse_with_elementtree(p) for p in files],
    }
    if elementtree_parse.lxml_etree is not None:
        contenders["lxml.etree.parse"] = lambda: [
            elementtree_parse.parse_with_lxml(p) for p in files
        ]
    return contenders


def map_in_order(mapping: Callable, function: Callable, files: list[str]) -> list:
    return list(mapping(function, files))


def time_threads(files: list[str], repetitions: int) -> dict[str, float]:
    """Each threaded reader over the files, in one thread and in a pool of THREADS."""
    contenders: dict[str, Callable[[], object]] = {}
    with ThreadPoolExecutor(THREADS) as pool:
        for name in THREADED_READERS:
            function = getattr(quorin, name)
            contenders[f"{name}, 1 thread"] = partial(map_in_order, map, function, files)
            contenders[f"{name}, {THREADS} threads"] = partial(
                map_in_order, pool.map, function, files
            )
        return best_times(contenders, repetitions)


def builder_cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))[:BUILDER_WORKERS]


def significant_digits(text: str) -> str:
    digits = text.lower().partition("e")[0].replace("-", "").replace(".", "")
    return digits.strip("0")


def numbers_not_shortest(path: str) -> int:
    """How many numbers of a data set have more digits than the shortest text of their double."""
    longer = 0

    def check(token: str) -> float:
        nonlocal longer
        value = float(token)
        if len(significant_digits(token)) > len(significant_digits(repr(value))):
            longer += 1
        return value

    with open(path, encoding="utf-8") as text:
        json.load(text, parse_float=check)
    return longer


def digest(path: str) -> str:
    with open(path, "rb") as data:
        return hashlib.file_digest(data, "sha256").hexdigest()


def time_single_worker_processes(
    files: list[str], repetitions: int, cores: list[int], folder: str
) -> dict[str, float]:
    """The machine's own bound for the builder's workers: a single-worker build in each
    of one process per core at once, each on every n-th file, sharing no memory, lock
    or writer. The slowest one's time, and their processor times together."""
    count = len(cores)
    start_at = time.time() + 3.0 + 0.2 * count

    def one(k: int) -> dict:
        return measure_in_fresh_process(
            {
                "call": "build_coco",
                "workers": 1,
                "cores": [cores[k]],
                "files": files[k::count],
                "output": str(Path(folder) / f"share_{k}.json"),
                "repetitions": repetitions,
                "start_at": start_at,
            }
        )

    with ThreadPoolExecutor(count) as pool:
        results = list(pool.map(one, range(count)))
    errors = [result["error"] for result in results if result["error"]]
    if errors:
        raise RuntimeError(f"{BUILD_IN_PROCESSES}: {errors[0]}")
    return {
        "seconds": max(result["seconds"] for result in results),
        "cpu": sum(result["cpu"] for result in results),
    }


def time_builder(files: list[str], repetitions: int, with_peers: bool) -> dict:
    """The data set builder, a Python loop of get_all_annotations and the peers, each on
    cores of its own; whether the outputs of one and of all workers are the same bytes,
    and how many of their numbers are longer than the shortest text."""
    cores = builder_cores()
    with tempfile.TemporaryDirectory(dir=SCRATCH) as folder:
        tasks: dict[str, dict] = {
            LOOP_ONE: {"call": "get_all_annotations loop", "cores": cores[:1]},
            BUILD_ONE: {"call": "build_coco", "workers": 1, "cores": cores[:1]},
            f"build_coco, {len(cores)} workers on {len(cores)} cores": {
                "call": "build_coco",
                "workers": len(cores),
                "cores": cores,
            },
        }
        if with_peers:
            for name, parser, processes in PEERS:
                if parser == "lxml" and elementtree_parse.lxml_etree is None:
                    continue
                tasks[name] = {
                    "call": "peer",
                    "parser": parser,
                    "processes": processes,
                    "cores": cores[:1] if processes is None else cores,
                    "repetitions": 1,
                }
        results: dict = {"seconds": {}, "cpu": {}}
        outputs = {}
        for number, (name, task) in enumerate(tasks.items()):
            output = str(Path(folder) / f"dataset_{number}.json")
            result = measure_in_fresh_process(
                {"repetitions": repetitions, **task, "files": files, "output": output}
            )
            if result["error"]:
                raise RuntimeError(f"{name}: {result['error']}")
            results["seconds"][name] = result["seconds"]
            results["cpu"][name] = result["cpu"]
            if task["call"] == "build_coco":
                outputs[task["workers"]] = output
        alone = time_single_worker_processes(files, repetitions, cores, folder)
        results["seconds"][BUILD_IN_PROCESSES] = alone["seconds"]
        results["cpu"][BUILD_IN_PROCESSES] = alone["cpu"]
        results["same bytes"] = len({digest(path) for path in outputs.values()}) == 1
        results["longer numbers"] = numbers_not_shortest(outputs[1])
    return results


FORMAT_FILES = 4000
FORMAT_IMAGE_SIZE = 512


def time_output_formats(data_dir: Path, count: int, repetitions: int) -> dict[str, float]:
    """COCO alone against COCO, YOLO and masks from one build, and the masks against a
    Python loop of pycocotools' annToMask and Pillow's PNG, on segmented 512 x 512 images."""
    files = sorted(
        str(path)
        for path in generated.segmented_images_dir(data_dir, count, FORMAT_IMAGE_SIZE).glob("*.xml")
    )
    cores = builder_cores()
    times = {}
    with tempfile.TemporaryDirectory(dir=SCRATCH) as folder:
        output = str(Path(folder) / "coco.json")
        loop_folder = Path(folder) / "loop"
        loop_folder.mkdir()
        tasks: dict[str, dict] = {}
        for workers in (1, len(cores)):
            for formats in ("coco", "coco,yolo,masks", "masks"):
                tasks[f"{formats}, {workers} worker(s)"] = {
                    "call": "build_coco",
                    "workers": workers,
                    "formats": formats,
                    "cores": cores[:workers],
                }
            # Pinned categories: every id is known on the workers, which then make the PNG.
            tasks[f"masks pinned, {workers} worker(s)"] = {
                "call": "build_coco",
                "workers": workers,
                "formats": "masks",
                "categories": list(generated.LABELS),
                "cores": cores[:workers],
            }
        for name, task in tasks.items():
            result = measure_in_fresh_process(
                {**task, "files": files, "output": output, "repetitions": repetitions}
            )
            if result["error"]:
                raise RuntimeError(f"{name}: {result['error']}")
            times[name] = result["seconds"]
        build_coco(files, output, progress=False, date_created="2026-01-01")
        result = measure_in_fresh_process(
            {
                "call": "annToMask loop",
                "files": [],
                "coco": output,
                "output": str(loop_folder),
                "cores": cores[:1],
                "repetitions": repetitions,
            },
            timeout=1800,
        )
        if result["error"]:
            raise RuntimeError(f"annToMask loop: {result['error']}")
        times["annToMask + Pillow loop, 1 core"] = result["seconds"]
    return times


def output_format_lines(times: dict[str, float], count: int, workers: int) -> list[str]:
    loop = times["annToMask + Pillow loop, 1 core"]
    masks = times["masks, 1 worker(s)"]
    lines = [
        f"Output formats: {count} files of {FORMAT_IMAGE_SIZE}x{FORMAT_IMAGE_SIZE} segmented "
        "images (6 area shapes each), best of the repetitions:",
        f"| build | 1 worker | {workers} workers |",
        "|---|---:|---:|",
    ]
    for formats in ("coco", "coco,yolo,masks", "masks", "masks pinned"):
        lines.append(
            f"| {formats} | {ms(times[f'{formats}, 1 worker(s)'])} | "
            f"{ms(times[f'{formats}, {workers} worker(s)'])} |"
        )
    lines.append(f"| annToMask + Pillow PNG loop over the COCO output | {ms(loop)} | |")
    lines.append(
        f"Masks against the Python loop at one worker: {loop / masks:.1f}x faster "
        f"(target at least 3x): {verdict(loop / masks >= 3)}"
    )
    both = times["coco,yolo,masks, 1 worker(s)"] / times["coco, 1 worker(s)"]
    lines.append(
        f"COCO, YOLO and masks in one build against COCO alone, 1 worker: {both:.2f}x the time"
    )
    return lines


def time_repeated(call: Callable[[], object], budget: float, at_most: int = 3) -> float:
    """The best of up to ``at_most`` calls, fewer once ``budget`` seconds are spent."""
    best, spent, calls = float("inf"), 0.0, 0
    while calls < at_most and spent < budget:
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        best, spent, calls = min(best, took), spent + took, calls + 1
    return best


def time_nested(out_dir: Path, counts: tuple[int, int]) -> dict[tuple[str, str, int], float]:
    """get_all_annotations and a one-worker build on each nested-kinds file."""
    times = {}
    with tempfile.TemporaryDirectory(dir=SCRATCH) as folder, MutedStandardOutput():
        output = str(Path(folder) / "dataset.json")
        for kind in NESTED_KINDS:
            for count in counts:
                path = str(generated.nested_file_path(out_dir, kind, count))
                times[(kind, "get_all_annotations", count)] = time_repeated(
                    partial(quorin.get_all_annotations, path), budget=1.0
                )
                times[(kind, "build_coco", count)] = time_repeated(
                    partial(build_coco, [path], output, workers=1, progress=False), budget=1.0
                )
    return times


def huge_circle_builds(out_dir: Path) -> dict[str, dict]:
    """Peak memory of one one-worker build per huge-circle file, in a fresh process."""
    results = {}
    # On disk, not in memory: without a cap on the polygon, one such output runs to gigabytes.
    with tempfile.TemporaryDirectory() as folder:
        for radius in generated.HUGE_CIRCLE_RADII:
            path = generated.huge_circle_path(out_dir, radius)
            results[radius] = measure_in_fresh_process(
                {
                    "call": "build_coco",
                    "workers": 1,
                    "files": [str(path)],
                    "output": str(Path(folder) / "huge.json"),
                    "address_limit": HUGE_CIRCLE_ADDRESS_LIMIT,
                },
                timeout=300,
            )
            results[radius]["file_bytes"] = path.stat().st_size
            for leftover in Path(folder).iterdir():
                leftover.unlink()
    return results


def peak_memory(files: dict[str, Path], out_json: str) -> dict[tuple[str, str], int]:
    """Peak resident memory that one call adds to a fresh interpreter, in bytes."""
    peaks = {}
    for shape, path in files.items():
        for call in (*PYTHON_FUNCTIONS, "ElementTree.parse"):
            result = measure_in_fresh_process(
                {"call": call, "files": [str(path)], "output": out_json}
            )
            if result["error"]:
                raise RuntimeError(f"{call} on {path}: {result['error']}")
            peaks[(shape, call)] = result["peak"]
    return peaks


def record_count(path: Path) -> int:
    with MutedStandardOutput():
        return sum(
            len(records)
            for kind, records in quorin.get_all_annotations(str(path)).items()
            if kind != "Mask"
        )


def machine_description(load_at_start: float) -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = (
        f"load average {load_at_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
        " (1 minute)"
    )
    return (
        f"{cpu}, {os.cpu_count()} logical CPUs, {load}; {platform.system()} "
        f"{platform.release()}; Python {platform.python_version()}"
    )


def ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f}"


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


class Figures:
    """Everything one run measured, and the ratios the targets speak of."""

    def __init__(
        self,
        plan: Plan,
        megabytes: dict,
        records: dict,
        times: dict,
        cpp: dict,
        cpp_names: dict,
        load_at_start: float,
    ) -> None:
        self.plan = plan
        self.megabytes = megabytes  # (shape, size) -> MB
        self.records = records  # (shape, size) -> records in the file
        self.times = times  # (shape, size) -> name -> seconds
        self.cpp = cpp
        self.cpp_names = cpp_names  # (shape, size) -> the C++ program's input name
        self.load_at_start = load_at_start

    def seconds(self, shape: str, size: int, name: str) -> float:
        return self.times[(shape, size)][name]

    def measured(self, shape: str, size: int, name: str) -> float | None:
        return self.times[(shape, size)].get(name)

    def cpp_seconds(self, shape: str, size: int, name: str) -> float:
        return self.cpp[f"{name}/{self.cpp_names[(shape, size)]}"]

    def growth(self, per_size: dict[int, float]) -> float:
        """Time per MB on the large file over time per MB on the reference file."""
        base, large = self.plan.sizes
        return (per_size[large] / self.megabytes_of(large)) / (
            per_size[base] / self.megabytes_of(base)
        )

    def megabytes_of(self, size: int) -> float:
        return self.megabytes[(SHAPES[0], size)]

    def speed_ratio(self, shape: str, size: int, slower: str, faster: str) -> float:
        return self.times[(shape, size)][slower] / self.times[(shape, size)][faster]


def table_lines(figures: Figures) -> list[str]:
    sizes = figures.plan.sizes
    base, large = sizes
    growth_heading = f"{large}/{base} per MB"
    headings = ["function".ljust(38)]
    for shape in SHAPES:
        headings += [f"{shape} {size} MB".rjust(12) for size in sizes] + [growth_heading]
    lines = [
        "| " + " | ".join(headings) + " |",
        "|" + "|".join("-" * (len(heading) + 2) for heading in headings) + "|",
    ]

    def row(label: str, value: Callable[[str, int], float | None], growth: bool = True) -> None:
        cells = [label.ljust(38)]
        for shape in SHAPES:
            per_size = {size: value(shape, size) for size in sizes}
            cells += [
                (ms(seconds) if seconds is not None else "-").rjust(12)
                for seconds in per_size.values()
            ]
            known = {size: seconds for size, seconds in per_size.items() if seconds is not None}
            shown = f"{figures.growth(known):.2f}" if growth and len(known) == len(sizes) else ""
            cells.append(shown.rjust(len(growth_heading)))
        lines.append("| " + " | ".join(cells) + " |")

    for name, label in CPP_ROWS:
        row(label, partial(figures.cpp_seconds, name=name))
    for name in PYTHON_FUNCTIONS:
        row(name, partial(figures.measured, name=name))
    for name in ("ElementTree.parse", "lxml.etree.parse", "ElementTree+json COCO"):
        if figures.measured(SHAPES[0], base, name) is not None:
            row(f"peer: {name}", partial(figures.measured, name=name), growth=False)
    return lines


def report_lines(
    figures: Figures,
    repetitions: int,
    large_repetitions: int,
    small: dict,
    small_times: dict,
    small_cpp: dict,
    builder: dict,
    threads: dict,
    peaks: dict,
    nested: dict,
    huge: dict,
) -> list[str]:
    plan = figures.plan
    base, large = plan.sizes
    lines: list[str] = []
    add = lines.append
    add(f"Machine: {machine_description(figures.load_at_start)}")
    add(f"Date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC")
    add("Shapes: long = the project's own files (every kind, contours of 30 to 300 points);")
    add("        short = many short records (polygons in masks, freehand contours, rectangles,")
    add("        rulers of 4 to 32 points); masks = many shapes, each in a Mask of its own")
    add("        (contours of 6 to 18 points). Outlines: drawn = closed outlines that do not")
    add("        cross themselves; walk = slices of a random walk, many crossing themselves")
    add("        (the large and the thread files have walks).")
    for shape in SHAPES:
        add(
            f"Files, {shape}: "
            + ", ".join(
                f"{figures.megabytes[(shape, size)]:.1f} MB ({figures.records[(shape, size)]:,} records)"
                for size in plan.sizes
            )
            + f"; {len(small[(shape, 'walk')])} small files, "
            f"{sum(map(os.path.getsize, small[(shape, 'walk')])) / len(small[(shape, 'walk')]) / 1000:.0f}"
            " KB on average."
        )
    add(
        f"Times in ms, best of {repetitions} ({large} MB: best of {large_repetitions}; "
        "C++: median of 3)."
    )
    add("")
    lines += table_lines(figures)
    add("")

    add(
        "Ratios (how many times faster)".ljust(52)
        + "".join(f"{shape} {size}".rjust(11) for shape in SHAPES for size in plan.sizes)
    )

    def ratio_row(label: str, value: Callable[[str, int], float | None]) -> None:
        cells = []
        for shape in SHAPES:
            for size in plan.sizes:
                figure = value(shape, size)
                cells.append(f"{figure:11.2f}" if figure is not None else f"{'-':>11}")
        add(f"  {label:50}" + "".join(cells))

    has_lxml = figures.measured(SHAPES[0], base, "lxml.etree.parse") is not None
    ratio_row(
        "ElementTree.parse / get_all_annotations",
        lambda s, z: figures.speed_ratio(s, z, "ElementTree.parse", "get_all_annotations"),
    )
    if has_lxml:
        ratio_row(
            "lxml.etree.parse / get_all_annotations",
            lambda s, z: figures.speed_ratio(s, z, "lxml.etree.parse", "get_all_annotations"),
        )
    ratio_row(
        "ElementTree.parse / slowest one-kind reader",
        lambda s, z: min(
            figures.speed_ratio(s, z, "ElementTree.parse", name) for name in ONE_KIND_READERS
        ),
    )
    ratio_row(
        "floor (load + element pass) / get_all_annotations",
        lambda s, z: (
            figures.cpp_seconds(s, z, "LoadFileAndElementPass")
            / figures.seconds(s, z, "get_all_annotations")
        ),
    )
    ratio_row(
        "ElementTree+json COCO / generate_coco_json",
        lambda s, z: (
            figures.speed_ratio(s, z, "ElementTree+json COCO", "generate_coco_json")
            if figures.measured(s, z, "ElementTree+json COCO")
            else None
        ),
    )
    add("")

    for shape in SHAPES:
        count = len(small[(shape, "walk")])
        megabytes = sum(map(os.path.getsize, small[(shape, "walk")])) / 1e6
        add(f"Small files, {shape} ({count}, {megabytes:.0f} MB of walks), total ms:")
        for name, seconds in small_times[shape].items():
            add(f"  {name:50} {ms(seconds)}")
        for outline in OUTLINES:
            result = builder[(shape, outline)]
            add(
                f"  outlines {outline} (same bytes for 1 and {BUILDER_WORKERS} workers: "
                f"{'yes' if result['same bytes'] else 'NO'}; numbers longer than the shortest: "
                f"{result['longer numbers']}):"
            )
            for name, label in CPP_SMALL_ROWS:
                add(f"    {label:48} {ms(small_cpp[(shape, outline)][name])}")
            for name, seconds in result["seconds"].items():
                add(f"    {name:48} {ms(seconds)}   CPU {ms(result['cpu'][name])}")
    add("")

    add(
        f"Readers in threads over {generated.THREAD_FILE_COUNT} files of "
        f"{plan.thread_file_megabytes} MB, total ms:"
    )
    for shape in SHAPES:
        for name, seconds in threads[shape].items():
            add(f"  {shape:5} {name:36} {ms(seconds)}")
    add("")

    add(f"Peak memory added by one call on the {large} MB files:")
    for (shape, name), peak in peaks.items():
        file_mb = figures.megabytes[(shape, large)]
        add(f"  {shape:5} {name:36} {peak / 1e6:7.0f} MB = {peak / 1e6 / file_mb:.2f}x the file")
    add("")

    small_count, large_count = plan.nested_counts
    add(
        f"Nested kinds (each element inside the one before), ms at {small_count} and "
        f"{large_count} elements:"
    )
    for kind in NESTED_KINDS:
        for call in ("get_all_annotations", "build_coco"):
            few, many = nested[(kind, call, small_count)], nested[(kind, call, large_count)]
            add(
                f"  {kind:16} {call:20} {ms(few)} {ms(many)}   growth {many / few:6.1f}x "
                f"for {large_count // small_count}x the elements"
            )
    add("")

    add(
        f"One data set build of a file holding one huge Circle (address space limited to "
        f"{HUGE_CIRCLE_ADDRESS_LIMIT >> 30} GB):"
    )
    for radius, result in huge.items():
        outcome = (
            f"failed: {result['error']}"
            if result["error"]
            else f"built in {result['seconds'] * 1000:.0f} ms"
        )
        add(
            f"  radius {radius} ({result['file_bytes']} bytes): peak {result['peak'] / 1e6:7.1f} MB;"
            f" {outcome}"
        )
    add("")

    lines += target_lines(figures, small_times, small_cpp, builder, threads, peaks, nested, huge)
    return lines


def target_lines(
    figures: Figures,
    small_times: dict,
    small_cpp: dict,
    builder: dict,
    threads: dict,
    peaks: dict,
    nested: dict,
    huge: dict,
) -> list[str]:
    plan = figures.plan
    base, large = plan.sizes
    lines: list[str] = []

    def target(text: str, values: dict[str, float], ok: bool, unit: str = "") -> None:
        shown = ", ".join(f"{where} {value:.2f}{unit}" for where, value in values.items())
        lines.append(f"  {text}: {shown}  ({verdict(ok)})")

    def per_shape(value: Callable[[str], float]) -> dict[str, float]:
        return {shape: value(shape) for shape in SHAPES}

    def at_least(values: dict[str, float], bound: float) -> bool:
        return all(value >= bound for value in values.values())

    lines.append("Targets:")
    combinations = [(shape, outline) for shape in SHAPES for outline in OUTLINES]
    workers = len(builder_cores())
    build_all = f"build_coco, {workers} workers on {workers} cores"

    def per_combination(value: Callable[[str, str], float], outlines=OUTLINES) -> dict:
        return {
            f"{shape} {outline}": value(shape, outline)
            for shape, outline in combinations
            if outline in outlines
        }

    def builder_seconds(shape: str, outline: str, name: str) -> float:
        return builder[(shape, outline)]["seconds"][name]

    def by_cpu(values: dict[str, float]) -> None:
        """The same ratio of processor times: on a loaded machine, the wall times of
        contenders pinned to one core depend on what else that core runs."""
        lines.append(
            "    by CPU time: "
            + ", ".join(f"{where} {value:.2f}" for where, value in values.items())
        )

    def builder_cpu(shape: str, outline: str, name: str) -> float:
        return builder[(shape, outline)]["cpu"][name]

    peer_one = PEERS[0][0]
    values = per_combination(
        lambda s, o: builder_seconds(s, o, peer_one) / builder_seconds(s, o, BUILD_ONE)
    )
    target(
        f"build_coco, 1 worker, times faster than the {peer_one}, at least 15",
        values,
        at_least(values, 15.0),
    )
    by_cpu(per_combination(lambda s, o: builder_cpu(s, o, peer_one) / builder_cpu(s, o, BUILD_ONE)))
    values = per_combination(
        lambda s, o: builder_seconds(s, o, BUILD_ONE) / builder_seconds(s, o, LOOP_ONE),
        outlines=("drawn",),
    )
    target(
        "build_coco, 1 worker / get_all_annotations loop, drawn outlines, at most 1.25",
        values,
        all(value <= 1.25 for value in values.values()),
    )
    by_cpu(
        per_combination(
            lambda s, o: builder_cpu(s, o, BUILD_ONE) / builder_cpu(s, o, LOOP_ONE),
            outlines=("drawn",),
        )
    )
    for outline, bound in (("drawn", 5.0), ("walk", 8.0)):
        values = per_combination(
            lambda s, o: builder_seconds(s, o, BUILD_ONE) / small_cpp[(s, o)]["LoadFile"],
            outlines=(outline,),
        )
        target(
            f"build_coco, 1 worker / the floor (C++ load_file), {outline} outlines, "
            f"at most {bound:g}",
            values,
            all(value <= bound for value in values.values()),
        )
    values = per_combination(
        lambda s, o: builder_seconds(s, o, BUILD_ONE) / builder_seconds(s, o, build_all)
    )
    target(f"build_coco speed-up with {workers} workers, at least 7", values, at_least(values, 7.0))
    values = per_combination(
        lambda s, o: builder[(s, o)]["cpu"][build_all] / builder[(s, o)]["cpu"][BUILD_ONE]
    )
    target(
        f"build_coco, CPU time of {workers} workers / of 1 worker, at most 1.1",
        values,
        all(value <= 1.1 for value in values.values()),
    )
    machine_speed_up = per_combination(
        lambda s, o: builder_seconds(s, o, BUILD_ONE) / builder_seconds(s, o, BUILD_IN_PROCESSES)
    )
    machine_cpu = per_combination(
        lambda s, o: builder[(s, o)]["cpu"][BUILD_IN_PROCESSES] / builder[(s, o)]["cpu"][BUILD_ONE]
    )
    lines.append(
        f"  (the machine's bound: {workers} single-worker builds in {workers} processes at "
        f"once, each on an {workers}th of the files, are "
        + ", ".join(f"{where} {value:.1f}" for where, value in machine_speed_up.items())
        + " times faster than one, and spend "
        + ", ".join(f"{where} {value:.2f}" for where, value in machine_cpu.items())
        + " times its CPU time)"
    )
    pool_peer = PEERS[2][0]
    values = per_combination(
        lambda s, o: builder_seconds(s, o, pool_peer) / builder_seconds(s, o, build_all)
    )
    lines.append(
        f"  (for comparison: build_coco, {workers} workers, times faster than the {pool_peer}: "
        + ", ".join(f"{where} {value:.1f}" for where, value in values.items())
        + ")"
    )
    for size in plan.sizes:
        values = per_shape(
            partial(
                figures.speed_ratio,
                size=size,
                slower="ElementTree.parse",
                faster="get_all_annotations",
            )
        )
        target(
            f"ElementTree.parse / get_all_annotations at {size} MB, at least 6",
            values,
            at_least(values, 6.0),
        )
    if figures.measured(SHAPES[0], base, "lxml.etree.parse") is not None:
        for size in plan.sizes:
            values = per_shape(
                partial(
                    figures.speed_ratio,
                    size=size,
                    slower="lxml.etree.parse",
                    faster="get_all_annotations",
                )
            )
            target(
                f"lxml.etree.parse / get_all_annotations at {size} MB, at least 3",
                values,
                at_least(values, 3.0),
            )
    else:
        lines.append("  lxml.etree.parse / get_all_annotations: not measured (no lxml)")
    worst_peak = {
        shape: max(
            (
                (name, peaks[(shape, name)] / 1e6 / figures.megabytes[(shape, large)])
                for name in PYTHON_FUNCTIONS
            ),
            key=lambda item: item[1],
        )
        for shape in SHAPES
    }
    target(
        f"peak memory / file at {large} MB, worst Python function, at most 2.5",
        {f"{shape} ({name})": value for shape, (name, value) in worst_peak.items()},
        all(value <= 2.5 for _, value in worst_peak.values()),
        "x",
    )
    growth = {
        shape: max(
            (
                (
                    name,
                    figures.growth(
                        {size: figures.seconds(shape, size, name) for size in plan.sizes}
                    ),
                )
                for name in PYTHON_FUNCTIONS
            ),
            key=lambda item: item[1],
        )
        for shape in SHAPES
    }
    target(
        f"time per MB {large} MB / {base} MB, worst Python function, at most 1.15",
        {f"{shape} ({name})": value for shape, (name, value) in growth.items()},
        all(value <= 1.15 for _, value in growth.values()),
    )
    values = per_combination(lambda s, o: float(builder[(s, o)]["longer numbers"]))
    target(
        "data set numbers longer than the shortest text of their double, none",
        values,
        all(value == 0 for value in values.values()),
    )
    same = {
        f"{shape} {outline}": builder[(shape, outline)]["same bytes"]
        for shape, outline in combinations
    }
    lines.append(
        f"  data set bytes the same with 1 and {workers} workers: "
        + ", ".join(f"{where} {'yes' if ok else 'NO'}" for where, ok in same.items())
        + f"  ({verdict(all(same.values()))})"
    )

    lines.append(f"Earlier targets (on the {base} MB files unless said otherwise):")
    values = {
        f"{shape} {name}": threads[shape][f"{name}, 1 thread"]
        / threads[shape][f"{name}, {THREADS} threads"]
        for shape in SHAPES
        for name in THREADED_READERS
    }
    target(
        f"{THREADS} threads over {generated.THREAD_FILE_COUNT} files / 1 thread, at least 1.5",
        values,
        at_least(values, 1.5),
    )
    small_count, large_count = plan.nested_counts
    linear = large_count / small_count
    values = {
        f"{kind} {call}": nested[(kind, call, large_count)] / nested[(kind, call, small_count)]
        for kind in NESTED_KINDS
        for call in ("get_all_annotations", "build_coco")
    }
    target(
        f"nested kinds, time growth for {linear:g}x the elements, at most {1.5 * linear:g} "
        f"(linear: {linear:g})",
        values,
        all(value <= 1.5 * linear for value in values.values()),
        "x",
    )
    values = {f"radius {radius}": result["peak"] / 1e6 for radius, result in huge.items()}
    target(
        f"huge Circle, peak memory of one build, under {HUGE_CIRCLE_PEAK_LIMIT / 1e6:g} MB "
        f"and no failure",
        values,
        all(
            not result["error"] and result["peak"] < HUGE_CIRCLE_PEAK_LIMIT
            for result in huge.values()
        ),
        " MB",
    )

    values = per_shape(
        lambda s: (
            figures.seconds(s, base, "get_all_annotations")
            / figures.cpp_seconds(s, base, "LoadFileAndElementPass")
        )
    )
    target(
        "get_all_annotations / (load_file + element pass), at most 2.0",
        values,
        all(value <= 2.0 for value in values.values()),
    )
    values = per_shape(
        lambda s: figures.speed_ratio(s, base, "ElementTree+json COCO", "generate_coco_json")
    )
    target(
        "ElementTree+json COCO / generate_coco_json, at least 10", values, at_least(values, 10.0)
    )
    values = per_shape(
        lambda s: small_times[s]["ElementTree.parse"] / small_times[s]["get_all_annotations"]
    )
    target(
        "small files: ElementTree.parse / get_all_annotations, at least 3",
        values,
        at_least(values, 3.0),
    )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="smaller files (2 and 16 MB), 400 small files, fewer repetitions",
    )
    parser.add_argument("--data-dir", type=Path, default=REPO / "build" / "bench-data")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "benchmarks")
    parser.add_argument(
        "--formats-only",
        action="store_true",
        help="only the output formats row (COCO, YOLO and masks of 4,000 512x512 files)",
    )
    args = parser.parse_args()
    # The small-file rows link to the files from a folder of their own.
    args.data_dir = args.data_dir.resolve()
    if args.formats_only:
        times = time_output_formats(args.data_dir, FORMAT_FILES, 3)
        print("\n".join(output_format_lines(times, FORMAT_FILES, len(builder_cores()))))
        return
    started = time.perf_counter()
    load_at_start = os.getloadavg()[0]
    free_one_large_block()

    plan = generated.QUICK_PLAN if args.quick else generated.FULL_PLAN
    repetitions = 3 if args.quick else 5
    large_repetitions = 2 if args.quick else 5
    install_lxml_if_missing()
    print("generating the files (kept between runs) ...", flush=True)
    generated.generate(args.data_dir, plan)
    base, large = plan.sizes
    files = {
        (shape, size): generated.large_file_path(args.data_dir, shape, size)
        for shape in SHAPES
        for size in plan.sizes
    }
    megabytes = {key: path.stat().st_size / 1e6 for key, path in files.items()}
    records = {key: record_count(path) for key, path in files.items()}
    small = {
        (shape, outline): [
            str(generated.small_files_dir(args.data_dir, shape, outline) / f"image_{n:05d}.xml")
            for n in range(plan.small_count)
        ]
        for shape in SHAPES
        for outline in OUTLINES
    }

    print("building and running the C++ benchmarks ...", flush=True)
    program = build_cpp_benchmarks(args.build_dir)
    min_time = 0.2 if args.quick else 0.5
    cpp = run_cpp_benchmarks(program, list(files.values()), min_time, CPP_ROWS)
    small_cpp = {
        key: run_cpp_on_small_files(program, paths, min_time) for key, paths in small.items()
    }

    out_folder = Path(tempfile.mkdtemp(dir=SCRATCH))
    out_json = str(out_folder / "coco.json")
    print("timing the Python functions and the peers ...", flush=True)
    times = {}
    for (shape, size), path in files.items():
        times[(shape, size)] = best_times(
            large_file_contenders(str(path), out_json, with_coco_peer=size == base),
            repetitions if size == base else large_repetitions,
        )
    figures = Figures(
        plan,
        megabytes,
        records,
        times,
        cpp,
        {key: path.name for key, path in files.items()},
        load_at_start,
    )

    print("timing the small files, the data set builder and the threads ...", flush=True)
    small_times = {
        shape: best_times(small_file_contenders(small[(shape, "walk")]), 3) for shape in SHAPES
    }
    builder = {key: time_builder(paths, 3, with_peers=True) for key, paths in small.items()}
    threads = {
        shape: time_threads(
            [
                str(p)
                for p in generated.thread_files(args.data_dir, shape, plan.thread_file_megabytes)
            ],
            repetitions,
        )
        for shape in SHAPES
    }

    print("timing the nested kinds, measuring peak memory ...", flush=True)
    nested = time_nested(args.data_dir, plan.nested_counts)
    peaks = peak_memory({shape: files[(shape, large)] for shape in SHAPES}, out_json)
    huge = huge_circle_builds(args.data_dir)
    shutil.rmtree(out_folder)
    print("timing the output formats ...", flush=True)
    format_count = 400 if args.quick else FORMAT_FILES
    formats = time_output_formats(args.data_dir, format_count, 3)

    lines = report_lines(
        figures,
        repetitions,
        large_repetitions,
        small,
        small_times,
        small_cpp,
        builder,
        threads,
        peaks,
        nested,
        huge,
    )
    lines.append("")
    lines += output_format_lines(formats, format_count, len(builder_cores()))
    lines.append("")
    lines.append(f"The run took {time.perf_counter() - started:.0f} s.")
    print()
    print("\n".join(lines))


if __name__ == "__main__":
    main()
