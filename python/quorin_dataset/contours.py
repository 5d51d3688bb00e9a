"""Outer contours of a 0/1 mask, traced along the pixels' edges.

Each 4-connected region of set pixels gives one closed polygon through pixel
corners (pixel ``(row, col)`` covers x from ``col`` to ``col + 1`` and y from
``row`` to ``row + 1``), with no corner on a straight run. Holes are not
returned. The work is linear in the number of pixels and of edges.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["MAX_EDGES", "outer_contours"]

# The edges between set and unset pixels that a mask may have: a checkerboard
# of a large image would otherwise take gigabytes to trace.
MAX_EDGES = 1 << 20

Point = tuple[int, int]


def _boundary_edges(mask: npt.NDArray[np.bool_]) -> dict[Point, list[Point]]:
    """Each edge between a set pixel and an unset one (or the border), as its
    start corner and direction, walked with the set pixel on the right."""
    import numpy as np

    padded = np.pad(mask, 1)
    inside = padded[1:-1, 1:-1]
    edges = int(
        np.count_nonzero(padded[1:-1, 1:] != padded[1:-1, :-1])
        + np.count_nonzero(padded[1:, 1:-1] != padded[:-1, 1:-1])
    )
    if edges > MAX_EDGES:
        raise ValueError(f"the mask's outlines have more than {MAX_EDGES} edges")
    outgoing: dict[Point, list[Point]] = {}
    # (neighbour offset, start corner offset, direction) per side of a pixel.
    for (dr, dc), (sx, sy), direction in (
        ((-1, 0), (0, 0), (1, 0)),  # top: left to right
        ((0, 1), (1, 0), (0, 1)),  # right: top to bottom
        ((1, 0), (1, 1), (-1, 0)),  # bottom: right to left
        ((0, -1), (0, 1), (0, -1)),  # left: bottom to top
    ):
        neighbour = padded[1 + dr : padded.shape[0] - 1 + dr, 1 + dc : padded.shape[1] - 1 + dc]
        rows, cols = np.nonzero(inside & ~neighbour)
        for row, col in zip(rows.tolist(), cols.tolist(), strict=True):
            outgoing.setdefault((col + sx, row + sy), []).append(direction)
    return outgoing


def _next_direction(choices: list[Point], heading: Point) -> Point:
    # Right first, then straight on, then left: the walk keeps to its own
    # pixels, so regions that touch only at a corner stay apart.
    dx, dy = heading
    for candidate in ((-dy, dx), (dx, dy), (dy, -dx)):
        if candidate in choices:
            return candidate
    return choices[0]


def _trace(outgoing: dict[Point, list[Point]], start: Point) -> list[Point]:
    corners = [start]
    heading = outgoing[start].pop()
    point = start
    while True:
        point = (point[0] + heading[0], point[1] + heading[1])
        if point == start:
            return corners
        choices = outgoing[point]
        turned = _next_direction(choices, heading)
        choices.remove(turned)
        if turned != heading:
            corners.append(point)
        heading = turned


def _signed_area(corners: list[Point]) -> int:
    total = 0
    for (x0, y0), (x1, y1) in zip(corners, corners[1:] + corners[:1], strict=True):
        total += x0 * y1 - x1 * y0
    return total


def outer_contours(mask: npt.ArrayLike) -> list[list[float]]:
    """The outer contour of each region of ``mask`` (an (h, w) array, non-zero for
    set pixels) as a flat ``[x0, y0, x1, y1, ...]`` list, regions in the order of
    their first pixel row by row. A mask with more than ``MAX_EDGES`` edges
    between set and unset pixels raises ValueError."""
    import numpy as np

    array = np.asarray(mask)
    if array.ndim != 2:
        raise ValueError(f"a mask has two dimensions, not {array.ndim}")
    outgoing = _boundary_edges(array != 0)
    contours = []
    # Corners in row-major order; the first edge of a region is its top edge.
    for start in sorted(outgoing, key=lambda corner: (corner[1], corner[0])):
        while outgoing[start]:
            corners = _trace(outgoing, start)
            # The first corner may lie on a straight run when the walk came back
            # to it heading as it left.
            if len(corners) > 1 and _is_straight(corners[-1], corners[0], corners[1]):
                corners = corners[1:]
            if _signed_area(corners) > 0:  # clockwise on screen: a region's outside
                contours.append([float(value) for corner in corners for value in corner])
    return contours


def _is_straight(before: Point, corner: Point, after: Point) -> bool:
    return (corner[0] - before[0]) * (after[1] - corner[1]) == (corner[1] - before[1]) * (
        after[0] - corner[0]
    )
