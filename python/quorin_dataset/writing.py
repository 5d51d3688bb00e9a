"""Annotation files written back: the records that ``read_file`` gives, as a file.

``write_annotation_file`` writes the three header sections, the masks and
every annotation of the fifteen kinds in the format that the readers read,
replacing the file whole. Numbers are written in the shortest form that reads
back to the same double; text is escaped. ``new_shape`` makes a ``Shape`` from
numbers, as a model's prediction gives them.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from functools import cache
from typing import TYPE_CHECKING, Any

from quorin_dataset import _native
from quorin_dataset.annotation_file import (
    ImageInformation,
    Mask,
    PathLike,
    Record,
    Shape,
    UserInformation,
)

if TYPE_CHECKING:
    from quorin_dataset.annotation_file import Coordinates

__all__ = ["annotation_file_text", "kind_fields", "new_shape", "write_annotation_file"]


@cache
def _kinds() -> dict[str, tuple[tuple[str, ...], tuple[str, ...], bool]]:
    return {
        kind: (keys, coordinates, masked)
        for kind, keys, coordinates, masked in _native.annotation_kinds()
    }


def kind_fields(kind: str) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """Every key of a ``kind`` record, and those of them that hold coordinates."""
    try:
        keys, coordinates, _ = _kinds()[kind]
    except KeyError:
        raise ValueError(f"{kind!r} is not an annotation kind") from None
    return keys, coordinates


def _encoded(where: str, record: Mapping[str, Any]) -> dict[str, bytes]:
    encoded = {}
    for key, value in record.items():
        if not isinstance(value, str):
            raise TypeError(f"{where}: {key} is {type(value).__name__}, not str")
        try:
            encoded[str(key)] = value.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(
                f"{where}: {key} is not UTF-8 text (it holds {value!r}); "
                "an annotation file holds UTF-8 only"
            ) from None
    return encoded


def _shape_name(shape: Shape) -> str:
    return f'{shape.kind} Index="{shape.index}"' if shape.index else shape.kind


def _image_record(image: ImageInformation | Mapping[str, str]) -> dict[str, bytes]:
    if isinstance(image, ImageInformation):
        image = {
            "file_name": image.file_name,
            "width": "" if image.width is None else str(image.width),
            "height": "" if image.height is None else str(image.height),
        }
    return _encoded("ImageInformation", image)


def _user_record(user: UserInformation | Mapping[str, str] | None) -> dict[str, bytes] | None:
    if user is None:
        return None
    if isinstance(user, UserInformation):
        user = {"user_id": user.user_id, "mode": user.mode, "state": user.state, "time": user.time}
    return _encoded("User", user)


def _mask_record(mask: Mask | Mapping[str, str]) -> dict[str, bytes]:
    if isinstance(mask, Mask):
        mask = {"index": mask.index, "color": mask.color, "description": mask.description}
    return _encoded("Mask", mask)


def _shape_rows(shapes: Iterable[Shape]) -> list[tuple[str, dict[str, bytes]]]:
    return [(shape.kind, _encoded(_shape_name(shape), shape.record)) for shape in shapes]


def _contents(
    image: ImageInformation | Mapping[str, str],
    shapes: Iterable[Shape],
    user: UserInformation | Mapping[str, str] | None,
    labels: Iterable[Mapping[str, str]],
    masks: Iterable[Mask | Mapping[str, str]],
) -> tuple[Any, ...]:
    return (
        _image_record(image),
        _user_record(user),
        [_encoded("Label", label) for label in labels],
        [_mask_record(mask) for mask in masks],
        _shape_rows(shapes),
    )


def write_annotation_file(
    path: PathLike,
    image: ImageInformation | Mapping[str, str],
    shapes: Iterable[Shape],
    *,
    user: UserInformation | Mapping[str, str] | None = None,
    labels: Iterable[Mapping[str, str]] = (),
    masks: Iterable[Mask | Mapping[str, str]] = (),
) -> None:
    """Writes an annotation file that the readers read back to the same records.

    The arguments are the parts of an ``AnnotationFile``: ``read_file(p)``
    gives ``write_annotation_file(q, f.image, f.shapes, user=f.user,
    labels=f.labels, masks=f.masks)``. The shapes go in the order given;
    each mask holds the shapes whose ``mask`` is its Index and stands where
    the first of them is. The file is replaced whole, or left as it was on a
    failure. A shape that cannot be written raises ValueError naming it: a
    coordinate that is not a finite number, an x without its y, a shape
    without coordinates, text that XML cannot hold (control characters,
    text that is not UTF-8).
    """
    _native.write_annotation_file(path, *_contents(image, shapes, user, labels, masks))


def annotation_file_text(
    image: ImageInformation | Mapping[str, str],
    shapes: Iterable[Shape],
    *,
    user: UserInformation | Mapping[str, str] | None = None,
    labels: Iterable[Mapping[str, str]] = (),
    masks: Iterable[Mask | Mapping[str, str]] = (),
) -> bytes:
    """The bytes that ``write_annotation_file`` writes for the same arguments."""
    return _native.annotation_file_text(*_contents(image, shapes, user, labels, masks))


def add_shapes_to_copy(original: PathLike, path: PathLike, shapes: Iterable[Shape]) -> None:
    """Writes to ``path`` a copy of ``original`` with ``shapes`` added at the end of
    its root element; every other byte stays as it was."""
    _native.write_annotation_file_with_shapes(original, path, _shape_rows(shapes))


def shapes_added_text(original: PathLike, shapes: Iterable[Shape]) -> bytes:
    """The bytes that ``add_shapes_to_copy`` writes for the same original and shapes."""
    return _native.annotation_file_with_shapes_text(original, _shape_rows(shapes))


def _number_pairs(where: str, key: str, values: Any) -> list[float]:
    flat: list[float] = []
    for pair in values:
        try:
            x, y = pair
            flat += [float(x), float(y)]
        except (TypeError, ValueError):
            raise ValueError(f"{where}: {key}: {pair!r} is not an x, y pair") from None
    bad = [value for value in flat if not math.isfinite(value)]
    if bad:
        raise ValueError(f"{where}: {key}: {bad[0]!r} is not a finite number")
    return flat


def new_shape(
    kind: str,
    *,
    index: str,
    label: str = "",
    color: str = "",
    description: str = "",
    mask: str | None = None,
    **fields: Any,
) -> Shape:
    """A ``Shape`` of ``kind`` as ``read_file`` would give it after writing.

    Coordinate fields (``points``, ``center``, ``start_point``, ...) take a
    sequence of x, y pairs (or an (n, 2) array); other fields (``content``,
    ``text``, the colours of the text kinds) take text.
    """
    import numpy as np

    keys, coordinate_keys = kind_fields(kind)
    where = f'{kind} Index="{index}"' if index else kind
    record: Record = {key: "" for key in keys}
    given: dict[str, Any] = {
        "index": index,
        "label": label,
        "color": color,
        "description": description,
        **fields,
    }
    arrays: dict[str, Coordinates] = {}
    for key, value in given.items():
        if key not in record:
            if key in ("color", "label", "description") and value == "":
                continue
            raise ValueError(f"{where}: {key!r} is not a field of a {kind}")
        if key in coordinate_keys:
            flat = _number_pairs(where, key, value)
            record[key] = _native.coordinate_text(flat)
            array = np.asarray(flat, dtype=np.float64).reshape(-1, 2)
            array.flags.writeable = False
            arrays[key] = array
        else:
            record[key] = str(value)
    for key in coordinate_keys:
        if key not in arrays:
            empty = np.zeros((0, 2), dtype=np.float64)
            empty.flags.writeable = False
            arrays[key] = empty
    if mask is not None:
        if not _kinds()[kind][2]:
            raise ValueError(f"{where}: a {kind} is not read as part of a mask")
        record["mask_id"] = mask
    record = dict(sorted(record.items()))
    return Shape(kind, index, label, record.get("color", ""), description, mask, record, arrays)
