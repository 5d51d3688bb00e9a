"""Writes a folder of synthetic patients to try the data set builder and the
training examples on: ``OUT/PATnnn/study_k/series_j/slice_i.xml`` with its PNG
beside it. Each slice is a phantom (a body, two dark lungs) with bright
nodules, annotated as Circles, and a vessel, annotated as a Polygon. Nothing
in it comes from a patient.

    python examples/make_phantom_folder.py scans --patients 5
"""

import argparse
import math
import random
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

SIZE = 256
SLICE = """<?xml version="1.0" encoding="UTF-8"?>
<Annotation>
  <ImageInformation><FileName>{image}</FileName><Width>{size}</Width><Height>{size}</Height></ImageInformation>
  <User UserID="phantom" Mode="Edit" State="Completed" Time="2026-06-01 10:00:00"/>
  <LabelList>
    <Label LabelType="nodule" LabelColor="#FF0000" LabelDescription="Pulmonary nodule"/>
    <Label LabelType="vessel" LabelColor="#00FF00" LabelDescription="Vessel"/>
  </LabelList>
{shapes}</Annotation>
"""


def phantom(rng: random.Random) -> tuple[Image.Image, list[str]]:
    picture = Image.new("L", (SIZE, SIZE), 12)
    pen = ImageDraw.Draw(picture)
    pen.ellipse([20, 40, SIZE - 20, SIZE - 40], fill=120)
    lungs = [(40, 60, 120, 200), (136, 60, 216, 200)]
    for box in lungs:
        pen.ellipse(box, fill=35)
    shapes = []
    for index in range(1, rng.randint(1, 3) + 1):
        x0, y0, x1, y1 = rng.choice(lungs)
        radius = rng.uniform(4, 12)
        cx, cy = rng.uniform(x0 + 20, x1 - 20), rng.uniform(y0 + 30, y1 - 30)
        pen.ellipse([cx - radius, cy - radius, cx + radius, cy + radius], fill=220)
        shapes.append(
            f'  <Circle Index="{index}" Label="nodule"><Center>{cx:.1f},{cy:.1f}</Center>'
            f"<Point>{cx + radius:.1f},{cy:.1f}</Point></Circle>\n"
        )
    cx, cy, radius = SIZE / 2 + rng.uniform(-6, 6), 205 + rng.uniform(-4, 4), rng.uniform(10, 16)
    outline = [
        (cx + radius * 1.4 * math.cos(t), cy + radius * math.sin(t))
        for t in (2 * math.pi * k / 10 for k in range(10))
    ]
    pen.polygon(outline, fill=180)
    points = "".join(f"<Point>{x:.1f},{y:.1f}</Point>" for x, y in outline)
    shapes.append(f'  <Polygon Index="9" Label="vessel">{points}</Polygon>\n')
    noise = np.random.default_rng(rng.randrange(2**32)).normal(0, 5, (SIZE, SIZE))
    grey = np.clip(np.asarray(picture, dtype=float) + noise, 0, 255).astype(np.uint8)
    return Image.fromarray(grey), shapes


def write_folder(out: Path, patients: int, seed: int = 0) -> int:
    rng = random.Random(seed)
    written = 0
    for patient in range(1, patients + 1):
        for study in ("study_20250114", "study_20250603"):
            for series in range(1, rng.randint(2, 3) + 1):
                folder = out / f"PAT{patient:03}" / study / f"series_{series}"
                folder.mkdir(parents=True, exist_ok=True)
                for number in range(2):
                    image, shapes = phantom(rng)
                    image.save(folder / f"slice_{number:03}.png")
                    text = SLICE.format(
                        image=f"slice_{number:03}.png", size=SIZE, shapes="".join(shapes)
                    )
                    (folder / f"slice_{number:03}.xml").write_text(text, encoding="utf-8")
                    written += 1
    return written


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the folder to write")
    parser.add_argument("--patients", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args()
    print(
        f"wrote {write_folder(Path(arguments.out), arguments.patients, arguments.seed)} annotated slices under {arguments.out}"
    )
