"""Splitting a data set into parts such as train, val and test by groups of files.

A file's group is a folder, known by its whole path below the inputs' common
parent folder (the deepest folder that holds every input: a folder named as
input counts as itself, a file as its folder). By default it is the first
folder of that path (the patient in ``PAT001/study1/series2/slice_K.xml``),
so ``scans``, ``scans/PAT00*`` and every patient folder named on its own give
the same groups. A pattern instead takes the group from the path itself, for
flat layouts such as ``PAT001_s1_slice3.xml``. Every group goes whole into
one split, so that no patient is seen in training and in evaluation.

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
from typing import Any

import re2  # type: ignore[import-untyped]

from quorin_dataset._options import PathLike, check_in_range

MAX_SPLITS = 64
MAX_GROUP_DEPTH = 100
MAX_PATTERN_LENGTH = 1000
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


def common_parent(inputs: Sequence[PathLike], is_folder: Sequence[bool] | None = None) -> str:
    """The deepest folder that holds every input, as an absolute path: a folder
    named as input counts as itself, a file as the folder it is in. ``is_folder``
    says which inputs are folders where the caller knows it already."""
    folders: dict[str, None] = {}
    # Files of one folder share its absolute path: the text before a file's
    # name (a name other than "." or "..") gives it, whatever the name.
    file_folders: dict[str, str] = {}
    for index, path in enumerate(inputs):
        text = os.fspath(path)
        if is_folder and not is_folder[index] and isinstance(text, str):
            lead, separator, name = text.rpartition(os.sep)
            if name not in ("", os.curdir, os.pardir):
                folder = file_folders.get(lead + separator)
                if folder is None:
                    folder = file_folders[lead + separator] = os.path.dirname(os.path.abspath(text))
                folders[folder] = None
                continue
        absolute = os.path.abspath(text)
        folder_given = is_folder[index] if is_folder else os.path.isdir(absolute)
        folders[absolute if folder_given else os.path.dirname(absolute)] = None
    if not folders:
        raise ValueError("no input is given")
    return os.path.commonpath(list(folders))


def rest_below(absolute: str, folder: str) -> str | None:
    """The part of ``absolute`` below ``folder``, both absolute as ``os.path.abspath``
    gives them, with '/' separators; None when it is not below it or is ``folder``
    itself. It is what ``os.path.relpath`` gives for a path below, without its cost."""
    lead = folder if folder.endswith(os.sep) else folder + os.sep
    rest = absolute[len(lead) :]
    # abspath leaves no "." or ".." and no doubled separator, but for a leading "//".
    if absolute.startswith(lead) and rest and not rest.startswith(os.sep):
        return rest.replace(os.sep, "/")
    return None


def path_below(file: PathLike, root: PathLike) -> str:
    """The path of ``file`` below the folder ``root``, with '/' separators."""
    absolute, start = os.path.abspath(os.fspath(file)), os.path.abspath(root)
    if isinstance(absolute, str) and isinstance(start, str):
        rest = rest_below(absolute, start)
        if rest is not None:
            return rest
    relative = os.path.relpath(absolute, start)
    parts = PurePath(relative).parts
    if not parts or parts[0] == os.pardir:
        raise ValueError(f"{os.fsdecode(file)} is not below the folder {os.fsdecode(root)}")
    return "/".join(parts)


def group_below(relative: str, depth: int) -> str:
    """The group of the file at ``relative`` (its path below the common parent):
    its first ``depth`` folders. A file with fewer folders is a group of its own,
    named by its path."""
    parts = relative.split("/")
    if len(parts) - 1 < depth:
        return relative
    return "/".join(parts[:depth])


def group_of(file: PathLike, root: PathLike, depth: int) -> str:
    """The group of ``file`` below ``root``, as ``group_below`` names it."""
    check_in_range("group depth", depth, 1, MAX_GROUP_DEPTH)
    return group_below(path_below(file, root), depth)


class GroupPattern:
    """A compiled ``--group-pattern``. It is matched in time linear in the path
    (RE2's automaton, not backtracking), so that no pattern can stall a build:
    the syntax is Python's without backreferences and lookaround."""

    def __init__(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"the group pattern must be a string, not {type(text).__name__}")
        if len(text) > MAX_PATTERN_LENGTH:
            raise ValueError(f"the group pattern is longer than {MAX_PATTERN_LENGTH} characters")
        options = re2.Options()
        options.log_errors = False
        try:
            self._regex: Any = re2.compile(text, options)
        except re2.error as error:
            reason = error.args[0] if error.args else ""
            if isinstance(reason, bytes):
                reason = reason.decode("utf-8", "backslashreplace")
            raise ValueError(
                f"the group pattern {text!r} is not a regular expression that can be "
                f"matched in linear time (no backreferences, no lookaround): {reason}"
            ) from None
        self.text = text
        self.groups: int = self._regex.groups

    def matches(self, text: str) -> bool:
        """Whether the pattern matches anywhere in ``text``, group or not."""
        return self._regex.search(_LONE_SURROGATE.sub("\ufffd", text)) is not None

    def search(self, text: str) -> tuple[int, int] | None:
        """Where the first match (or its first capture group) lies in ``text``;
        None without a match or when that group takes no part in it."""
        # A byte of a path that is not UTF-8 (a surrogate escape) cannot be
        # handed to RE2: it is matched as U+FFFD, which keeps every position.
        found = self._regex.search(_LONE_SURROGATE.sub("\ufffd", text))
        if found is None:
            return None
        start, end = found.span(1 if self.groups else 0)
        return None if start < 0 else (start, end)


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def compile_group_pattern(pattern: str) -> GroupPattern:
    """The pattern of ``--group-pattern``; ValueError when it is no regular
    expression, or one that needs backtracking."""
    return GroupPattern(pattern)


def group_by_pattern(relative: str, pattern: GroupPattern) -> str | None:
    """The first match of ``pattern`` in ``relative``, or its first capture group
    when it has one; None when it does not match or matches nothing."""
    span = pattern.search(relative)
    if span is None:
        return None
    return relative[span[0] : span[1]] or None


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


def splits_without_group(
    assignment: Mapping[str, str], splits: Sequence[tuple[str, float]]
) -> list[str]:
    """The splits, in the order given, that the assignment gives no group."""
    used = set(assignment.values())
    return [name for name, _ in splits if name not in used]


def output_paths(output: PathLike, split_names: Sequence[str]) -> dict[str, Path]:
    """The file of each split beside ``output``: ``data/coco.json`` -> ``data/coco_train.json``."""
    path = Path(os.fspath(output))
    return {
        name: path.with_name(f"{path.stem}_{check_split_name(name)}{path.suffix}")
        for name in split_names
    }
