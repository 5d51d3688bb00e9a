"""Draws the synthetic images that the bundled annotation files name.

The pictures are phantoms, not patient data: a body outline with two dark lungs
for the chest slices, two bone ends for the knee, and under every area shape of
the annotation file a structure of its own brightness, so that the shapes sit
on something when they are drawn over the image. The images are committed;
run this again only when an example's shapes change:

    python examples/make_example_images.py examples/example_annotation.xml examples/dataset/*.xml
"""

import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw
from quorin_dataset import read_file

AREA_KINDS = {"Rectangle", "Polygon", "FreehandContour", "Circle", "Ellipse"}


def ellipse(shape: tuple[int, int], centre: tuple[float, float], radii: tuple[float, float]):
    rows, columns = np.mgrid[0 : shape[0], 0 : shape[1]]
    return ((columns - centre[0]) / radii[0]) ** 2 + ((rows - centre[1]) / radii[1]) ** 2 <= 1


def chest(height: int, width: int) -> np.ndarray:
    picture = np.full((height, width), 10.0)
    picture[ellipse(picture.shape, (width / 2, height / 2), (width * 0.45, height * 0.38))] = 120
    for side in (0.3, 0.7):
        lung = ellipse(picture.shape, (width * side, height * 0.45), (width * 0.15, height * 0.26))
        picture[lung] = 35
    return picture


def knee(height: int, width: int) -> np.ndarray:
    picture = np.full((height, width), 25.0)
    picture[ellipse(picture.shape, (width * 0.45, height * 0.22), (width * 0.2, height * 0.2))] = (
        170
    )
    picture[ellipse(picture.shape, (width * 0.45, height * 0.78), (width * 0.18, height * 0.2))] = (
        160
    )
    return picture


def outline(shape) -> np.ndarray | None:
    if shape.kind == "Circle":
        centre, (edge,) = shape.arrays["center"][0], shape.points[:1]
        radius = float(np.hypot(*(edge - centre)))
        turn = np.linspace(0, 2 * np.pi, 64, endpoint=False)
        return centre + radius * np.column_stack([np.cos(turn), np.sin(turn)])
    if shape.kind == "Ellipse":
        centre, (start, end), height = (
            shape.arrays["center"][0],
            shape.arrays["axis_points"][:2],
            shape.arrays["height_point"][0],
        )
        axis = (end - start) / 2
        across = np.array([-axis[1], axis[0]]) / np.hypot(*axis) * np.hypot(*(height - centre))
        turn = np.linspace(0, 2 * np.pi, 64, endpoint=False)[:, None]
        return centre + np.cos(turn) * axis + np.sin(turn) * across
    points = shape.points
    if points is None or len(points) < 3:
        return None
    if shape.kind == "Rectangle":
        (x0, y0), (x1, y1) = points.min(axis=0), points.max(axis=0)
        return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]])
    return points


def draw(annotation_path: Path) -> Path:
    annotation = read_file(annotation_path)
    width, height = annotation.image.width, annotation.image.height
    picture = knee(height, width) if "knee" in annotation_path.name else chest(height, width)
    structures = Image.new("L", (width, height))
    pen = ImageDraw.Draw(structures)
    for number, shape in enumerate(s for s in annotation.shapes if s.kind in AREA_KINDS):
        polygon = outline(shape)
        if polygon is not None:
            pen.polygon([tuple(point) for point in polygon.tolist()], fill=200 + 12 * (number % 4))
    drawn = np.asarray(structures)
    picture[drawn > 0] = drawn[drawn > 0]
    # A soft mottle rather than pixel noise, so that the committed PNGs stay small.
    coarse = np.random.default_rng(len(annotation_path.name)).normal(
        0, 8, (height // 16, width // 16)
    )
    mottle = Image.fromarray(coarse.astype(np.float32), mode="F").resize(
        (width, height), Image.BICUBIC
    )
    noise = np.asarray(mottle)
    image_path = annotation_path.with_name(Path(annotation.image.file_name).name)
    grey = np.clip(picture + noise, 0, 255).astype(np.uint8)
    Image.fromarray(grey, mode="L").save(image_path, optimize=True)
    return image_path


if __name__ == "__main__":
    for argument in sys.argv[1:]:
        print(f"wrote {draw(Path(argument))}")
