"""Writes realistic annotation files for the benchmarks.

A file holds the header sections, a label list, masks with area shapes inside
them, and every other kind of annotation between them. Contours have 30 to 300
points. Files are built from a pool of pre-formatted point elements, so that a
100 MB file takes seconds rather than minutes; the pool is large enough that
no two contours share their text.

    python benchmarks/generate_annotations.py OUT_DIR [--quick]

writes OUT_DIR/annotations_<size>mb.xml for each size and OUT_DIR/small/ with
the small files. Files that already exist with the same parameters are kept.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
from pathlib import Path

LABELS = ("nodule", "vessel", "lesion", "effusion", "fracture", "landmark")
COLORS = ("#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF", "#FFA500")

MB = 1_000_000

# Sizes in MB. The 12 MB file is the reference size of the ratios; 96 MB is 8x it.
FULL_SIZES = (1, 12, 96)
FULL_SMALL_COUNT = 10_000
QUICK_SIZES = (1, 3, 24)
QUICK_SMALL_COUNT = 1_000
SMALL_FILE_BYTES = 24_000
GENERATOR_VERSION = 3


def point_pool(rng: random.Random, size: int) -> list[str]:
    """Point coordinates along wandering outlines, as an image viewer writes them."""
    pool = []
    x, y = 2000.0, 2000.0
    angle = 0.0
    for _ in range(size):
        angle += rng.uniform(-0.4, 0.6)
        x = min(max(x + 6.0 * math.cos(angle), 0.0), 40000.0)
        y = min(max(y + 6.0 * math.sin(angle), 0.0), 40000.0)
        pool.append(f"{x:.2f},{y:.2f}")
    return pool


class Writer:
    def __init__(self, rng: random.Random, pool: list[str]):
        self.rng = rng
        self.pool = pool
        self.index = 0

    def next_index(self) -> int:
        self.index += 1
        return self.index

    def points(self, count: int, indent: str) -> str:
        start = self.rng.randrange(0, len(self.pool) - count)
        separator = f"</Point>\n{indent}<Point>"
        return f"{indent}<Point>{separator.join(self.pool[start:start + count])}</Point>\n"

    def attributes(self, description: str) -> str:
        rng = self.rng
        return (f'Index="{self.next_index()}" Color="{rng.choice(COLORS)}" '
                f'Description="{description}" Label="{rng.choice(LABELS)}"')

    def contour_count(self) -> int:
        return self.rng.randint(30, 300)

    def polygon(self, indent: str) -> str:
        inner = indent + "  "
        count = self.contour_count()
        return (f"{indent}<Polygon {self.attributes('Outlined region')}>\n"
                f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
                f"{self.points(count, inner)}{indent}</Polygon>\n")

    def rectangle(self, indent: str) -> str:
        inner = indent + "  "
        x, y = self.rng.uniform(0, 30000), self.rng.uniform(0, 30000)
        w, h = self.rng.uniform(5, 400), self.rng.uniform(5, 400)
        corners = (f"{x:.2f},{y:.2f}", f"{x + w:.2f},{y:.2f}", f"{x + w:.2f},{y + h:.2f}",
                   f"{x:.2f},{y + h:.2f}")
        points = "".join(f"{inner}<Point>{corner}</Point>\n" for corner in corners)
        return (f"{indent}<Rectangle {self.attributes('Box')}>\n"
                f"{inner}<Center>{x + w / 2:.2f},{y + h / 2:.2f}</Center>\n"
                f"{points}{indent}</Rectangle>\n")

    def circle(self, indent: str) -> str:
        inner = indent + "  "
        x, y, r = self.rng.uniform(0, 30000), self.rng.uniform(0, 30000), self.rng.uniform(3, 200)
        return (f"{indent}<Circle {self.attributes('Round structure')}>\n"
                f"{inner}<Center>{x:.2f},{y:.2f}</Center>\n"
                f"{inner}<Point>{x - r:.2f},{y:.2f}</Point>\n{indent}</Circle>\n")

    def freehand_contour(self, indent: str) -> str:
        inner, deeper = indent + "  ", indent + "    "
        return (f"{indent}<FreehandContour {self.attributes('Traced outline')}>\n"
                f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
                f"{inner}<Points>\n{self.points(self.contour_count(), deeper)}{inner}</Points>\n"
                f"{indent}</FreehandContour>\n")

    def ellipse(self, indent: str) -> str:
        inner, deeper = indent + "  ", indent + "    "
        return (f"{indent}<Ellipse {self.attributes('Oval structure')}>\n"
                f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
                f"{inner}<HeightPoint>{self.rng.choice(self.pool)}</HeightPoint>\n"
                f"{inner}<AxisPoints>\n{self.points(2, deeper)}{inner}</AxisPoints>\n"
                f"{inner}<Points>\n{self.points(self.contour_count(), deeper)}{inner}</Points>\n"
                f"{indent}</Ellipse>\n")

    def mask(self, indent: str) -> str:
        inner = indent + "  "
        shapes = [self.polygon(inner) for _ in range(self.rng.randint(2, 6))]
        shapes.append(self.rectangle(inner))
        shapes.append(self.circle(inner))
        return (f'{indent}<Mask Index="{self.next_index()}" Color="{self.rng.choice(COLORS)}" '
                f'Description="Region of interest">\n{"".join(shapes)}{indent}</Mask>\n')

    def measurements(self, indent: str) -> str:
        """One of each line, text and angle kind."""
        rng, pool = self.rng, self.pool
        inner, deeper = indent + "  ", indent + "    "
        parts = []
        for kind in ("Ruler", "Line"):
            parts.append(f"{indent}<{kind} {self.attributes('Measured distance')}>\n"
                         f"{inner}<Center>{rng.choice(pool)}</Center>\n"
                         f"{inner}<StartPoint>{rng.choice(pool)}</StartPoint>\n"
                         f"{inner}<EndPoint>{rng.choice(pool)}</EndPoint>\n{indent}</{kind}>\n")
        parts.append(f"{indent}<PolyLine {self.attributes('Traced line')}>\n"
                     f"{inner}<Center>{rng.choice(pool)}</Center>\n"
                     f"{self.points(rng.randint(5, 40), inner)}{indent}</PolyLine>\n")
        parts.append(f"{indent}<FreehandPolyLine {self.attributes('Freehand line')}>\n"
                     f"{inner}<Center>{rng.choice(pool)}</Center>\n"
                     f"{inner}<Points>\n{self.points(rng.randint(30, 120), deeper)}{inner}</Points>\n"
                     f"{indent}</FreehandPolyLine>\n")
        parts.append(f"{indent}<Angle {self.attributes('Joint angle')}>\n"
                     f"{inner}<Center>{rng.choice(pool)}</Center>\n"
                     f"{self.points(3, inner)}{indent}</Angle>\n")
        parts.append(f"{indent}<PointObject {self.attributes('Landmark')}>\n"
                     f"{self.points(1, inner)}{indent}</PointObject>\n")
        parts.append(f'{indent}<Text Index="{self.next_index()}" LabelColor="#FFFFFF" '
                     f'TextColor="#FFFF00" ShadowColor="#000000" BackgroundColor="#202020" '
                     f'Description="Note" Label="{rng.choice(LABELS)}">\n'
                     f"{inner}<Position>{rng.choice(pool)}</Position>\n"
                     f"{inner}<Content>Follow-up in {rng.randint(1, 12)} months</Content>\n"
                     f"{indent}</Text>\n")
        parts.append(f'{indent}<ArrowText Index="{self.next_index()}" Color="#FF0000" '
                     f'TextColor="#FFFFFF" ShadowColor="#000000" BackgroundColor="#400000" '
                     f'Description="Pointer" Label="{rng.choice(LABELS)}">\n'
                     f"{inner}<Center>{rng.choice(pool)}</Center>\n"
                     f"{inner}<StartPoint>{rng.choice(pool)}</StartPoint>\n"
                     f"{inner}<EndPoint>{rng.choice(pool)}</EndPoint>\n"
                     f"{inner}<Text>Finding {self.index} &amp; size</Text>\n{indent}</ArrowText>\n")
        for kind in ("CobbAngle", "Deviation"):
            parts.append(f"{indent}<{kind} {self.attributes('Curvature')}>\n"
                         f"{inner}<PolyLine>\n{self.points(2, deeper)}"
                         f"{deeper}<Center>{rng.choice(pool)}</Center>\n{inner}</PolyLine>\n"
                         f"{inner}<Angle>\n{self.points(3, deeper)}"
                         f"{deeper}<Center>{rng.choice(pool)}</Center>\n{inner}</Angle>\n"
                         f"{indent}</{kind}>\n")
        return "".join(parts)

    def body_parts(self, indent: str):
        """About 25 KB of annotations, with area shapes carrying most of it."""
        rng = self.rng
        yield self.measurements(indent)
        yield self.mask(indent)
        for _ in range(rng.randint(1, 3)):
            yield self.polygon(indent)
        yield self.freehand_contour(indent)
        yield self.ellipse(indent)
        yield self.rectangle(indent)
        yield self.circle(indent)


def header(rng: random.Random, image_number: int) -> str:
    labels = "".join(
        f'    <Label LabelType="{name}" LabelDetail="detail of {name}" '
        f'LabelColor="{rng.choice(COLORS)}" LabelDescription="{name.capitalize()} finding"/>\n'
        for name in LABELS)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Annotation>\n'
            "  <ImageInformation>\n"
            f"    <FileName>slide_{image_number:05d}.tiff</FileName>\n"
            "    <Width>40000</Width>\n    <Height>40000</Height>\n"
            "  </ImageInformation>\n"
            '  <User UserID="pathologist-03" Mode="Annotate" State="Completed" '
            'Time="2026-11-03 14:25:09"/>\n'
            f"  <LabelList>\n{labels}  </LabelList>\n")


def write_file(path: Path, target_bytes: int, rng: random.Random, pool: list[str],
               image_number: int = 1) -> None:
    writer = Writer(rng, pool)
    tmp = path.with_name(path.name + ".part")
    written = 0
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        text = header(rng, image_number)
        out.write(text)
        written += len(text)
        while written < target_bytes:
            for text in writer.body_parts("  "):
                out.write(text)
                written += len(text)
                if written >= target_bytes:
                    break
        out.write("</Annotation>\n")
    os.replace(tmp, path)


def large_file_path(out_dir: Path, megabytes: int) -> Path:
    return out_dir / f"annotations_{megabytes}mb.xml"


def small_files_dir(out_dir: Path) -> Path:
    return out_dir / "small"


def generate(out_dir: Path, sizes: tuple[int, ...], small_count: int, seed: int = 20261222) -> dict:
    out_dir.mkdir(parents=True, exist_ok=True)
    manifest_path = out_dir / "manifest.json"
    try:
        manifest = json.loads(manifest_path.read_text())
    except (OSError, ValueError):
        manifest = {}
    if manifest.get("version") != GENERATOR_VERSION or manifest.get("seed") != seed:
        manifest = {"version": GENERATOR_VERSION, "seed": seed, "large": {}, "small": 0}

    rng = random.Random(seed)
    pool = point_pool(rng, 2_000_000)
    for megabytes in sizes:
        path = large_file_path(out_dir, megabytes)
        if path.exists() and manifest["large"].get(str(megabytes)) == path.stat().st_size:
            continue
        write_file(path, megabytes * MB, random.Random(seed + megabytes), pool)
        manifest["large"][str(megabytes)] = path.stat().st_size
        manifest_path.write_text(json.dumps(manifest))

    small_dir = small_files_dir(out_dir)
    small_dir.mkdir(exist_ok=True)
    if manifest.get("small", 0) < small_count:
        small_rng = random.Random(seed - 1)
        for number in range(small_count):
            write_file(small_dir / f"image_{number:05d}.xml", SMALL_FILE_BYTES, small_rng, pool,
                       number)
        manifest["small"] = small_count
        manifest_path.write_text(json.dumps(manifest))
    return manifest


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--quick", action="store_true", help="smaller files and fewer small files")
    args = parser.parse_args()
    if args.quick:
        generate(args.out_dir, QUICK_SIZES, QUICK_SMALL_COUNT)
    else:
        generate(args.out_dir, FULL_SIZES, FULL_SMALL_COUNT)


if __name__ == "__main__":
    main()
