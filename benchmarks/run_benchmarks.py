"""Measures the library against the floor and the peers and prints one table.

    .venv/bin/python benchmarks/run_benchmarks.py [--quick]

Generates the files (benchmarks/generate_annotations.py) unless they exist,
builds and runs the C++ benchmark program for the floor (pugixml's load_file,
and load_file plus one pass over all elements), times every Python function
of the installed module and the peers (ElementTree, lxml where installed, and
an ElementTree + json COCO script) on the same files in this one run, measures
peak memory in fresh processes, and prints every figure with the target ratios.

Timings are the best of several repetitions, interleaved (each round in a
different order) so that a change in the machine's load hits all contenders
alike.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "peers"))

import generate_annotations  # noqa: E402
from coco_elementtree import convert as coco_with_elementtree  # noqa: E402
from elementtree_parse import lxml_etree, parse_with_elementtree, parse_with_lxml  # noqa: E402

import quorin_python_implementation as quorin  # noqa: E402

READERS = (
    "parse_image_information", "parse_user_information", "parse_rectangle_annotations",
    "parse_line_annotations", "parse_polygon_annotations", "parse_circle_annotations",
    "parse_freehand_contour_annotations", "parse_ruler_annotations", "parse_ellipse_annotations",
    "parse_text_annotations", "parse_label_list", "get_all_annotations",
)

_libc = ctypes.CDLL(None)


class MutedStandardOutput:
    """The library writes every path it loads to file descriptor 1."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        _libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)


def best_times(contenders: dict, repetitions: int) -> dict:
    best = {name: float("inf") for name in contenders}
    gc.disable()
    try:
        with MutedStandardOutput():
            names = list(contenders)
            for repetition in range(repetitions):
                shift = repetition % len(names)
                for name in names[shift:] + names[:shift]:
                    run = contenders[name]
                    # An untimed call first: a contender that follows one which
                    # gave hundreds of MB back to the system would otherwise pay
                    # for faulting in fresh pages that its own earlier calls left.
                    run()
                    gc.collect()
                    start = time.perf_counter()
                    run()
                    best[name] = min(best[name], time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def build_cpp_benchmarks(build_dir: Path) -> Path:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(Path(sys.executable).parent)) or shutil.which("ninja")
    if cmake is None:
        sys.exit("cmake is needed to build the C++ benchmarks (pip install cmake ninja)")
    configure = [cmake, "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUORIN_BUILD_BENCHMARKS=ON"]
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build_dir), "--target", "quorin_benchmarks"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "benchmarks" / "quorin_benchmarks"


def run_cpp_benchmarks(program: Path, inputs: list[Path], min_time: float) -> dict:
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(program), f"--benchmark_min_time={min_time}",
                        "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json",
                        *map(str, inputs)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        report = json.load(open(out.name))
    times = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            name = entry["run_name"].removesuffix("/real_time")
            times[name] = entry["real_time"] / 1000.0  # the program reports milliseconds
    return times


# The high-water mark of /proc/self/status belongs to this process's own
# address space; getrusage would report the parent's size at fork time.
PEAK_SCRIPT = """
import sys
def high_water_mark():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
import quorin_python_implementation as quorin
sys.path.insert(0, {peers!r})
from elementtree_parse import parse_with_elementtree
calls = {{
    "get_all_annotations": lambda: quorin.get_all_annotations({path!r}),
    "generate_coco_json": lambda: quorin.generate_coco_json({path!r}, {out!r}),
    "ElementTree.parse": lambda: parse_with_elementtree({path!r}),
}}
before = high_water_mark()
result = calls[{name!r}]()
sys.stderr.write("%d\\n" % (high_water_mark() - before))
"""


def peak_memory(name: str, path: Path, out: Path) -> int:
    """Peak resident memory that one call adds to a fresh interpreter, in bytes."""
    script = PEAK_SCRIPT.format(peers=str(HERE / "peers"), path=str(path), out=str(out), name=name)
    done = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                          text=True)
    return int(done.stderr.strip().splitlines()[-1])


def machine_description() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        load = "load average %.1f" % os.getloadavg()[0]
    except OSError:
        load = ""
    return (f"{cpu}, {os.cpu_count()} logical CPUs, {load}; {platform.system()} "
            f"{platform.release()}; Python {platform.python_version()}")


def ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f}"


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smaller files (1, 3, 24 MB), 1,000 small files, fewer repetitions")
    parser.add_argument("--data-dir", type=Path, default=REPO / "build" / "bench-data")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "benchmarks")
    args = parser.parse_args()

    sizes = generate_annotations.QUICK_SIZES if args.quick else generate_annotations.FULL_SIZES
    small_count = (generate_annotations.QUICK_SMALL_COUNT if args.quick
                   else generate_annotations.FULL_SMALL_COUNT)
    repetitions = 3 if args.quick else 5
    print("generating the files (kept between runs) ...", flush=True)
    generate_annotations.generate(args.data_dir, sizes, small_count)
    small_size, base_size, large_size = sizes
    files = {size: generate_annotations.large_file_path(args.data_dir, size) for size in sizes}
    megabytes = {size: files[size].stat().st_size / 1e6 for size in sizes}
    small_files = sorted(generate_annotations.small_files_dir(args.data_dir).glob("*.xml"))
    small_files = [str(path) for path in small_files[:small_count]]
    small_megabytes = sum(os.path.getsize(path) for path in small_files) / 1e6

    print("building and running the C++ benchmarks ...", flush=True)
    program = build_cpp_benchmarks(args.build_dir)
    with tempfile.TemporaryDirectory() as small_dir:
        # The C++ program reads a folder as "all of its files"; link the chosen ones.
        for path in small_files:
            os.symlink(path, os.path.join(small_dir, os.path.basename(path)))
        cpp = run_cpp_benchmarks(program, [files[s] for s in sizes] + [Path(small_dir)],
                                 0.2 if args.quick else 0.5)
    small_key = os.path.basename(small_dir)

    out_json = Path(tempfile.mkdtemp()) / "coco.json"
    print("timing the Python functions and the peers ...", flush=True)
    python_times = {}
    for size in sizes:
        path = str(files[size])
        contenders = {name: (lambda fn=getattr(quorin, name), p=path: fn(p)) for name in READERS}
        contenders["generate_coco_json"] = lambda p=path: quorin.generate_coco_json(p, str(out_json))
        contenders["ElementTree.parse"] = lambda p=path: parse_with_elementtree(p)
        if lxml_etree is not None:
            contenders["lxml.etree.parse"] = lambda p=path: parse_with_lxml(p)
        if size != large_size:
            contenders["ElementTree+json COCO"] = (
                lambda p=path: coco_with_elementtree(p, str(out_json)))
        python_times[size] = best_times(contenders, repetitions)

    print("timing the small files ...", flush=True)
    small_contenders = {
        "get_all_annotations": lambda: [quorin.get_all_annotations(p) for p in small_files],
        "ElementTree.parse": lambda: [parse_with_elementtree(p) for p in small_files],
    }
    if lxml_etree is not None:
        small_contenders["lxml.etree.parse"] = lambda: [parse_with_lxml(p) for p in small_files]
    small_times = best_times(small_contenders, 3)

    print("measuring peak memory ...", flush=True)
    peaks = {name: peak_memory(name, files[large_size], out_json)
             for name in ("get_all_annotations", "generate_coco_json", "ElementTree.parse")}

    # The table.
    lines = []
    add = lines.append
    add(f"Machine: {machine_description()}")
    add(f"Files: {', '.join(f'{megabytes[s]:.1f} MB' for s in sizes)}; "
        f"{len(small_files)} small files, {small_megabytes / len(small_files) * 1000:.0f} KB "
        f"on average. Times in ms, best of {repetitions} (C++: median of 3).")
    add("")
    header = (f"| {'function':38} | " + " | ".join(f"{megabytes[s]:7.1f} MB" for s in sizes)
              + f" | ms/MB {large_size}x vs {base_size}x |")
    add(header)
    add("|" + "|".join("-" * (len(cell) + 0) for cell in header.split("|")[1:-1]) + "|")

    def row(name, per_size, scale_check=True):
        cells = [ms(per_size[s]) + "   " if s in per_size else f"{'-':>12}" for s in sizes]
        ratio = ""
        if scale_check and base_size in per_size and large_size in per_size:
            per_mb_large = per_size[large_size] / megabytes[large_size]
            per_mb_base = per_size[base_size] / megabytes[base_size]
            ratio = f"{per_mb_large / per_mb_base:.2f}"
        add(f"| {name:38} | " + " | ".join(cells) + f" | {ratio:>20} |")

    for name, label in (("LoadFile", "C++ floor: pugixml load_file"),
                        ("LoadFileAndElementPass", "C++ floor: load_file + element pass"),
                        ("GetAllAnnotations/path", "C++ GetAllAnnotations (path)"),
                        ("GetAllAnnotations/document", "C++ GetAllAnnotations (document)"),
                        ("GenerateCOCOJson", "C++ GenerateCOCOJson")):
        row(label, {s: cpp[f"{name}/{files[s].name}"] for s in sizes})
    python_names = list(READERS) + ["generate_coco_json"]
    for name in python_names:
        row(name, {s: python_times[s][name] for s in sizes})
    for name in ("ElementTree.parse", "lxml.etree.parse", "ElementTree+json COCO"):
        if name in python_times[base_size]:
            row(f"peer: {name}", {s: python_times[s][name] for s in sizes if name in python_times[s]},
                scale_check=False)
    add("")
    add(f"Small files ({len(small_files)}, {small_megabytes:.0f} MB), total ms:")
    add(f"  C++ floor load_file + element pass {ms(cpp[f'LoadFileAndElementPass/{small_key}'])}")
    add(f"  C++ GetAllAnnotations (path)       {ms(cpp[f'GetAllAnnotations/path/{small_key}'])}")
    for name, seconds in small_times.items():
        add(f"  {name:34} {ms(seconds)}")
    add("")
    add(f"Peak memory added by one call on the {megabytes[large_size]:.0f} MB file:")
    for name, peak in peaks.items():
        add(f"  {name:34} {peak / 1e6:7.0f} MB = {peak / 1e6 / megabytes[large_size]:.2f}x the file")
    add("")

    base = python_times[base_size]
    floor = cpp[f"LoadFileAndElementPass/{files[base_size].name}"]
    add(f"Targets (on the {megabytes[base_size]:.0f} MB file unless said otherwise):")
    ratio = base["get_all_annotations"] / floor
    add(f"  get_all_annotations / (load_file + element pass) = {ratio:.2f}  (at most 2.0: "
        f"{verdict(ratio <= 2.0)})")
    ratio = base["ElementTree.parse"] / base["get_all_annotations"]
    add(f"  ElementTree.parse / get_all_annotations = {ratio:.2f}  (at least 4: "
        f"{verdict(ratio >= 4.0)})")
    ratio = base["ElementTree+json COCO"] / base["generate_coco_json"]
    add(f"  ElementTree+json COCO / generate_coco_json = {ratio:.2f}  (at least 10: "
        f"{verdict(ratio >= 10.0)})")
    worst_name, worst = max(
        ((name, (python_times[large_size][name] / megabytes[large_size])
          / (base[name] / megabytes[base_size])) for name in python_names),
        key=lambda item: item[1])
    add(f"  time per MB {large_size} MB vs {base_size} MB, worst function {worst_name}: "
        f"{worst:.2f}  (at most 1.15: {verdict(worst <= 1.15)})")
    worst_peak = max(peaks["get_all_annotations"], peaks["generate_coco_json"])
    add(f"  peak memory on the {megabytes[large_size]:.0f} MB file, worst of get_all_annotations "
        f"and generate_coco_json: {worst_peak / 1e6 / megabytes[large_size]:.2f}x the file  "
        f"(under 3: {verdict(worst_peak < 3 * megabytes[large_size] * 1e6)})")
    ratio = small_times["ElementTree.parse"] / small_times["get_all_annotations"]
    add(f"  small files: ElementTree.parse / get_all_annotations = {ratio:.2f}  (at least 3: "
        f"{verdict(ratio >= 3.0)})")
    print()
    print("\n".join(lines))


if __name__ == "__main__":
    main()
