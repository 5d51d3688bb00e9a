"""Helpers of the preview and report tests."""

from pathlib import Path
from xml.etree import ElementTree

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


def annotation_file(folder: Path, body: str, image: str = "slice.png", width: int = 100,
                    height: int = 80, name: str = "slice.xml") -> Path:
    path = folder / name
    path.write_text(HEADER.format(image=image, width=width, height=height, body=body),
                    encoding="utf-8")
    return path


def annotation_groups(svg_text: str) -> list[ElementTree.Element]:
    root = ElementTree.fromstring(svg_text)
    return [group for group in root.iter(f"{SVG}g")
            if "annotation" in group.get("class", "").split()]


def is_blank(png: bytes) -> bool:
    """True when a screenshot is one flat colour."""
    from io import BytesIO

    from PIL import Image, ImageStat

    with Image.open(BytesIO(png)) as shot:
        return max(ImageStat.Stat(shot.convert("L")).stddev) < 1.0
