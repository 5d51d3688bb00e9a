"""The preview as a picture, painted with Pillow's ImageDraw."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

from quorin_dataset.images import MAX_IMAGE_PIXELS
from quorin_dataset.preview.imagery import Background, _pillow
from quorin_dataset.preview.reading import PreviewError
from quorin_dataset.preview.shapes import (
    Drawing,
    Ellipse,
    Label,
    Marker,
    Outline,
    Point,
    Primitive,
    Scene,
    bounding_box,
    ellipse_outline,
    legend_layout,
    shortened,
)
from quorin_dataset.preview.svg import CANVAS_COLOR

if TYPE_CHECKING:
    from PIL import Image as PILImage
    from PIL import ImageDraw

# Larger pictures are refused; --width makes a smaller one.
MAX_PIXELS = MAX_IMAGE_PIXELS
LIGHT_FILL_ALPHA = 64


def _rgba(color: str, alpha: int = 255) -> tuple[int, int, int, int]:
    return int(color[1:3], 16), int(color[3:5], 16), int(color[5:7], 16), alpha


class _Painter:
    def __init__(
        self,
        draw: ImageDraw.ImageDraw,
        size: tuple[int, int],
        scene: Scene,
        scale: tuple[float, float],
    ) -> None:
        self.draw = draw
        self.size = size
        self.scene = scene
        self.scale = scale
        self.stroke = max(1, round(scene.unit * scale[0]))
        self.fonts: dict[int, Any] = {}

    def at(self, point: Point) -> tuple[float, float]:
        return point[0] * self.scale[0], point[1] * self.scale[1]

    def font(self, size: float) -> Any:
        pixels = max(6, round(size * self.scale[0]))
        if pixels not in self.fonts:
            from PIL import ImageFont

            self.fonts[pixels] = ImageFont.load_default(size=pixels)
        return self.fonts[pixels]

    def outline(self, points: list[Point], closed: bool, stroke: str, fill: str | None) -> None:
        xy = [self.at(point) for point in points]
        if closed and len(xy) > 2 and fill is not None:
            self.draw.polygon(xy, fill=_rgba(fill, LIGHT_FILL_ALPHA))
        if closed:
            xy.append(xy[0])
        if len(xy) > 1:
            self.draw.line(xy, fill=_rgba(stroke), width=self.stroke, joint="curve")

    def label(self, label: Label) -> None:
        font = self.font(6 * self.scene.unit)
        x, y = self.at(label.at)
        # The label's position is its baseline, as in SVG.
        if label.background:
            self.draw.rectangle(
                self.draw.textbbox((x, y), label.text, font=font, anchor="ls"),
                fill=_rgba(label.background),
            )
        self.draw.text(
            (x, y),
            label.text,
            fill=_rgba(label.color),
            font=font,
            anchor="ls",
            stroke_width=max(1, round(font.size * 0.15)),
            stroke_fill=_rgba(label.halo),
        )

    def primitive(self, primitive: Primitive, drawing: Drawing) -> None:
        if isinstance(primitive, Outline):
            if primitive.fill == "solid":
                self.draw.polygon(
                    [self.at(point) for point in primitive.points], fill=_rgba(drawing.color)
                )
            else:
                light = drawing.color if primitive.fill == "light" else None
                self.outline(primitive.points, primitive.closed, drawing.color, light)
        elif isinstance(primitive, Ellipse):
            self.outline(ellipse_outline(primitive), True, drawing.color, drawing.color)
        elif isinstance(primitive, Marker):
            x, y = self.at(primitive.at)
            radius = 3 * self.scene.unit * self.scale[0]
            self.draw.ellipse(
                (x - radius, y - radius, x + radius, y + radius),
                fill=_rgba(drawing.color),
                outline=(0, 0, 0, 255),
                width=max(1, self.stroke // 2),
            )
        else:
            self.label(primitive)

    def dashed_box(self, box: tuple[float, float, float, float], color: str) -> None:
        (x0, y0), (x1, y1) = self.at(box[:2]), self.at(box[2:])
        dash = 3 * self.scene.unit * self.scale[0]
        for start, end in (
            ((x0, y0), (x1, y0)),
            ((x1, y0), (x1, y1)),
            ((x1, y1), (x0, y1)),
            ((x0, y1), (x0, y0)),
        ):
            length = math.dist(start, end)
            steps = max(1, int(length // dash))
            for step in self.visible_dashes(start, end, steps):
                a, b = step / steps, min(1.0, (step + 1) / steps)
                self.draw.line(
                    [
                        (start[0] + (end[0] - start[0]) * a, start[1] + (end[1] - start[1]) * a),
                        (start[0] + (end[0] - start[0]) * b, start[1] + (end[1] - start[1]) * b),
                    ],
                    fill=_rgba(color),
                    width=self.stroke,
                )

    def visible_dashes(
        self, start: tuple[float, float], end: tuple[float, float], steps: int
    ) -> range:
        """The even steps of a dashed side that can reach the picture.

        A mask's box may reach far beyond the image; its dashes out there
        paint nothing, so only those near the picture are drawn.
        """
        margin = self.stroke + 1
        low, high = 0.0, 1.0
        for axis in (0, 1):
            edges = (-margin, self.size[axis] + margin)
            delta = end[axis] - start[axis]
            if delta == 0:
                if not edges[0] <= start[axis] <= edges[1]:
                    return range(0)
                continue
            t0, t1 = ((edge - start[axis]) / delta for edge in edges)
            low, high = max(low, min(t0, t1)), min(high, max(t0, t1))
        if low > high:
            return range(0)
        first = max(0, math.floor(low * steps) - 1)
        return range(first - first % 2, min(steps, math.ceil(high * steps) + 1), 2)

    def legend(self) -> None:
        layout = legend_layout(self.scene)
        x0, y0 = self.at((layout.x, layout.y))
        x1, y1 = self.at((layout.x + layout.width, layout.y + layout.height))
        self.draw.rectangle((x0, y0, x1, y1), fill=(0, 0, 0, 153))
        font = self.font(layout.font_size)
        pad = layout.font_size * 0.6
        for entry, baseline in layout.rows:
            sx, sy = self.at((layout.x + pad, baseline - layout.font_size * 0.85))
            ex, ey = self.at((layout.x + pad + layout.font_size, baseline))
            self.draw.rectangle((sx, sy, ex, ey), fill=_rgba(entry.color))
            self.draw.text(
                self.at((layout.x + pad * 2 + layout.font_size, baseline)),
                shortened(entry.text),
                fill=(255, 255, 255, 255),
                font=font,
                anchor="ls",
            )


def render_png(
    scene: Scene, background: Background | None, output_size: tuple[int, int]
) -> PILImage.Image:
    """The scene painted over its image at the output size, as an RGB picture."""
    Image = _pillow()
    from PIL import ImageDraw

    if output_size[0] * output_size[1] > MAX_PIXELS:
        raise PreviewError(
            f"a picture of {output_size[0]} x {output_size[1]} pixels is too large; "
            "choose a smaller --width"
        )
    if background is None:
        picture = Image.new("RGB", output_size, CANVAS_COLOR)
    else:
        picture = background.picture().convert("RGB").resize(output_size, Image.Resampling.LANCZOS)
    scale = (output_size[0] / scene.width, output_size[1] / scene.height)
    painter = _Painter(ImageDraw.Draw(picture, "RGBA"), picture.size, scene, scale)
    for mask in scene.masks:
        box = bounding_box(mask.members)
        if box is not None:
            pad = 4 * scene.unit
            painter.dashed_box((box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad), mask.color)
    for drawing in [
        member for mask in scene.masks for member in mask.members
    ] + scene.loose_drawings():
        for primitive in drawing.primitives:
            painter.primitive(primitive, drawing)
    painter.legend()
    return picture  # type: ignore[no-any-return]
