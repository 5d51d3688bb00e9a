"""Writes realistic annotation files for the benchmarks, in three shapes.

- "long": the project's own files. A file holds the header sections, a label
  list, masks with area shapes inside them, and every other kind of annotation
  between them; contours have 30 to 300 points.
- "short": many short records, about 1,500 shapes per MB (20,000 in 13 MB):
  polygons inside masks, freehand contours, rectangles and rulers of 4 to 32
  points, each with all of its attributes.
- "masks": many shapes each in a Mask of its own, about 1,500 per MB
  (150,000 in 100 MB): polygons, freehand contours, rectangles and circles of
  6 to 18 points.

Contours come in two forms of outline. "walk": slices of one wandering random
walk, closed by a straight edge back to the start, which often crosses the
walk; the large files and the thread files have these. "drawn": closed
outlines as a user draws them round a structure, of uneven curvature and
spacing, none crossing itself. The folders of small files come in both.

Walks are built from a pool of pre-formatted point texts, so that a 100 MB
file takes seconds rather than minutes; the pool is large enough that no two
contours share their text. Besides the large files of each shape there are
folders of small files, eight mid-sized files per shape for the thread
figures, files of nested container kinds, and files that hold one huge circle.

    python benchmarks/generate_annotations.py OUT_DIR [--quick]

Files that already exist with the same parameters are kept.
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import os
import random
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

LABELS = ("nodule", "vessel", "lesion", "effusion", "fracture", "landmark")
COLORS = ("#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF", "#FFA500")

MB = 1_000_000
SHAPES = ("long", "short", "masks")
OUTLINES = ("drawn", "walk")
SMALL_FILE_BYTES = 24_000
THREAD_FILE_COUNT = 8
HUGE_CIRCLE_RADII = ("1e12", "1e15")
GENERATOR_VERSION = 4
DEFAULT_SEED = 20261222


@dataclass(frozen=True)
class Plan:
    """What one benchmark run reads: the sizes of every generated file set."""

    # Large files in MB, reference size first; the ratios compare the two.
    sizes: tuple[int, int]
    small_count: int
    thread_file_megabytes: int
    # Element counts of the nested-kinds files, smaller first.
    nested_counts: tuple[int, int]


FULL_PLAN = Plan(
    sizes=(13, 100), small_count=4_000, thread_file_megabytes=4, nested_counts=(4_000, 16_000)
)
QUICK_PLAN = Plan(
    sizes=(2, 16), small_count=400, thread_file_megabytes=1, nested_counts=(1_000, 4_000)
)


@functools.cache
def point_pool(seed: int, size: int = 2_000_000) -> list[str]:
    """Point coordinates along wandering outlines, as an image viewer writes them."""
    rng = random.Random(seed)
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
    """The body of a file of the long shape: every kind, contours of 30 to 300 points."""

    contour_points = (30, 300)

    def __init__(self, rng: random.Random, pool: list[str], outline: str = "walk"):
        self.rng = rng
        self.pool = pool
        self.outline = outline
        self.index = 0

    def next_index(self) -> int:
        self.index += 1
        return self.index

    def points(self, count: int, indent: str) -> str:
        start = self.rng.randrange(0, len(self.pool) - count)
        separator = f"</Point>\n{indent}<Point>"
        return f"{indent}<Point>{separator.join(self.pool[start : start + count])}</Point>\n"

    def contour(self, count: int, indent: str) -> str:
        """The points of an area shape's outline, in the writer's form of outline."""
        if self.outline == "walk":
            return self.points(count, indent)
        separator = f"</Point>\n{indent}<Point>"
        return f"{indent}<Point>{separator.join(drawn_outline(self.rng, count))}</Point>\n"

    def attributes(self, description: str) -> str:
        rng = self.rng
        return (
            f'Index="{self.next_index()}" Color="{rng.choice(COLORS)}" '
            f'Description="{description}" Label="{rng.choice(LABELS)}"'
        )

    def contour_count(self) -> int:
        return self.rng.randint(*self.contour_points)

    def polygon(self, indent: str) -> str:
        inner = indent + "  "
        count = self.contour_count()
        return (
            f"{indent}<Polygon {self.attributes('Outlined region')}>\n"
            f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
            f"{self.contour(count, inner)}{indent}</Polygon>\n"
        )

    def rectangle(self, indent: str) -> str:
        inner = indent + "  "
        x, y = self.rng.uniform(0, 30000), self.rng.uniform(0, 30000)
        w, h = self.rng.uniform(5, 400), self.rng.uniform(5, 400)
        corners = (
            f"{x:.2f},{y:.2f}",
            f"{x + w:.2f},{y:.2f}",
            f"{x + w:.2f},{y + h:.2f}",
            f"{x:.2f},{y + h:.2f}",
        )
        points = "".join(f"{inner}<Point>{corner}</Point>\n" for corner in corners)
        return (
            f"{indent}<Rectangle {self.attributes('Box')}>\n"
            f"{inner}<Center>{x + w / 2:.2f},{y + h / 2:.2f}</Center>\n"
            f"{points}{indent}</Rectangle>\n"
        )

    def circle(self, indent: str) -> str:
        inner = indent + "  "
        x, y, r = self.rng.uniform(0, 30000), self.rng.uniform(0, 30000), self.rng.uniform(3, 200)
        return (
            f"{indent}<Circle {self.attributes('Round structure')}>\n"
            f"{inner}<Center>{x:.2f},{y:.2f}</Center>\n"
            f"{inner}<Point>{x - r:.2f},{y:.2f}</Point>\n{indent}</Circle>\n"
        )

    def freehand_contour(self, indent: str) -> str:
        inner, deeper = indent + "  ", indent + "    "
        return (
            f"{indent}<FreehandContour {self.attributes('Traced outline')}>\n"
            f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
            f"{inner}<Points>\n{self.contour(self.contour_count(), deeper)}{inner}</Points>\n"
            f"{indent}</FreehandContour>\n"
        )

    def ellipse(self, indent: str) -> str:
        inner, deeper = indent + "  ", indent + "    "
        return (
            f"{indent}<Ellipse {self.attributes('Oval structure')}>\n"
            f"{inner}<Center>{self.rng.choice(self.pool)}</Center>\n"
            f"{inner}<HeightPoint>{self.rng.choice(self.pool)}</HeightPoint>\n"
            f"{inner}<AxisPoints>\n{self.points(2, deeper)}{inner}</AxisPoints>\n"
            f"{inner}<Points>\n{self.contour(self.contour_count(), deeper)}{inner}</Points>\n"
            f"{indent}</Ellipse>\n"
        )

    def mask(self, indent: str, shapes: list[str]) -> str:
        return (
            f'{indent}<Mask Index="{self.next_index()}" Color="{self.rng.choice(COLORS)}" '
            f'Description="Region of interest">\n{"".join(shapes)}{indent}</Mask>\n'
        )

    def two_point_measure(self, kind: str, indent: str) -> str:
        """A Ruler or a Line: centre, start and end point."""
        rng, pool, inner = self.rng, self.pool, indent + "  "
        return (
            f"{indent}<{kind} {self.attributes('Measured distance')}>\n"
            f"{inner}<Center>{rng.choice(pool)}</Center>\n"
            f"{inner}<StartPoint>{rng.choice(pool)}</StartPoint>\n"
            f"{inner}<EndPoint>{rng.choice(pool)}</EndPoint>\n{indent}</{kind}>\n"
        )

    def measurements(self, indent: str) -> str:
        """One of each line, text and angle kind."""
        rng, pool = self.rng, self.pool
        inner, deeper = indent + "  ", indent + "    "
        parts = [self.two_point_measure("Ruler", indent), self.two_point_measure("Line", indent)]
        parts.append(
            f"{indent}<PolyLine {self.attributes('Traced line')}>\n"
            f"{inner}<Center>{rng.choice(pool)}</Center>\n"
            f"{self.points(rng.randint(5, 40), inner)}{indent}</PolyLine>\n"
        )
        parts.append(
            f"{indent}<FreehandPolyLine {self.attributes('Freehand line')}>\n"
            f"{inner}<Center>{rng.choice(pool)}</Center>\n"
            f"{inner}<Points>\n{self.points(rng.randint(30, 120), deeper)}{inner}</Points>\n"
            f"{indent}</FreehandPolyLine>\n"
        )
        parts.append(
            f"{indent}<Angle {self.attributes('Joint angle')}>\n"
            f"{inner}<Center>{rng.choice(pool)}</Center>\n"
            f"{self.points(3, inner)}{indent}</Angle>\n"
        )
        parts.append(
            f"{indent}<PointObject {self.attributes('Landmark')}>\n"
            f"{self.points(1, inner)}{indent}</PointObject>\n"
        )
        parts.append(
            f'{indent}<Text Index="{self.next_index()}" LabelColor="#FFFFFF" '
            f'TextColor="#FFFF00" ShadowColor="#000000" BackgroundColor="#202020" '
            f'Description="Note" Label="{rng.choice(LABELS)}">\n'
            f"{inner}<Position>{rng.choice(pool)}</Position>\n"
            f"{inner}<Content>Follow-up in {rng.randint(1, 12)} months</Content>\n"
            f"{indent}</Text>\n"
        )
        parts.append(
            f'{indent}<ArrowText Index="{self.next_index()}" Color="#FF0000" '
            f'TextColor="#FFFFFF" ShadowColor="#000000" BackgroundColor="#400000" '
            f'Description="Pointer" Label="{rng.choice(LABELS)}">\n'
            f"{inner}<Center>{rng.choice(pool)}</Center>\n"
            f"{inner}<StartPoint>{rng.choice(pool)}</StartPoint>\n"
            f"{inner}<EndPoint>{rng.choice(pool)}</EndPoint>\n"
            f"{inner}<Text>Finding {self.index} &amp; size</Text>\n{indent}</ArrowText>\n"
        )
        for kind in ("CobbAngle", "Deviation"):
            parts.append(
                f"{indent}<{kind} {self.attributes('Curvature')}>\n"
                f"{inner}<PolyLine>\n{self.points(2, deeper)}"
                f"{deeper}<Center>{rng.choice(pool)}</Center>\n{inner}</PolyLine>\n"
                f"{inner}<Angle>\n{self.points(3, deeper)}"
                f"{deeper}<Center>{rng.choice(pool)}</Center>\n{inner}</Angle>\n"
                f"{indent}</{kind}>\n"
            )
        return "".join(parts)

    def body_parts(self, indent: str) -> Iterator[str]:
        """About 25 KB of annotations, with area shapes carrying most of it."""
        rng, inner = self.rng, indent + "  "
        yield self.measurements(indent)
        shapes = [self.polygon(inner) for _ in range(rng.randint(2, 6))]
        yield self.mask(indent, shapes + [self.rectangle(inner), self.circle(inner)])
        for _ in range(rng.randint(1, 3)):
            yield self.polygon(indent)
        yield self.freehand_contour(indent)
        yield self.ellipse(indent)
        yield self.rectangle(indent)
        yield self.circle(indent)


class ShortRecordsWriter(Writer):
    """The body of a file of many short records: area shapes and rulers of 4 to 32 points."""

    contour_points = (4, 32)

    def body_parts(self, indent: str) -> Iterator[str]:
        """Seven shapes, about 4.7 KB."""
        inner = indent + "  "
        yield self.mask(indent, [self.polygon(inner) for _ in range(3)])
        yield self.freehand_contour(indent)
        yield self.freehand_contour(indent)
        yield self.rectangle(indent)
        yield self.two_point_measure("Ruler", indent)


class MaskedShapesWriter(Writer):
    """The body of a file of many shapes, each in a Mask of its own."""

    contour_points = (6, 18)

    def body_parts(self, indent: str) -> Iterator[str]:
        """Eight masks of one shape each, about 5.4 KB."""
        inner = indent + "  "
        for _ in range(5):
            yield self.mask(indent, [self.polygon(inner)])
        yield self.mask(indent, [self.freehand_contour(inner)])
        yield self.mask(indent, [self.rectangle(inner)])
        yield self.mask(indent, [self.circle(inner)])


WRITERS: dict[str, type[Writer]] = {
    "long": Writer,
    "short": ShortRecordsWriter,
    "masks": MaskedShapesWriter,
}


def drawn_outline(rng: random.Random, count: int) -> list[str]:
    """A closed outline round a structure, as drawn: it never crosses itself.

    The vertices go once round a centre at increasing angles, with gaps that
    vary along the outline (so the mean of the vertices is not the centre),
    at a radius of 40 to 160 % of the mean whose harmonics make it concave.
    Every gap is wide enough that rounding to a hundredth of a pixel cannot
    make two edges meet.
    """
    cx, cy = rng.uniform(500, 39500), rng.uniform(500, 39500)
    radius = rng.uniform(12, 300)
    crowding, crowding_phase = rng.uniform(0.0, 0.8), rng.uniform(0, 2 * math.pi)
    harmonics = [(k, rng.uniform(0.0, 0.2), rng.uniform(0, 2 * math.pi)) for k in (1, 2, 3)]
    gaps = [
        rng.uniform(0.7, 1.3)
        * (1.0 + crowding * math.sin(2 * math.pi * i / count + crowding_phase))
        for i in range(count)
    ]
    scale = 2 * math.pi / sum(gaps)
    points, angle = [], rng.uniform(0, 2 * math.pi)
    for gap in gaps:
        r = radius * (1.0 + sum(a * math.sin(k * angle + phase) for k, a, phase in harmonics))
        points.append(f"{cx + r * math.cos(angle):.2f},{cy + r * math.sin(angle):.2f}")
        angle += gap * scale
    return points


def header(rng: random.Random, image_number: int) -> str:
    labels = "".join(
        f'    <Label LabelType="{name}" LabelDetail="detail of {name}" '
        f'LabelColor="{rng.choice(COLORS)}" LabelDescription="{name.capitalize()} finding"/>\n'
        for name in LABELS
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Annotation>\n'
        "  <ImageInformation>\n"
        f"    <FileName>slide_{image_number:05d}.tiff</FileName>\n"
        "    <Width>40000</Width>\n    <Height>40000</Height>\n"
        "  </ImageInformation>\n"
        '  <User UserID="pathologist-03" Mode="Annotate" State="Completed" '
        'Time="2026-11-03 14:25:09"/>\n'
        f"  <LabelList>\n{labels}  </LabelList>\n"
    )


def write_atomically(path: Path, write: Callable[[TextIO], object]) -> None:
    tmp = path.with_name(path.name + ".part")
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        write(out)
    os.replace(tmp, path)


def write_text(path: Path, text: str) -> None:
    write_atomically(path, lambda out: out.write(text))


def write_file(
    path: Path,
    target_bytes: int,
    seed: int,
    shape: str = "long",
    image_number: int = 1,
    pool_seed: int = DEFAULT_SEED,
    outline: str = "walk",
) -> None:
    """A file of ``shape`` of at least ``target_bytes``, the same for the same seeds."""
    rng = random.Random(seed)
    writer = WRITERS[shape](rng, point_pool(pool_seed), outline)

    def write(out: TextIO) -> None:
        text = header(rng, image_number)
        out.write(text)
        written = len(text)
        while written < target_bytes:
            for text in writer.body_parts("  "):
                out.write(text)
                written += len(text)
                if written >= target_bytes:
                    break
        out.write("</Annotation>\n")

    write_atomically(path, write)


def nested_document(kind: str, count: int) -> str:
    """``count`` elements of ``kind``, each inside the point container of the one before.

    Only the innermost carries points, so every record holds the same few
    points: the output grows linearly with ``count``, and so should the time.
    """
    container = {"CobbAngle": "PolyLine", "FreehandContour": "Points"}[kind]
    innermost = "<Point>10,10</Point><Point>40,10</Point><Point>40,30</Point><Center>30,20</Center>"
    opening = "".join(
        f'<{kind} Index="{i}" Label="nodule"><{container}>\n' for i in range(1, count + 1)
    )
    closing = f"</{container}></{kind}>\n" * count
    return header(random.Random(count), 1) + opening + innermost + closing + "</Annotation>\n"


def huge_circle_document(radius: str) -> str:
    """One circle whose radius is ``radius`` pixels; the file is a few hundred bytes."""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Annotation>\n'
        "  <ImageInformation><FileName>huge.tiff</FileName><Width>512</Width>"
        "<Height>512</Height></ImageInformation>\n"
        '  <User UserID="u" Mode="Annotate" State="Completed" Time="2026-11-03 14:25:09"/>\n'
        '  <LabelList><Label LabelType="nodule"/></LabelList>\n'
        '  <Circle Index="1" Color="#FF0000" Description="Round structure" Label="nodule">\n'
        f"    <Center>0,0</Center>\n    <Point>{radius},0</Point>\n  </Circle>\n"
        "</Annotation>\n"
    )


def large_file_path(out_dir: Path, shape: str, megabytes: int) -> Path:
    return out_dir / f"annotations_{shape}_{megabytes}mb.xml"


def small_files_dir(out_dir: Path, shape: str, outline: str = "walk") -> Path:
    return out_dir / (f"small_{shape}" if outline == "walk" else f"small_{shape}_{outline}")


def thread_files(out_dir: Path, shape: str, megabytes: int) -> list[Path]:
    return [
        out_dir / f"threads_{shape}_{megabytes}mb" / f"file_{number}.xml"
        for number in range(THREAD_FILE_COUNT)
    ]


def nested_file_path(out_dir: Path, kind: str, count: int) -> Path:
    return out_dir / f"nested_{kind}_{count}.xml"


def huge_circle_path(out_dir: Path, radius: str) -> Path:
    return out_dir / f"huge_circle_{radius}.xml"


class Manifest:
    """The generated files and their sizes: a file is written again only when it changed."""

    def __init__(self, out_dir: Path, seed: int):
        self.out_dir = out_dir
        self.path = out_dir / "manifest.json"
        try:
            stored = json.loads(self.path.read_text())
        except (OSError, ValueError):
            stored = {}
        if stored.get("version") != GENERATOR_VERSION or stored.get("seed") != seed:
            stored = {"version": GENERATOR_VERSION, "seed": seed, "files": {}}
        self.stored = stored

    def ensure(self, path: Path, write: Callable[[Path], None]) -> None:
        key = str(path.relative_to(self.out_dir))
        if path.exists() and self.stored["files"].get(key) == path.stat().st_size:
            return
        path.parent.mkdir(parents=True, exist_ok=True)
        write(path)
        self.stored["files"][key] = path.stat().st_size
        self.path.write_text(json.dumps(self.stored))


def _outline_points(rng: random.Random, centre: tuple[float, float], count: int) -> str:
    """A star-shaped outline about ``centre``: angles in order, radii at random."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(count))
    points = []
    for angle in angles:
        radius = rng.uniform(20, 70)
        x = centre[0] + radius * math.cos(angle)
        y = centre[1] + radius * math.sin(angle)
        points.append(f"<Point>{x:.2f},{y:.2f}</Point>")
    return "".join(points)


def segmented_image_document(rng: random.Random, number: int, size: int) -> str:
    """An annotation file of a ``size`` x ``size`` image with a few area shapes of each kind."""
    labels = "".join(f'<Label LabelType="{name}"/>' for name in LABELS)
    shapes = []
    for index in range(1, 7):
        label = rng.choice(LABELS)
        cx, cy = rng.uniform(60, size - 60), rng.uniform(60, size - 60)
        kind = index % 4
        if kind == 0:
            w, h = rng.uniform(20, 120), rng.uniform(20, 120)
            shapes.append(
                f'<Rectangle Index="{index}" Label="{label}"><Point>{cx:.2f},{cy:.2f}</Point>'
                f"<Point>{cx + w:.2f},{cy:.2f}</Point><Point>{cx + w:.2f},{cy + h:.2f}</Point>"
                f"<Point>{cx:.2f},{cy + h:.2f}</Point></Rectangle>"
            )
        elif kind == 1:
            shapes.append(
                f'<Circle Index="{index}" Label="{label}"><Center>{cx:.2f},{cy:.2f}</Center>'
                f"<Point>{cx + rng.uniform(10, 50):.2f},{cy:.2f}</Point></Circle>"
            )
        elif kind == 2:
            points = _outline_points(rng, (cx, cy), rng.randint(8, 20))
            shapes.append(f'<Polygon Index="{index}" Label="{label}">{points}</Polygon>')
        else:
            points = _outline_points(rng, (cx, cy), rng.randint(40, 80))
            shapes.append(
                f'<FreehandContour Index="{index}" Label="{label}"><Points>{points}</Points>'
                "</FreehandContour>"
            )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Annotation><ImageInformation>'
        f"<FileName>image_{number:05d}.png</FileName><Width>{size}</Width><Height>{size}</Height>"
        '</ImageInformation><User UserID="u" Time="2026-11-03 14:25:09"/>'
        f"<LabelList>{labels}</LabelList>{''.join(shapes)}</Annotation>\n"
    )


def segmented_images_dir(out_dir: Path, count: int, size: int) -> Path:
    """``count`` files of ``size`` x ``size`` segmented images, made once."""
    folder = out_dir / f"segmented_{count}_{size}"
    if not (folder / f"image_{count - 1:05d}.xml").exists():
        folder.mkdir(parents=True, exist_ok=True)
        rng = random.Random(DEFAULT_SEED)
        for number in range(count):
            write_text(
                folder / f"image_{number:05d}.xml", segmented_image_document(rng, number, size)
            )
    return folder


def generate(out_dir: Path, plan: Plan, seed: int = DEFAULT_SEED) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    manifest = Manifest(out_dir, seed)
    for shape_number, shape in enumerate(SHAPES):
        shape_seed = seed + 1000 * shape_number

        def file(
            target_bytes: int,
            file_seed: int,
            image_number: int,
            shape: str = shape,
            outline: str = "walk",
        ) -> Callable[[Path], None]:
            return functools.partial(
                write_file,
                target_bytes=target_bytes,
                seed=file_seed,
                shape=shape,
                image_number=image_number,
                pool_seed=seed,
                outline=outline,
            )

        for megabytes in plan.sizes:
            manifest.ensure(
                large_file_path(out_dir, shape, megabytes),
                file(megabytes * MB, shape_seed + megabytes, 1),
            )
        # Each small file's generator is seeded by its number, so that any
        # count of them is the same first files.
        for outline in OUTLINES:
            for number in range(plan.small_count):
                manifest.ensure(
                    small_files_dir(out_dir, shape, outline) / f"image_{number:05d}.xml",
                    file(SMALL_FILE_BYTES, shape_seed - 1 - number, number, outline=outline),
                )
        for number, path in enumerate(thread_files(out_dir, shape, plan.thread_file_megabytes)):
            manifest.ensure(
                path, file(plan.thread_file_megabytes * MB, shape_seed + 500 + number, number)
            )
    for kind in ("CobbAngle", "FreehandContour"):
        for count in plan.nested_counts:
            manifest.ensure(
                nested_file_path(out_dir, kind, count),
                functools.partial(write_text, text=nested_document(kind, count)),
            )
    for radius in HUGE_CIRCLE_RADII:
        manifest.ensure(
            huge_circle_path(out_dir, radius),
            functools.partial(write_text, text=huge_circle_document(radius)),
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--quick", action="store_true", help="smaller files and fewer small files")
    args = parser.parse_args()
    generate(args.out_dir, QUICK_PLAN if args.quick else FULL_PLAN)


if __name__ == "__main__":
    main()
