"""A straightforward COCO conversion with ElementTree and json, as a Python
user would write it: the same images, categories, masks and the same
rectangle, circle and polygon entries as generate_coco_json.

    python benchmarks/peers/coco_elementtree.py ANNOTATION.xml OUT.json
"""

import datetime
import json
import sys
from xml.etree import ElementTree


def numbers(element, child="Point"):
    text = ",".join(point.text or "" for point in element.findall(child))
    return [float(token) for token in text.split(",") if token.strip()]


def text_of(parent, tag):
    child = parent.find(tag) if parent is not None else None
    return (child.text or "") if child is not None else ""


def shape_entry(next_id, category_id, outline, box, area, mask_key, mask_index):
    entry = {
        "id": next_id,
        "image_id": 1,
        "category_id": category_id,
        "segmentation": [outline],
        "bbox": box,
        "area": area,
        "iscrowd": 0,
    }
    if mask_index is not None:
        entry[mask_key] = mask_index
    return entry


def convert(xml_path, json_path):
    root = ElementTree.parse(xml_path).getroot()
    image = root.find(".//ImageInformation")
    user = root.find(".//User")
    if user is None:
        raise RuntimeError("Invalid xml format")
    today = datetime.date.today()

    categories, category_ids = [], {}
    for number, label in enumerate(root.iterfind(".//LabelList/Label"), start=1):
        name = label.get("LabelType", "")
        categories.append({"id": number, "name": name, "supercategory": ""})
        category_ids[name] = number

    masks, mask_of = [], {}
    for mask in root.iter("Mask"):
        masks.append(
            {
                "id": 1,
                "description": mask.get("Description", ""),
                "index": mask.get("Index", ""),
                "color": mask.get("Color", ""),
            }
        )
        for child in mask:
            mask_of[child] = mask.get("Index", "")

    annotations = []
    for rectangle in root.iter("Rectangle"):
        p = numbers(rectangle)
        x0, y0, x2, y2 = p[0], p[1], p[4], p[5]
        w, h = x2 - x0, y2 - y0
        annotations.append(
            shape_entry(
                len(annotations) + 1,
                category_ids[rectangle.get("Label", "")],
                [x0, y0, x2, y0, x2, y2, x0, y2, x0, y0],
                [x0, y0, w, h],
                w * h,
                "mask_id",
                mask_of.get(rectangle),
            )
        )
    for circle in root.iter("Circle"):
        p = numbers(circle)
        c = numbers(circle, "Center")
        r = c[0] - p[0]
        annotations.append(
            shape_entry(
                len(annotations) + 1,
                category_ids[circle.get("Label", "")],
                p,
                [c[0] - r, c[1] - r, r + r, r + r],
                None,
                "mask_id",
                mask_of.get(circle),
            )
        )
    for polygon in root.iter("Polygon"):
        p = numbers(polygon)
        xs, ys = p[0::2], p[1::2]
        w, h = max(xs) - min(xs), max(ys) - min(ys)
        annotations.append(
            shape_entry(
                len(annotations) + 1,
                category_ids[polygon.get("Label", "")],
                p + p[:2],
                [min(xs), min(ys), w, h],
                w * h,
                "maskId",
                mask_of.get(polygon),
            )
        )

    document = {
        "info": {
            "description": "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format",
            "url": None,
            "year": str(today.year),
            "version": "1.0",
            "contributor": "Tamsorel",
            "date_created": today.strftime("%Y/%m/%d"),
        },
        "license": {"id": None, "name": None, "url": None},
        "images": {
            "id": 1,
            "height": text_of(image, "Height"),
            "width": text_of(image, "Width"),
            "file_name": text_of(image, "FileName"),
            "license": None,
            "flickr_url": None,
            "coco_url": None,
            "date_captured": user.get("Time", ""),
        },
        "categories": categories,
        "masks": masks,
        "annotations": annotations,
    }
    with open(json_path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=4, ensure_ascii=False)


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2])
