"""How the benchmarks take a time or a peak: in this process, or in a fresh one.

Run as a script, it measures one task in the fresh interpreter that runs it,
pinned to the given cores and under the given address-space limit:

    python benchmarks/measuring.py TASK.json RESULT.json

TASK.json: {"call": one of CALLS, "files": [...], "output": path, "workers": n,
"cores": [...] or null, "address_limit": bytes or null, "repetitions": n}; the
peer data set builder ("call": "peer") also takes "parser" ("ElementTree" or
"lxml") and "processes" (null for none). With "start_at" (a time.time()), the
calls start then, once the interpreter has imported what they need.
RESULT.json: {"seconds": best time of one call, "cpu": the processor time of
that call, its threads' and its child processes' together, "peak": bytes that
the calls added to the resident high-water mark, "error": text or null}.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path

HERE = Path(__file__).resolve().parent

_libc = ctypes.CDLL(None)


class MutedStandardOutput:
    """The library writes every path it loads to file descriptor 1."""

    def __enter__(self) -> None:
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc: object) -> None:
        _libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)


def free_one_large_block() -> None:
    """Puts the C library's allocator in the state that the C++ benchmark program starts in.

    Once a block of nearly 32 MiB has been freed, the allocator serves blocks up
    to that size from its heap and keeps up to twice that much free memory, so
    a call on a 13 MB file no longer faults in fresh pages every time (7 ms
    instead of 14 ms for parse_image_information on such a file).
    """
    block = bytearray(30 << 20)
    del block


def best_times(
    contenders: dict[str, Callable[[], object]], repetitions: int, warm_up: bool = True
) -> dict[str, float]:
    """The best time of each contender over interleaved rounds, in seconds.

    Each round takes the contenders in another order, so that a change in the
    machine's load hits all of them alike.
    """
    best = {name: float("inf") for name in contenders}
    gc.disable()
    try:
        with MutedStandardOutput():
            names = list(contenders)
            for repetition in range(repetitions):
                shift = repetition % len(names)
                for name in names[shift:] + names[:shift]:
                    run = contenders[name]
                    if warm_up:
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


def high_water_mark() -> int:
    """This process's peak resident size in bytes.

    /proc/self/status belongs to this process's own address space; getrusage
    would report the parent's size at fork time.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def masks_with_pycocotools(coco_path: str, folder: str) -> None:
    """What a user writes without the masks output: annToMask per shape, later ones on
    top, and Pillow's PNG per image."""
    import warnings

    import numpy as np
    from PIL import Image
    from pycocotools.coco import COCO

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        coco = COCO(coco_path)
        for image in coco.dataset["images"]:
            mask = np.zeros((image["height"], image["width"]), dtype=np.uint8)
            for annotation in coco.imgToAnns[image["id"]]:
                mask[coco.annToMask(annotation) > 0] = annotation["category_id"]
            name = os.path.splitext(os.path.basename(image["file_name"]))[0] + ".png"
            Image.fromarray(mask).save(os.path.join(folder, name))


def call_of(task: dict) -> Callable[[], object]:
    files, output = task["files"], task.get("output", "")
    if task["call"] == "ElementTree.parse":
        from xml.etree import ElementTree

        return lambda: ElementTree.parse(files[0])
    if task["call"] == "peer":
        sys.path.insert(0, str(HERE / "peers"))
        import dataset_peer

        return lambda: dataset_peer.build(
            files,
            output,
            use_lxml=task["parser"] == "lxml",
            processes=task.get("processes"),
        )
    if task["call"] == "build_coco":
        from quorin_dataset import build_coco

        return lambda: build_coco(
            files,
            output,
            workers=task["workers"],
            progress=False,
            date_created="2026-01-01",
            formats=task.get("formats", "coco"),
            categories=task.get("categories"),
        )
    if task["call"] == "annToMask loop":
        return partial(masks_with_pycocotools, task["coco"], task["output"])
    import quorin_python_implementation as quorin

    if task["call"] == "generate_coco_json":
        return lambda: quorin.generate_coco_json(files[0], output)
    if task["call"] == "get_all_annotations loop":

        def loop() -> None:
            for path in files:
                quorin.get_all_annotations(path)

        return loop
    function = getattr(quorin, task["call"])
    return lambda: function(files[0])


def processor_seconds() -> float:
    """The processor time of this process, its threads and its waited-for children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def measure_here(task: dict) -> dict:
    free_one_large_block()
    if task.get("cores"):
        os.sched_setaffinity(0, task["cores"])
    if task.get("address_limit"):
        limit = task["address_limit"]
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    call = call_of(task)
    # Processes measured side by side start their calls together.
    if task.get("start_at"):
        time.sleep(max(0.0, task["start_at"] - time.time()))
    before = high_water_mark()
    best, best_cpu, error = float("inf"), float("inf"), None
    with MutedStandardOutput():
        for _ in range(task.get("repetitions", 1)):
            start, start_cpu = time.perf_counter(), processor_seconds()
            try:
                call()
            except (RuntimeError, MemoryError, OSError) as failure:
                error = f"{type(failure).__name__}: {failure}"
                break
            took = time.perf_counter() - start
            if took < best:
                best, best_cpu = took, processor_seconds() - start_cpu
    return {"seconds": best, "cpu": best_cpu, "peak": high_water_mark() - before, "error": error}


def measure_in_fresh_process(task: dict, timeout: float = 600) -> dict:
    """Runs ``task`` in a new interpreter; a crash or a timeout comes back as its error."""
    with tempfile.TemporaryDirectory() as folder:
        task_path, result_path = Path(folder) / "task.json", Path(folder) / "result.json"
        task_path.write_text(json.dumps(task))
        try:
            done = subprocess.run(
                [sys.executable, str(HERE / "measuring.py"), str(task_path), str(result_path)],
                check=False,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired:
            return {
                "seconds": float("inf"),
                "cpu": float("inf"),
                "peak": 0,
                "error": f"not done in {timeout:.0f} s",
            }
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["no message"])[-1]
            how = (
                f"killed by signal {-done.returncode}"
                if done.returncode < 0
                else f"exit status {done.returncode}"
            )
            return {
                "seconds": float("inf"),
                "cpu": float("inf"),
                "peak": 0,
                "error": f"{how}: {last}",
            }
        return json.loads(result_path.read_text())


def main() -> None:
    task = json.loads(Path(sys.argv[1]).read_text())
    Path(sys.argv[2]).write_text(json.dumps(measure_here(task)))


if __name__ == "__main__":
    main()
