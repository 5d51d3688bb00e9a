"""Calls as users write them; the type checker must accept every line."""

from typing import assert_type

import quorin_python_implementation as q

path = "scan.xml"
image = q.parse_image_information(path)
assert_type(image, dict[str, str])
assert_type(q.parse_user_information(path.encode()), dict[str, str])
assert_type(q.parse_label_list(bytearray(b"scan.xml")), list[dict[str, str]])

readers = [
    q.parse_rectangle_annotations,
    q.parse_line_annotations,
    q.parse_polygon_annotations,
    q.parse_circle_annotations,
    q.parse_freehand_contour_annotations,
    q.parse_ruler_annotations,
    q.parse_ellipse_annotations,
    q.parse_text_annotations,
]
for reader in readers:
    for record in reader(path):
        label: str = record["label"]

by_kind = q.get_all_annotations(path)
assert_type(by_kind, dict[str, list[dict[str, str]]])
rectangles: list[dict[str, str]] = by_kind["Rectangle"]

assert_type(q.calculate_bounding_box([0.0, 1.5, 2.0, 3.0]), list[float])
box = q.calculate_bounding_box((3, 7, -1, 2))
width: float = box[2] - box[0]

assert_type(q.generate_coco_json(path, "scan.json"), None)
