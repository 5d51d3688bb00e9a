"""Helpers of the preview and report tests."""

from dataclasses import dataclass, field
from pathlib import Path
from xml.etree import ElementTree

from quorin_dataset import Report

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "example_annotation.xml"
SVG = "{http://www.w3.org/2000/svg}"


HEADER = """<?xml version="1.0" encoding="UTF-8"?>
<Annotation>
  <ImageInformation><FileName>{image}</FileName><Width>{width}</Width><Height>{height}</Height>
  </ImageInformation>
  <User UserID="u" Mode="Edit" State="Done" Time="2026-01-02 03:04:05"/>
  {body}
</Annotation>
"""


def annotation_file(
    folder: Path,
    body: str,
    image: str = "slice.png",
    width: int = 100,
    height: int = 80,
    name: str = "slice.xml",
) -> Path:
    path = folder / name
    path.write_text(
        HEADER.format(image=image, width=width, height=height, body=body), encoding="utf-8"
    )
    return path


def annotation_groups(svg_text: str) -> list[ElementTree.Element]:
    root = ElementTree.fromstring(svg_text)
    return [
        group for group in root.iter(f"{SVG}g") if "annotation" in group.get("class", "").split()
    ]


def is_blank(png: bytes) -> bool:
    """True when a screenshot is one flat colour."""
    from io import BytesIO

    from PIL import Image, ImageStat

    with Image.open(BytesIO(png)) as shot:
        return max(ImageStat.Stat(shot.convert("L")).stddev) < 1.0


def write_dataset(
    path: Path, images: list[dict], annotations: list[dict], categories: list[str]
) -> Path:
    """A small COCO data set file as the builder writes it."""
    import json

    path.write_text(
        json.dumps(
            {
                "info": {},
                "licenses": [],
                "images": images,
                "categories": [
                    {"id": i + 1, "name": name, "supercategory": ""}
                    for i, name in enumerate(categories)
                ],
                "annotations": annotations,
            }
        ),
        encoding="utf-8",
    )
    return path


def square(
    annotation_id: int,
    image_id: int,
    category_id: int,
    x: float,
    y: float,
    side: float = 10,
    **attributes: str,
) -> dict:
    return {
        "id": annotation_id,
        "image_id": image_id,
        "category_id": category_id,
        "segmentation": [[x, y, x + side, y, x + side, y + side, x, y + side]],
        "bbox": [x, y, side, side],
        "area": side * side,
        "iscrowd": 0,
        "attributes": {"kind": "Polygon", "index": str(annotation_id), **attributes},
    }


@dataclass(frozen=True)
class SplitReport(Report):
    """A build report with what the split builds add to it."""

    warnings: list = field(default_factory=list)
    per_category: dict = field(default_factory=dict)
    splits: object = None
