"""Splitting a data set into parts such as train, val and test by groups of files.

Files are grouped by the first folders of their path below their input folder
(the patient in ``patientNN/studyN/slice_K.xml``), and every group goes whole
into one split, so that no patient is seen in training and in evaluation.

The assignment rule: groups are taken from the largest to the smallest (equal
sizes in the order of the SHA-256 of ``"{seed}:{name}"``), and each goes to the
split that is furthest below its target share of images (the earlier split on
a tie). When only as many groups are left as there are splits without any, the
remaining groups go to those splits. The result depends only on the seed, the
group names and their sizes. Unless groups had to go to empty splits, no split
ends further from its target than the size of the largest group.
"""

from __future__ import annotations

import hashlib
import math
import os
import re
from collections.abc import Mapping, Sequence
from pathlib import Path, PurePath

from quorin_dataset._options import PathLike, check_in_range

MAX_SPLITS = 64
MAX_GROUP_DEPTH = 100
FRACTION_TOLERANCE = 1e-9
# Split names become part of output file names: no separators, no "..", no
# hidden files.
_SPLIT_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}")


def check_split_name(name: str) -> str:
    """``name`` when it is safe as part of a file name; else ValueError."""
    if not _SPLIT_NAME.fullmatch(name):
        raise ValueError(
            f"split name {name!r} must be 1 to 64 letters, digits, '_', '-' or '.', "
            "not starting with '.'"
        )
    return name


def _split_fraction(name: str, text: str) -> float:
    try:
        fraction = float(text)
    except ValueError:
        raise ValueError(f"split {name!r}: {text!r} is not a number") from None
    if not (math.isfinite(fraction) and 0.0 < fraction <= 1.0):
        raise ValueError(f"split {name!r}: the fraction {text} must be above 0 and at most 1")
    return fraction


def parse_split_spec(spec: str) -> list[tuple[str, float]]:
    """The splits of ``"train=0.8,val=0.1,test=0.1"``: (name, fraction) in the order given.

    Names are unique (also ignoring case, as file systems may) and safe as part
    of a file name; fractions lie in (0, 1] and add up to 1.
    """
    if not isinstance(spec, str):
        raise TypeError(f"the split must be a string, not {type(spec).__name__}")
    parts = spec.split(",")
    if len(parts) > MAX_SPLITS:
        raise ValueError(f"at most {MAX_SPLITS} splits can be given")
    splits: list[tuple[str, float]] = []
    seen: set[str] = set()
    for part in parts:
        name, equals, value = (piece.strip() for piece in part.partition("="))
        if not equals:
            raise ValueError(f"split {part.strip()!r} is not NAME=FRACTION")
        check_split_name(name)
        if name.casefold() in seen:
            raise ValueError(f"split {name!r} is given twice")
        seen.add(name.casefold())
        splits.append((name, _split_fraction(name, value)))
    total = math.fsum(fraction for _, fraction in splits)
    if abs(total - 1.0) > FRACTION_TOLERANCE:
        raise ValueError(f"the split fractions add up to {total:g}, not 1")
    return splits


def _path_below(file: PathLike, input_folder: PathLike) -> PurePath:
    relative = PurePath(os.path.relpath(os.fspath(file), os.fspath(input_folder)))
    if not relative.parts or relative.parts[0] == os.pardir:
        raise ValueError(
            f"{os.fsdecode(file)} is not below its input folder {os.fsdecode(input_folder)}"
        )
    return relative


def folders_below(file: PathLike, input_folder: PathLike) -> tuple[str, ...]:
    """The folders of the path of ``file`` below ``input_folder``."""
    return _path_below(file, input_folder).parts[:-1]


def group_below(folders: Sequence[str], name: str, depth: int) -> str:
    """The group of the file ``name`` whose folders below its input folder are ``folders``.

    It is the first ``depth`` folders joined with '/'. A file with fewer
    folders is a group of its own, named by its path below the input folder.
    """
    if len(folders) < depth:
        return "/".join((*folders, name))
    return "/".join(folders[:depth])


def group_of(file: PathLike, input_folder: PathLike, depth: int) -> str:
    """The group of ``file`` below ``input_folder``, as ``group_below`` names it."""
    check_in_range("group depth", depth, 1, MAX_GROUP_DEPTH)
    relative = _path_below(file, input_folder)
    return group_below(relative.parts[:-1], relative.parts[-1], depth)


def _group_order(seed: int, group_sizes: Mapping[str, int]) -> list[str]:
    def key(name: str) -> tuple[int, bytes, str]:
        digest = hashlib.sha256(f"{seed}:{name}".encode("utf-8", "surrogatepass")).digest()
        return (-group_sizes[name], digest, name)

    return sorted(group_sizes, key=key)


def assign_splits(
    group_sizes: Mapping[str, int],
    splits: Sequence[tuple[str, float]],
    seed: int,
) -> dict[str, str]:
    """The split of every group (group -> split name), by the rule in this module's text.

    ``group_sizes`` gives the number of images of each group.
    """
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError(f"the seed must be a whole number, not {type(seed).__name__}")
    if not splits:
        raise ValueError("no split is given")
    for name, size in group_sizes.items():
        if isinstance(size, bool) or not isinstance(size, int) or size < 0:
            raise ValueError(f"group {name!r}: the size {size!r} is not a whole number >= 0")
    total = sum(group_sizes.values())
    targets = [fraction * total for _, fraction in splits]
    assigned = [0] * len(splits)
    empty = set(range(len(splits)))
    order = _group_order(seed, group_sizes)
    result: dict[str, str] = {}
    for position, group in enumerate(order):
        remaining = len(order) - position
        choices = sorted(empty) if remaining <= len(empty) else range(len(splits))
        chosen = max(choices, key=lambda index: (targets[index] - assigned[index], -index))
        assigned[chosen] += group_sizes[group]
        empty.discard(chosen)
        result[group] = splits[chosen][0]
    return result


def output_paths(output: PathLike, split_names: Sequence[str]) -> dict[str, Path]:
    """The file of each split beside ``output``: ``data/coco.json`` -> ``data/coco_train.json``."""
    path = Path(os.fspath(output))
    return {
        name: path.with_name(f"{path.stem}_{check_split_name(name)}{path.suffix}")
        for name in split_names
    }
