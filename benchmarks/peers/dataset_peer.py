"""A straightforward COCO data set builder with ElementTree and json, as a
Python user would write it: the same images, categories, polygons, boxes and
areas as quorin-coco, one file after the other.

    python benchmarks/peers/dataset_peer.py OUT.json INPUT...

Inputs are files or folders (searched recursively for *.xml, sorted).
"""

import datetime
import json
import math
import sys
from pathlib import Path
from xml.etree import ElementTree

LEFT_OUT_KINDS = (
    "PolyLine",
    "FreehandPolyLine",
    "PointObject",
    "Ruler",
    "Text",
    "ArrowText",
    "Line",
    "Angle",
    "CobbAngle",
    "Deviation",
)
INDEXED_ONLY = {"PolyLine", "Angle", "Text"}


def round_half_away(value, scale):
    return math.copysign(math.floor(abs(value) * scale + 0.5), value) / scale


def numbers(texts):
    text = ",".join(texts)
    if not text:
        return []
    tokens = text.split(",")
    if tokens[-1] == "":
        tokens.pop()
    values = [float(token) for token in tokens]
    if len(values) % 2:
        raise ValueError("an odd number of coordinates")
    return values


def point_texts(element, path):
    return [point.text or "" for point in element.findall(path)]


def rectangle(element):
    p = numbers(point_texts(element, "Point"))
    if len(p) < 6:
        raise ValueError("fewer than three corners")
    left, right = min(p[0], p[4]), max(p[0], p[4])
    top, bottom = min(p[1], p[5]), max(p[1], p[5])
    return [left, top, right, top, right, bottom, left, bottom]


def circle(element):
    centre = numbers([element.findtext("Center") or ""])
    p = numbers(point_texts(element, "Point"))
    radius = math.hypot(p[0] - centre[0], p[1] - centre[1])
    start = math.atan2(p[1] - centre[1], p[0] - centre[0])
    count = 12
    if radius > 0.5:
        count = max(12, math.ceil(math.pi / math.acos(1.0 - 0.5 / radius)))
    polygon = []
    for k in range(count):
        angle = start + 2.0 * math.pi * k / count
        polygon.append(round_half_away(centre[0] + radius * math.cos(angle), 1000))
        polygon.append(round_half_away(centre[1] + radius * math.sin(angle), 1000))
    return polygon


def points_polygon(path):
    def read(element):
        p = numbers(point_texts(element, path))
        if len(p) < 6:
            raise ValueError("fewer than three points")
        return p

    return read


def ellipse(element):
    p = numbers(point_texts(element, "Points//Point"))
    return p if len(p) >= 6 else None


SHAPES = (
    ("Rectangle", rectangle),
    ("Circle", circle),
    ("Ellipse", ellipse),
    ("Polygon", points_polygon("Point")),
    ("FreehandContour", points_polygon("Points//Point")),
)


def box_and_area(polygon):
    xs, ys = polygon[0::2], polygon[1::2]
    twice = sum(
        xs[i] * ys[(i + 1) % len(xs)] - xs[(i + 1) % len(xs)] * ys[i] for i in range(len(xs))
    )
    box = [
        min(xs),
        min(ys),
        round_half_away(max(xs) - min(xs), 1e6),
        round_half_away(max(ys) - min(ys), 1e6),
    ]
    return box, round_half_away(abs(twice) / 2.0, 1e6)


def read_file(path):
    root = ElementTree.parse(path).getroot()
    parents = {child: parent for parent in root.iter() for child in parent}
    image = root.find(".//ImageInformation")
    user = root.find(".//User")
    if user is None:
        raise ValueError("has no User section")
    record = {
        "file_name": image.findtext("FileName") or "",
        "width": int(image.findtext("Width")),
        "height": int(image.findtext("Height")),
        "date_captured": user.get("Time", ""),
    }
    labels = [label.get("LabelType", "") for label in root.iterfind(".//LabelList/Label")]
    shapes, left_out = [], {}
    for kind, make_polygon in SHAPES:
        for element in root.iter(kind):
            polygon = make_polygon(element)
            if polygon is None:
                left_out[kind] = left_out.get(kind, 0) + 1
                continue
            parent = parents.get(element)
            mask = parent.get("Index", "") if parent is not None and parent.tag == "Mask" else None
            shapes.append((kind, element, polygon, mask))
            labels.append(element.get("Label", ""))
    for kind in LEFT_OUT_KINDS:
        elements = list(root.iter(kind))
        if kind in INDEXED_ONLY:
            elements = [element for element in elements if element.get("Index")]
        if elements:
            left_out[kind] = left_out.get(kind, 0) + len(elements)
    return record, labels, shapes, left_out


def build(inputs, output):
    files = []
    for given in map(Path, inputs):
        files.extend(sorted(map(str, given.rglob("*.xml"))) if given.is_dir() else [str(given)])
    images, annotations, category_ids = [], [], {}
    for image_id, path in enumerate(files, start=1):
        record, labels, shapes, _ = read_file(path)
        images.append({"id": image_id, **record})
        for name in labels:
            if name and name not in category_ids:
                category_ids[name] = len(category_ids) + 1
        for kind, element, polygon, mask in shapes:
            box, area = box_and_area(polygon)
            attributes = {
                "index": element.get("Index", ""),
                "color": element.get("Color", ""),
                "description": element.get("Description", ""),
                "kind": kind,
            }
            if mask is not None:
                attributes["mask_index"] = mask
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": image_id,
                    "category_id": category_ids[element.get("Label", "")],
                    "segmentation": [polygon],
                    "bbox": box,
                    "area": area,
                    "iscrowd": 0,
                    "attributes": attributes,
                }
            )
    today = datetime.date.today()
    dataset = {
        "info": {
            "description": "Quorin annotation files as a COCO data set",
            "version": "1.0",
            "year": today.year,
            "date_created": today.isoformat(),
        },
        "licenses": [],
        "annotations": annotations,
        "images": images,
        "categories": [
            {"id": i, "name": name, "supercategory": ""} for name, i in category_ids.items()
        ],
    }
    with open(output, "w", encoding="utf-8") as out:
        json.dump(dataset, out, ensure_ascii=False, separators=(",", ":"))


if __name__ == "__main__":
    build(sys.argv[2:], sys.argv[1])
