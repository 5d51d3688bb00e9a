"""The drawing of each annotation record, in the image's pixel coordinates.

Every record becomes one ``Drawing``: a few primitives (outlines, ellipses,
markers and labels) that the SVG and the PNG renderers paint the same way, or,
when its coordinates cannot be read, no primitives and the reason.
"""

from __future__ import annotations

import hashlib
import math
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Literal

from quorin_dataset import _native
from quorin_dataset.annotation_file import Mask
from quorin_dataset.preview.reading import FileContent, Points, Record, read_points

Point = tuple[float, float]
Fill = Literal["none", "light", "solid"]

# Coordinates further out than this are not drawn: they are damaged, and
# renderers misbehave on them.
COORDINATE_LIMIT = 1e7

# Where each kind is painted, bottom first: areas under strokes under texts.
KIND_ORDER = (
    "Polygon",
    "FreehandContour",
    "Rectangle",
    "Circle",
    "Ellipse",
    "Line",
    "PolyLine",
    "FreehandPolyLine",
    "Ruler",
    "Angle",
    "CobbAngle",
    "Deviation",
    "PointObject",
    "ArrowText",
    "Text",
)

NEUTRAL_COLOR = "#b0b0b0"
_PALETTE = (
    "#e6194b",
    "#3cb44b",
    "#ffe119",
    "#4363d8",
    "#f58231",
    "#911eb4",
    "#46f0f0",
    "#f032e6",
    "#bcf60c",
    "#fabebe",
    "#008080",
    "#e6beff",
    "#9a6324",
    "#fffac8",
    "#800000",
    "#aaffc3",
    "#808000",
    "#ffd8b1",
    "#000075",
    "#808080",
)
_HEX_COLOR = re.compile(r"#(?:[0-9a-fA-F]{3}){1,2}")


@dataclass(frozen=True)
class Outline:
    points: list[Point]
    closed: bool
    fill: Fill = "none"


@dataclass(frozen=True)
class Ellipse:
    center: Point
    radii: Point
    rotation: float = 0.0  # degrees, clockwise in image coordinates


@dataclass(frozen=True)
class Marker:
    at: Point


@dataclass(frozen=True)
class Label:
    at: Point
    text: str
    color: str
    halo: str = "#000000"
    background: str | None = None


Primitive = Outline | Ellipse | Marker | Label


@dataclass
class Drawing:
    kind: str
    index: str
    label: str
    description: str
    color: str
    primitives: list[Primitive] = field(default_factory=list)
    # Why nothing is drawn; None when the shape is drawn.
    not_drawn: str | None = None
    # A measurement shown in the title and on the picture (a length, an angle).
    measurement: str | None = None
    mask_id: str | None = None
    unreadable_tokens: int = 0
    text: str = ""

    @property
    def drawn(self) -> bool:
        return self.not_drawn is None

    def title(self) -> str:
        lines = [f"{self.kind} {self.index}".rstrip()]
        if self.label:
            lines.append(f"label: {self.label}")
        if self.description:
            lines.append(self.description)
        if self.text:
            lines.append(f"text: {self.text}")
        if self.measurement:
            lines.append(self.measurement)
        if self.mask_id is not None:
            lines.append(f"in mask {self.mask_id}")
        if self.not_drawn:
            lines.append(f"not drawn: {self.not_drawn}")
        elif self.unreadable_tokens:
            lines.append(f"{self.unreadable_tokens} coordinate(s) could not be read")
        return "\n".join(lines)


@dataclass
class MaskGroup:
    mask_id: str
    color: str
    description: str
    members: list[Drawing] = field(default_factory=list)

    def title(self) -> str:
        name = f"Mask {self.mask_id}" if self.mask_id else "Mask (no Index)"
        return f"{name}: {self.description}" if self.description else name


@dataclass(frozen=True)
class LegendEntry:
    color: str
    text: str
    kind: str = "label"  # "label", "mask", "not-drawn" or "note"
    key: str = ""


@dataclass
class Scene:
    """Everything one preview shows, in the image's coordinates."""

    width: int
    height: int
    drawings: list[Drawing]
    masks: list[MaskGroup]
    legend: list[LegendEntry]
    unit: float

    def loose_drawings(self) -> list[Drawing]:
        return [drawing for drawing in self.drawings if drawing.mask_id is None]


def valid_color(text: str) -> str | None:
    """A colour text that may go into a drawing, as "#rrggbb"; None when it is not one."""
    text = text.strip()
    if not _HEX_COLOR.fullmatch(text):
        return None
    digits = text[1:]
    if len(digits) == 3:
        digits = "".join(digit * 2 for digit in digits)
    return "#" + digits.lower()


def palette_color(name: str) -> str:
    """A colour that depends only on the name."""
    digest = hashlib.sha256(name.encode("utf-8", "surrogatepass")).digest()
    return _PALETTE[digest[0] % len(_PALETTE)]


def palette_at(position: int) -> str:
    """The colour of the n-th of several things that should look different."""
    return _PALETTE[position % len(_PALETTE)]


def distance(a: Point, b: Point) -> float:
    return math.hypot(b[0] - a[0], b[1] - a[1])


def length_text(a: Point, b: Point, spacing: tuple[float, float] | None) -> str:
    """The length from a to b: in millimetres with a [row, column] pixel spacing, else pixels."""
    if spacing is None:
        return f"{distance(a, b):.1f} px"
    row, column = spacing
    return f"{math.hypot((b[0] - a[0]) * column, (b[1] - a[1]) * row):.1f} mm"


def angle_degrees(arm: Point, vertex: Point, other: Point) -> float | None:
    """The angle at ``vertex`` between its arms, or None when an arm has no length."""
    ax, ay = arm[0] - vertex[0], arm[1] - vertex[1]
    bx, by = other[0] - vertex[0], other[1] - vertex[1]
    if (ax == 0 and ay == 0) or (bx == 0 and by == 0):
        return None
    return abs(math.degrees(math.atan2(ax * by - ay * bx, ax * bx + ay * by)))


class _Unreadable(ValueError):
    """A shape whose coordinates do not give what its kind needs."""


class _ShapeReader:
    """Reads the point texts of one record and counts what could not be read."""

    def __init__(self, record: Record, spacing: tuple[float, float] | None = None) -> None:
        self.record = record
        self.unreadable = 0
        # [row, column] millimetres per pixel, where the image gives them.
        self.spacing = spacing

    def points(self, key: str, least: int, what: str) -> list[Point]:
        parsed: Points = read_points(self.record.get(key, ""))
        self.unreadable += parsed.unreadable
        if len(parsed.values) < least:
            found = len(parsed.values)
            raise _Unreadable(f"{what} needs {least} point(s), {found} could be read")
        for x, y in parsed.values:
            if abs(x) > COORDINATE_LIMIT or abs(y) > COORDINATE_LIMIT:
                raise _Unreadable(f"{what} has a coordinate beyond {COORDINATE_LIMIT:g}")
        return parsed.values

    def point(self, key: str, what: str) -> Point:
        return self.points(key, 1, what)[0]


def _arc(vertex: Point, arm: Point, other: Point, radius: float) -> list[Point]:
    start = math.atan2(arm[1] - vertex[1], arm[0] - vertex[0])
    sweep = math.atan2(other[1] - vertex[1], other[0] - vertex[0]) - start
    sweep = (sweep + math.pi) % (2 * math.pi) - math.pi  # the smaller way round
    steps = 16
    return [
        (
            vertex[0] + radius * math.cos(start + sweep * i / steps),
            vertex[1] + radius * math.sin(start + sweep * i / steps),
        )
        for i in range(steps + 1)
    ]


def _angle_primitives(
    points: Sequence[Point], color: str, unit: float
) -> tuple[list[Primitive], str]:
    arm, vertex, other = points[0], points[1], points[2]
    degrees = angle_degrees(arm, vertex, other)
    if degrees is None:
        raise _Unreadable("an arm of the angle has no length")
    radius = min(distance(vertex, arm), distance(vertex, other), 12 * unit) * 0.6
    text = f"{degrees:.1f}°"
    return [
        Outline([arm, vertex, other], closed=False),
        Outline(_arc(vertex, arm, other, radius), closed=False),
        Label((vertex[0] + 4 * unit, vertex[1] - 4 * unit), text, color),
    ], f"angle {text}"


def _arrow_head(start: Point, end: Point, unit: float) -> Outline:
    direction = math.atan2(end[1] - start[1], end[0] - start[0])
    length = 6 * unit
    wings = [
        (end[0] - length * math.cos(direction + turn), end[1] - length * math.sin(direction + turn))
        for turn in (0.4, -0.4)
    ]
    return Outline([end, wings[0], wings[1]], closed=True, fill="solid")


def _pairs(flat: Sequence[float]) -> list[Point]:
    return list(zip(flat[0::2], flat[1::2], strict=True))


# Rectangles and circles take the data set's own outlines, so that the
# preview, the report and the data set show one geometry.
def _rectangle(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    points = shape.points("points", 2, "a rectangle")
    (x0, y0), (x1, y1) = points[0], points[2] if len(points) > 2 else points[1]
    corners = _pairs(_native.rectangle_outline(x0, y0, x1, y1))
    return [Outline(corners, closed=True, fill="light")], None


def _circle(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    center = shape.point("center", "the centre")
    rim = shape.point("points", "the rim")
    outline = _pairs(_native.circle_outline(center[0], center[1], rim[0], rim[1]))
    return [Outline(outline, closed=True, fill="light")], None


def _ellipse(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    try:
        center = shape.point("center", "the centre")
        height = shape.point("height_point", "the height point")
        axis = shape.points("axis_points", 1, "the axis")
    except _Unreadable:
        outline = shape.points("points", 3, "an ellipse without centre, height and axis")
        return [Outline(outline, closed=True, fill="light")], None
    if len(axis) > 1:
        half_axis = distance(axis[0], axis[1]) / 2
        direction = (axis[1][0] - axis[0][0], axis[1][1] - axis[0][1])
    else:
        half_axis = distance(center, axis[0])
        direction = (axis[0][0] - center[0], axis[0][1] - center[1])
    rotation = math.degrees(math.atan2(direction[1], direction[0]))
    return [Ellipse(center, (half_axis, distance(center, height)), rotation)], None


def _area(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    return [Outline(shape.points("points", 3, "an outline"), closed=True, fill="light")], None


def _stroke(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    return [Outline(shape.points("points", 2, "a line"), closed=False)], None


def _segment(shape: _ShapeReader) -> tuple[Point, Point]:
    return shape.point("start_point", "the start"), shape.point("end_point", "the end")


def _line(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    return [Outline(list(_segment(shape)), closed=False)], None


def _ruler(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    start, end = _segment(shape)
    length = distance(start, end)
    # End ticks across the ruler.
    nx, ny = (
        (0.0, 1.0) if length == 0 else ((start[1] - end[1]) / length, (end[0] - start[0]) / length)
    )
    tick = 4 * unit
    ticks: list[Primitive] = [
        Outline([(x - nx * tick, y - ny * tick), (x + nx * tick, y + ny * tick)], closed=False)
        for x, y in (start, end)
    ]
    text = length_text(start, end, shape.spacing)
    middle = ((start[0] + end[0]) / 2 + nx * 3 * tick, (start[1] + end[1]) / 2 + ny * 3 * tick)
    return [
        Outline([start, end], closed=False),
        *ticks,
        Label(middle, text, color),
    ], f"length {text}"


def _point_object(
    shape: _ShapeReader, color: str, unit: float
) -> tuple[list[Primitive], str | None]:
    return [Marker(at) for at in shape.points("points", 1, "a point object")], None


def _angle(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    return _angle_primitives(shape.points("points", 3, "an angle"), color, unit)


def _compound_angle(
    shape: _ShapeReader, color: str, unit: float
) -> tuple[list[Primitive], str | None]:
    polyline = shape.points("polyline_points", 2, "the polyline")
    angle, measurement = _angle_primitives(
        shape.points("angle_points", 3, "the angle"), color, unit
    )
    return [Outline(polyline, closed=False), *angle], measurement


def _text(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    record = shape.record
    at = shape.point("position", "the position")
    return [
        Label(
            at,
            record.get("content", ""),
            color,
            halo=valid_color(record.get("shadowColor", "")) or "#000000",
            background=valid_color(record.get("backgroundColor", "")),
        )
    ], None


def _arrow_text(shape: _ShapeReader, color: str, unit: float) -> tuple[list[Primitive], str | None]:
    record = shape.record
    start, end = _segment(shape)
    text_color = valid_color(record.get("textColor", "")) or color
    label = Label(
        start,
        record.get("text", ""),
        text_color,
        halo=valid_color(record.get("shadowColor", "")) or "#000000",
        background=valid_color(record.get("backgroundColor", "")),
    )
    return [Outline([start, end], closed=False), _arrow_head(start, end, unit), label], None


_Shaper = Callable[[_ShapeReader, str, float], tuple[list[Primitive], str | None]]

_SHAPERS: dict[str, _Shaper] = {
    "Rectangle": _rectangle,
    "Circle": _circle,
    "Ellipse": _ellipse,
    "Polygon": _area,
    "FreehandContour": _area,
    "Line": _line,
    "PolyLine": _stroke,
    "FreehandPolyLine": _stroke,
    "Ruler": _ruler,
    "PointObject": _point_object,
    "Angle": _angle,
    "CobbAngle": _compound_angle,
    "Deviation": _compound_angle,
    "Text": _text,
    "ArrowText": _arrow_text,
}


def _record_color(kind: str, record: Record, label_colors: dict[str, str]) -> str:
    own = record.get("textColor" if kind == "Text" else "color", "")
    return (
        valid_color(own)
        or label_colors.get(record.get("label", ""))
        or (palette_color(record["label"]) if record.get("label") else NEUTRAL_COLOR)
    )


def drawing_of(
    kind: str,
    record: Record,
    label_colors: dict[str, str],
    unit: float,
    spacing: tuple[float, float] | None = None,
) -> Drawing:
    """The drawing of one record of the given kind; lengths in mm with a pixel ``spacing``."""
    drawing = Drawing(
        kind=kind,
        index=record.get("index", ""),
        label=record.get("label", ""),
        description=record.get("description", ""),
        color=_record_color(kind, record, label_colors),
        mask_id=record.get("mask_id"),
        text=record.get("content" if kind == "Text" else "text", ""),
    )
    shaper = _SHAPERS.get(kind)
    if shaper is None:
        drawing.not_drawn = "a kind that the preview does not know"
        return drawing
    shape = _ShapeReader(record, spacing)
    try:
        drawing.primitives, drawing.measurement = shaper(shape, drawing.color, unit)
    except _Unreadable as reason:
        drawing.not_drawn = str(reason)
    drawing.unreadable_tokens = shape.unreadable
    return drawing


def label_colors(labels: Iterable[Record]) -> dict[str, str]:
    """The colour of each label of the label list, when its entries that give one
    agree on it (as the data set's report takes it)."""
    colors: dict[str, str | None] = {}
    for entry in labels:
        name = entry.get("LabelType", "")
        color = valid_color(entry.get("LabelColor", ""))
        if color:
            colors[name] = color if colors.get(name, color) == color else None
    return {name: color for name, color in colors.items() if color is not None}


def primitive_points(primitive: Primitive) -> list[Point]:
    """Points whose box holds the primitive (labels by their anchor)."""
    if isinstance(primitive, Outline):
        return primitive.points
    if isinstance(primitive, Ellipse):
        (cx, cy), reach = primitive.center, max(primitive.radii)
        return [(cx - reach, cy - reach), (cx + reach, cy + reach)]
    return [primitive.at]


def bounding_box(drawings: Iterable[Drawing]) -> tuple[float, float, float, float] | None:
    xs: list[float] = []
    ys: list[float] = []
    for drawing in drawings:
        for primitive in drawing.primitives:
            for x, y in primitive_points(primitive):
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def _mask_groups(drawings: list[Drawing], masks: list[Mask]) -> list[MaskGroup]:
    known: dict[str, Mask] = {}
    for mask in masks:
        known.setdefault(mask.index, mask)
    groups: dict[str, MaskGroup] = {}
    for drawing in drawings:
        if drawing.mask_id is None:
            continue
        if drawing.mask_id not in groups:
            info = known.get(drawing.mask_id)
            color = (valid_color(info.color) if info else None) or palette_color(
                f"mask {drawing.mask_id}"
            )
            groups[drawing.mask_id] = MaskGroup(
                drawing.mask_id, color, info.description if info else ""
            )
        groups[drawing.mask_id].members.append(drawing)
    return list(groups.values())


# The legend names at most this many entries; the rest are counted in its last line.
LEGEND_LIMIT = 24


def _legend(drawings: list[Drawing], masks: list[MaskGroup], notes: list[str]) -> list[LegendEntry]:
    labels: dict[str, tuple[str, int]] = {}
    for drawing in drawings:
        color, count = labels.get(drawing.label, (drawing.color, 0))
        labels[drawing.label] = (color, count + 1)
    entries = [
        LegendEntry(color, f"{name or '(no label)'} ({count})", "label", name)
        for name, (color, count) in labels.items()
    ]
    entries += [LegendEntry(mask.color, mask.title(), "mask", mask.mask_id) for mask in masks]
    entries += [
        LegendEntry(
            drawing.color,
            f"not drawn: {drawing.kind} {drawing.index}: {drawing.not_drawn}",
            "not-drawn",
            f"{drawing.kind}/{drawing.index}",
        )
        for drawing in drawings
        if not drawing.drawn
    ]
    entries += [LegendEntry(NEUTRAL_COLOR, note, "note") for note in notes]
    if len(entries) > LEGEND_LIMIT:
        rest = entries[LEGEND_LIMIT - 1 :]
        hidden_not_drawn = sum(entry.kind == "not-drawn" for entry in rest)
        entries = entries[: LEGEND_LIMIT - 1]
        more = f"... and {len(rest)} more"
        if hidden_not_drawn:
            more += f" ({hidden_not_drawn} not drawn; see the titles)"
        entries.append(LegendEntry(NEUTRAL_COLOR, more, "note"))
    return entries


def drawing_unit(width: int, height: int) -> float:
    """Stroke width in image pixels: thin on small images, visible on large ones."""
    return max(1.0, min(width, height) / 256)


def build_scene(
    content: FileContent,
    width: int,
    height: int,
    notes: list[str],
    spacing: tuple[float, float] | None = None,
) -> Scene:
    """The drawings, masks and legend of a file on a canvas of the given size."""
    unit = drawing_unit(width, height)
    colors = label_colors(content.labels)
    rank = {kind: position for position, kind in enumerate(KIND_ORDER)}
    drawings = [
        drawing_of(kind, record, colors, unit, spacing)
        for kind in sorted(content.annotations, key=lambda kind: rank.get(kind, len(rank)))
        for record in content.annotations[kind]
    ]
    masks = _mask_groups(drawings, content.masks)
    return Scene(width, height, drawings, masks, _legend(drawings, masks, notes), unit)


@dataclass(frozen=True)
class LegendLayout:
    """Where the legend goes, in image coordinates: a box and one row per entry."""

    x: float
    y: float
    width: float
    height: float
    font_size: float
    rows: list[tuple[LegendEntry, float]]  # each entry with the baseline of its row


# Legend texts longer than this are cut (the titles keep them whole).
LEGEND_TEXT_LIMIT = 60
# Average glyph width of a sans-serif font, as a share of its size.
GLYPH_WIDTH = 0.58


def shortened(text: str, limit: int = LEGEND_TEXT_LIMIT) -> str:
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _overlaps(
    box: tuple[float, float, float, float], own: tuple[float, float, float, float]
) -> bool:
    return not (own[2] < box[0] or own[0] > box[2] or own[3] < box[1] or own[1] > box[3])


def legend_layout(scene: Scene) -> LegendLayout:
    """The legend's box in the corner where it hides the fewest drawings."""
    font = 6 * scene.unit
    line = font * 1.35
    pad = font * 0.6
    longest = max((len(shortened(entry.text)) for entry in scene.legend), default=0)
    width = pad * 3 + font + longest * font * GLYPH_WIDTH
    height = pad * 2 + line * len(scene.legend)
    corners = [
        (scene.width - width - pad, pad),
        (pad, pad),
        (scene.width - width - pad, scene.height - height - pad),
        (pad, scene.height - height - pad),
    ]

    boxes = [box for drawing in scene.drawings if (box := bounding_box([drawing])) is not None]

    def hidden(corner: tuple[float, float]) -> int:
        box = (corner[0], corner[1], corner[0] + width, corner[1] + height)
        return sum(_overlaps(box, own) for own in boxes)

    x, y = min(corners, key=hidden)
    x, y = max(x, 0.0), max(y, 0.0)
    rows = [
        (entry, y + pad + line * (row + 1) - (line - font))
        for row, entry in enumerate(scene.legend)
    ]
    return LegendLayout(x, y, width, height, font, rows)


def ellipse_outline(ellipse: Ellipse, steps: int = 72) -> list[Point]:
    """Points around an ellipse, for renderers that draw only axis-aligned ones."""
    (cx, cy), (rx, ry) = ellipse.center, ellipse.radii
    turn = math.radians(ellipse.rotation)
    cos_turn, sin_turn = math.cos(turn), math.sin(turn)
    points = []
    for step in range(steps):
        t = 2 * math.pi * step / steps
        x, y = rx * math.cos(t), ry * math.sin(t)
        points.append((cx + x * cos_turn - y * sin_turn, cy + x * sin_turn + y * cos_turn))
    return points
