"""A straightforward COCO data set builder, as a Python user would write it:
ElementTree (or lxml) to parse, numpy for boxes and areas, json.dump to write;
the same images, categories, polygons, boxes and areas as quorin-coco for
outlines that do not cross themselves, and no checks of the outlines.

    python benchmarks/peers/dataset_peer.py [--lxml] [--processes N] OUT.json INPUT...

Inputs are files or folders (searched recursively for *.xml, sorted). With
--processes the files are read on a multiprocessing.Pool of N processes, and
the parent numbers and writes their entries.
"""

import argparse
import datetime
import json
import math
import multiprocessing
from pathlib import Path
from xml.etree import ElementTree

import numpy as np

try:
    from lxml import etree as lxml_etree
except ImportError:  # the lxml rows are left out
    lxml_etree = None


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
    xy = np.asarray(polygon, dtype=np.float64).reshape(-1, 2)
    x, y = xy[:, 0], xy[:, 1]
    twice = np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y)
    low, high = xy.min(axis=0), xy.max(axis=0)
    width, height = high - low
    box = [
        float(low[0]),
        float(low[1]),
        round_half_away(float(width), 1e6),
        round_half_away(float(height), 1e6),
    ]
    return box, round_half_away(abs(float(twice)) / 2.0, 1e6)


def read_file(path, use_lxml=False):
    """The file's image record, its label names and its entries but for their ids."""
    parse = lxml_etree.parse if use_lxml else ElementTree.parse
    root = parse(path).getroot()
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
    entries = []
    for kind, make_polygon in SHAPES:
        for element in root.iter(kind):
            polygon = make_polygon(element)
            if polygon is None:
                continue
            box, area = box_and_area(polygon)
            attributes = {
                "index": element.get("Index", ""),
                "color": element.get("Color", ""),
                "description": element.get("Description", ""),
                "kind": kind,
            }
            parent = parents.get(element)
            if parent is not None and parent.tag == "Mask":
                attributes["mask_index"] = parent.get("Index", "")
            label = element.get("Label", "")
            labels.append(label)
            entry = {"segmentation": [polygon], "bbox": box, "area": area, "iscrowd": 0}
            entries.append((label, entry, attributes))
    return record, labels, entries


def read_with_lxml(path):
    return read_file(path, use_lxml=True)


def input_files(inputs):
    files = []
    for given in map(Path, inputs):
        files.extend(sorted(map(str, given.rglob("*.xml"))) if given.is_dir() else [str(given)])
    return files


def build(inputs, output, use_lxml=False, processes=None):
    files = input_files(inputs)
    read = read_with_lxml if use_lxml else read_file
    if processes:
        with multiprocessing.Pool(processes) as pool:
            contents = pool.map(read, files, chunksize=max(1, len(files) // (4 * processes)))
    else:
        contents = map(read, files)
    images, annotations, category_ids = [], [], {}
    for image_id, (record, labels, entries) in enumerate(contents, start=1):
        images.append({"id": image_id, **record})
        for name in labels:
            if name and name not in category_ids:
                category_ids[name] = len(category_ids) + 1
        for label, entry, attributes in entries:
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": image_id,
                    "category_id": category_ids[label],
                    **entry,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lxml", action="store_true")
    parser.add_argument("--processes", type=int)
    parser.add_argument("output")
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()
    build(args.inputs, args.output, use_lxml=args.lxml, processes=args.processes)


if __name__ == "__main__":
    main()
