"""The preview as an SVG document.

Each annotation is one ``<g class="annotation">`` with its kind, index and
label as data attributes and a ``<title>`` that shows as a tooltip; shapes in
a mask are inside the mask's ``<g class="mask">``. Every text from the file
goes through ElementTree, which escapes it.
"""

from __future__ import annotations

import base64
import re
from xml.etree import ElementTree

from quorin_dataset.preview.imagery import Background
from quorin_dataset.preview.shapes import (
    GLYPH_WIDTH,
    Drawing,
    Ellipse,
    Label,
    Marker,
    Outline,
    Primitive,
    Scene,
    bounding_box,
    legend_layout,
    shortened,
)

CANVAS_COLOR = "#3c3f44"
LIGHT_FILL_OPACITY = "0.25"
_NOT_XML_CHARACTER = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")

_STYLE = """
.annotation polygon, .annotation polyline, .annotation ellipse { stroke-linejoin: round; }
.annotation text, .legend text { font-family: sans-serif; paint-order: stroke; }
.annotation:hover { filter: brightness(1.4); }
"""


def xml_text(text: str) -> str:
    """Text that XML can hold: characters it forbids become U+FFFD."""
    return _NOT_XML_CHARACTER.sub("\ufffd", text)


def number(value: float) -> str:
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _points(points: list[tuple[float, float]]) -> str:
    return " ".join(f"{number(x)},{number(y)}" for x, y in points)


def _element(parent: ElementTree.Element, tag: str, **attributes: str) -> ElementTree.Element:
    element = ElementTree.SubElement(parent, tag)
    for name, value in attributes.items():
        element.set(name.rstrip("_").replace("_", "-"), xml_text(value))
    return element


def _label(parent: ElementTree.Element, label: Label, font: float) -> None:
    x, y = label.at
    text = xml_text(label.text)
    if label.background:
        _element(
            parent,
            "rect",
            x=number(x - font * 0.2),
            y=number(y - font),
            width=number(len(text) * font * GLYPH_WIDTH + font * 0.4),
            height=number(font * 1.3),
            fill=label.background,
        )
    element = _element(
        parent,
        "text",
        x=number(x),
        y=number(y),
        font_size=number(font),
        fill=label.color,
        stroke=label.halo,
        stroke_width=number(font * 0.15),
    )
    element.text = text


def _primitive(
    parent: ElementTree.Element, primitive: Primitive, stroke: str, fill: str, scene: Scene
) -> None:
    width = number(scene.unit)
    if isinstance(primitive, Outline):
        tag = "polygon" if primitive.closed else "polyline"
        paint = {
            "none": {"fill": "none"},
            "light": {"fill": fill, "fill-opacity": LIGHT_FILL_OPACITY},
            "solid": {"fill": stroke},
        }[primitive.fill]
        element = _element(
            parent, tag, points=_points(primitive.points), stroke=stroke, stroke_width=width
        )
        for name, value in paint.items():
            element.set(name, value)
    elif isinstance(primitive, Ellipse):
        (cx, cy), (rx, ry) = primitive.center, primitive.radii
        element = _element(
            parent,
            "ellipse",
            cx=number(cx),
            cy=number(cy),
            rx=number(rx),
            ry=number(ry),
            stroke=stroke,
            stroke_width=width,
            fill=fill,
            fill_opacity=LIGHT_FILL_OPACITY,
        )
        if primitive.rotation:
            element.set(
                "transform", f"rotate({number(primitive.rotation)} {number(cx)} {number(cy)})"
            )
    elif isinstance(primitive, Marker):
        x, y = primitive.at
        _element(
            parent,
            "circle",
            cx=number(x),
            cy=number(y),
            r=number(3 * scene.unit),
            fill=stroke,
            stroke="#000000",
            stroke_width=number(scene.unit / 2),
        )
    else:
        _label(parent, primitive, 6 * scene.unit)


def _annotation(parent: ElementTree.Element, drawing: Drawing, scene: Scene) -> None:
    classes = "annotation" if drawing.drawn else "annotation not-drawn"
    group = _element(
        parent,
        "g",
        class_=classes,
        data_kind=drawing.kind,
        data_index=drawing.index,
        data_label=drawing.label,
    )
    if not drawing.drawn:
        group.set("data-not-drawn", xml_text(drawing.not_drawn or ""))
    if drawing.measurement:
        group.set("data-measurement", xml_text(drawing.measurement))
    _element(group, "title").text = xml_text(drawing.title())
    for primitive in drawing.primitives:
        _primitive(group, primitive, drawing.color, drawing.color, scene)


def _masks(parent: ElementTree.Element, scene: Scene) -> None:
    for mask in scene.masks:
        group = _element(
            parent,
            "g",
            class_="mask",
            data_kind="Mask",
            data_index=mask.mask_id,
            data_color=mask.color,
        )
        _element(group, "title").text = xml_text(mask.title())
        box = bounding_box(mask.members)
        if box is not None:
            pad = 4 * scene.unit
            _element(
                group,
                "rect",
                class_="mask-extent",
                x=number(box[0] - pad),
                y=number(box[1] - pad),
                width=number(box[2] - box[0] + 2 * pad),
                height=number(box[3] - box[1] + 2 * pad),
                fill="none",
                stroke=mask.color,
                stroke_width=number(scene.unit),
                stroke_dasharray=number(3 * scene.unit),
            )
        for drawing in mask.members:
            _annotation(group, drawing, scene)


def _legend(parent: ElementTree.Element, scene: Scene) -> None:
    layout = legend_layout(scene)
    group = _element(parent, "g", class_="legend")
    _element(
        group,
        "rect",
        x=number(layout.x),
        y=number(layout.y),
        width=number(layout.width),
        height=number(layout.height),
        fill="#000000",
        fill_opacity="0.6",
        rx=number(layout.font_size / 3),
    )
    pad = layout.font_size * 0.6
    for entry, baseline in layout.rows:
        row = _element(group, "g", class_=f"legend-entry {entry.kind}", data_key=entry.key)
        _element(row, "title").text = xml_text(entry.text)
        _element(
            row,
            "rect",
            x=number(layout.x + pad),
            y=number(baseline - layout.font_size * 0.85),
            width=number(layout.font_size),
            height=number(layout.font_size * 0.85),
            fill=entry.color,
        )
        text = _element(
            row,
            "text",
            x=number(layout.x + pad * 2 + layout.font_size),
            y=number(baseline),
            font_size=number(layout.font_size),
            fill="#ffffff",
        )
        text.text = xml_text(shortened(entry.text))


def render_svg(
    scene: Scene, background: Background | None, output_size: tuple[int, int], title: str
) -> str:
    """The SVG text of the scene, at the output size, with the image embedded."""
    svg = ElementTree.Element(
        "svg",
        {
            "xmlns": "http://www.w3.org/2000/svg",
            "class": "quorin-preview",
            "width": str(output_size[0]),
            "height": str(output_size[1]),
            "viewBox": f"0 0 {scene.width} {scene.height}",
        },
    )
    _element(svg, "title").text = xml_text(title)
    _element(svg, "style").text = _STYLE
    _element(
        svg,
        "rect",
        class_="canvas",
        width=str(scene.width),
        height=str(scene.height),
        fill=CANVAS_COLOR,
    )
    if background is not None:
        mime, data = background.embedded()
        _element(
            svg,
            "image",
            class_="picture",
            width=str(scene.width),
            height=str(scene.height),
            preserveAspectRatio="none",
            href=f"data:{mime};base64,{base64.b64encode(data).decode('ascii')}",
        )
    drawings = _element(svg, "g", class_="drawings")
    _masks(drawings, scene)
    for drawing in scene.loose_drawings():
        _annotation(drawings, drawing, scene)
    _legend(svg, scene)
    ElementTree.indent(svg, space="")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        + ElementTree.tostring(svg, encoding="unicode")
        + "\n"
    )
