"""Pictures of annotation files: every annotation drawn over its image.

``preview(path)`` gives the SVG text of one annotation file; ``write_preview``
writes it, or a PNG painted by Pillow, to a file. The image is the one that
the file's ``<FileName>`` names, looked for beside the file or below an images
folder as the data set looks for it, or one given directly; without it the
annotations are drawn on a neutral canvas of the image's size. PNG and JPEG
images are embedded in the SVG as they are, other formats (DICOM shown with
its window) as PNG, so the SVG file shows on its own.
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, TypeVar

from quorin_dataset._options import PathLike, make_parent_folders
from quorin_dataset._output import replace_file
from quorin_dataset.images import image_path
from quorin_dataset.preview.imagery import Background, open_background
from quorin_dataset.preview.reading import PreviewError, read_file
from quorin_dataset.preview.shapes import NEUTRAL_COLOR, LegendEntry, Scene, build_scene

if TYPE_CHECKING:
    from PIL import Image as PILImage

__all__ = ["Preview", "PreviewError", "prepare_preview", "preview", "write_preview"]

_Drawn = TypeVar("_Drawn")

# Sides beyond this are damaged sizes, not images.
MAX_SIDE = 65_536
DEFAULT_SIDE = 512


@dataclass
class Preview:
    """One annotation file ready to render."""

    path: str
    scene: Scene
    background: Background | None
    output_size: tuple[int, int]
    notes: list[str]

    def svg(self) -> str:
        from quorin_dataset.preview.svg import render_svg

        return self._drawn(
            lambda background: render_svg(
                self.scene, background, self.output_size, os.path.basename(self.path)
            )
        )

    def png(self) -> PILImage.Image:
        from quorin_dataset.preview.raster import render_png

        return self._drawn(lambda background: render_png(self.scene, background, self.output_size))

    def _drawn(self, render: Callable[[Background | None], _Drawn]) -> _Drawn:
        """The drawing over the image; over the neutral canvas, with a note,
        when the image's pixels cannot be decoded."""
        background = self.background
        if background is None:
            return render(None)
        try:
            return render(background)
        except PreviewError as error:
            self.background = None
            note = f"image not shown: {error}"
            self.notes.append(note)
            self.scene.legend.append(LegendEntry(NEUTRAL_COLOR, note, "note"))
            return render(None)
        finally:
            self.notes.extend(background.notes)
            background.notes.clear()


def _side(side: int | None, name: str, path: str) -> int | None:
    if not side:  # a side of 0 gives no picture either
        return None
    if side > MAX_SIDE:
        raise PreviewError(f"{path}: {name} {side} is larger than the preview draws ({MAX_SIDE})")
    return side


def _background(
    path: str, file_name: str, image: PathLike | None, images: PathLike | None, notes: list[str]
) -> Background | None:
    if image is not None:
        return open_background(image)
    found = image_path(path, file_name, images=images)
    if found is None:
        notes.append("the file names no image")
        return None
    if not found.exists():
        notes.append(f"image not found: {found}")
        return None
    try:
        return open_background(found)
    except PreviewError as error:
        notes.append(f"image not shown: {error}")
        return None


def _canvas_size(
    path: str,
    declared: tuple[int | None, int | None],
    background: Background | None,
    notes: list[str],
) -> tuple[int, int]:
    width, height = declared
    if width is not None and height is not None:
        if background is not None and background.size != (width, height):
            notes.append(
                f"the image is {background.size[0]} x {background.size[1]}, the file says "
                f"{width} x {height}: the image is stretched to fit"
            )
        return width, height
    if background is not None:
        notes.append("the file gives no whole-number Width and Height: the image's size is used")
        return min(background.size[0], MAX_SIDE), min(background.size[1], MAX_SIDE)
    notes.append(
        f"the file gives no whole-number Width and Height: drawn on {DEFAULT_SIDE} x {DEFAULT_SIDE}"
    )
    return DEFAULT_SIDE, DEFAULT_SIDE


def prepare_preview(
    path: PathLike,
    *,
    image: PathLike | None = None,
    images: PathLike | None = None,
    width: int | None = None,
) -> Preview:
    """Reads the file and its image and lays out the drawing.

    ``image`` names the image directly; otherwise it is looked for beside the
    file, or below ``images`` at the same relative place. ``width`` is the
    output's width in pixels (default: the image's); the height follows.
    Raises ``PreviewError`` for a file that does not load, an image given by
    ``image`` that cannot be read, or a size beyond what the preview draws.
    """
    source = os.fspath(path)
    if width is not None and not 1 <= width <= MAX_SIDE:
        raise PreviewError(f"the width must be from 1 to {MAX_SIDE} pixels")
    content = read_file(source)
    notes: list[str] = []
    background = _background(source, content.image.file_name, image, images, notes)
    declared = (
        _side(content.image.width, "Width", source),
        _side(content.image.height, "Height", source),
    )
    canvas = _canvas_size(source, declared, background, notes)
    output = canvas if width is None else (width, max(1, round(canvas[1] * width / canvas[0])))
    # The image's pixel spacing holds for the annotation's pixels when the sizes agree.
    spacing = (
        background.pixel_spacing if background is not None and background.size == canvas else None
    )
    return Preview(
        source,
        build_scene(content, canvas[0], canvas[1], notes, spacing),
        background,
        output,
        notes,
    )


def preview(
    path: PathLike,
    *,
    image: PathLike | None = None,
    images: PathLike | None = None,
    width: int | None = None,
) -> str:
    """The SVG text of the annotation file at ``path``; see ``prepare_preview``."""
    return prepare_preview(path, image=image, images=images, width=width).svg()


def _png_bytes(picture: PILImage.Image) -> bytes:
    buffer = io.BytesIO()
    picture.save(buffer, format="PNG", optimize=True)
    return buffer.getvalue()


def write_preview(
    path: PathLike,
    output: PathLike,
    *,
    image: PathLike | None = None,
    images: PathLike | None = None,
    width: int | None = None,
) -> Preview:
    """Writes the preview to ``output``: SVG or PNG, by its suffix."""
    target = Path(os.fspath(output))
    suffix = target.suffix.lower()
    if suffix not in (".svg", ".png"):
        raise PreviewError(f"{target}: the output must end in .svg or .png")
    prepared = prepare_preview(path, image=image, images=images, width=width)
    rendered = prepared.svg().encode("utf-8") if suffix == ".svg" else _png_bytes(prepared.png())
    try:
        make_parent_folders(target)
    except ValueError as error:
        raise PreviewError(str(error)) from None
    try:
        replace_file(target, rendered)
    except OSError as error:
        raise PreviewError(f"{target}: cannot be written: {error.strerror or error}") from None
    return prepared
