"""Converting DICOM slices while a data set is built, against a Python loop of pydicom and Pillow.

    python benchmarks/image_conversion.py [--slices 1000] [--workers 1,2,4,6] [--data-dir DIR]

Writes SLICES CT slices of 512 x 512 signed 16-bit values (with a window, a
rescale and a pixel spacing) and one annotation file each, then times, best
of three rounds: the build with ``images_out`` (windowed and raw16) for each
number of workers, and a loop that does the same conversion by hand:
``pydicom.dcmread``, the modality rescale, the window, ``Image.save`` as PNG.
"""

from __future__ import annotations

import argparse
import functools
import io
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
import pydicom
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
from quorin_dataset import build_coco

SIDE = 512
XML = """<?xml version="1.0" encoding="UTF-8"?>
<Annotation><ImageInformation><FileName>{name}</FileName><Width>{side}</Width>
<Height>{side}</Height></ImageInformation><User UserID="u" Time="2026-01-02 03:04:05"/>
<LabelList><Label LabelType="nodule"/></LabelList><Polygon Index="1" Label="nodule">
<Point>100,100</Point><Point>160,110</Point><Point>140,170</Point></Polygon></Annotation>
"""


def write_slices(folder: Path, count: int) -> None:
    generator = np.random.default_rng(0)
    # A body-like phantom: air around a disc of soft tissue with noise.
    y, x = np.mgrid[:SIDE, :SIDE]
    disc = (x - SIDE / 2) ** 2 + (y - SIDE / 2) ** 2 < (SIDE * 0.4) ** 2
    for index in range(count):
        values = np.where(disc, 1064, 24) + generator.normal(0, 20, (SIDE, SIDE))
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        dataset = Dataset()
        dataset.file_meta = meta
        dataset.Rows = dataset.Columns = SIDE
        dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = 16, 16, 15
        dataset.SamplesPerPixel, dataset.PixelRepresentation = 1, 1
        dataset.PhotometricInterpretation = "MONOCHROME2"
        dataset.RescaleSlope, dataset.RescaleIntercept = 1, -1024
        dataset.WindowCenter, dataset.WindowWidth = 40, 400
        dataset.PixelSpacing = [0.7, 0.7]
        dataset.PixelData = values.astype(np.int16).tobytes()
        name = f"slice_{index:04}.dcm"
        dataset.save_as(folder / name, enforce_file_format=True)
        (folder / f"slice_{index:04}.xml").write_text(
            XML.format(name=name, side=SIDE), encoding="utf-8"
        )


def python_loop(folder: Path, out: Path) -> None:
    """What a user writes by hand: every slice read, rescaled, windowed and saved."""
    out.mkdir(parents=True, exist_ok=True)
    for path in sorted(folder.glob("*.dcm")):
        dataset = pydicom.dcmread(path)
        values = pydicom.pixels.apply_modality_lut(dataset.pixel_array, dataset)
        center, width = float(dataset.WindowCenter), float(dataset.WindowWidth)
        grey = np.clip(((values - (center - 0.5)) / (width - 1) + 0.5) * 255, 0, 255)
        buffer = io.BytesIO()
        Image.fromarray(np.rint(grey).astype(np.uint8)).save(buffer, format="PNG")
        (out / (path.stem + ".png")).write_bytes(buffer.getvalue())


def best_of(rounds: int, work, clean) -> float:
    times = []
    for _ in range(rounds):
        clean()
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--slices", type=int, default=1000)
    parser.add_argument("--workers", default="1,2,4,6")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data-dir", default="build/bench-images")
    args = parser.parse_args()
    data = Path(args.data_dir)
    scans = data / "scans"
    if not scans.is_dir() or len(list(scans.glob("*.dcm"))) != args.slices:
        shutil.rmtree(data, ignore_errors=True)
        scans.mkdir(parents=True)
        write_slices(scans, args.slices)
    out = data / "out"

    def clean() -> None:
        shutil.rmtree(out, ignore_errors=True)

    rows = [
        (
            "Python loop: pydicom + window + Pillow PNG",
            1,
            best_of(args.rounds, lambda: python_loop(scans, out / "images"), clean),
        )
    ]
    for mode in ("windowed", "raw16"):
        for workers in (int(text) for text in args.workers.split(",")):
            seconds = best_of(
                args.rounds,
                functools.partial(
                    build_coco,
                    scans,
                    out / "coco.json",
                    images_out=out / "images",
                    dicom=mode,
                    workers=workers,
                    progress=False,
                ),
                clean,
            )
            rows.append((f"build_coco images_out, {mode}", workers, seconds))
    print(
        f"{args.slices} slices of {SIDE} x {SIDE}, int16; {os.cpu_count()} cores; Python {sys.version.split()[0]}"
    )
    print("| what | workers | seconds | slices/s |")
    print("|---|---|---|---|")
    for what, workers, seconds in rows:
        print(f"| {what} | {workers} | {seconds:.2f} | {args.slices / seconds:.0f} |")


if __name__ == "__main__":
    main()
