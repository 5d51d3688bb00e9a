"""Where each annotation file of a build goes, decided from the paths alone.

Before any file is read, ``place_files`` decides for every file of a listing
its whole placement:

- the folder in which its image is looked for: the file's own folder, or with
  ``images`` the file's folders below its input folder, taken below ``images``;
- the prefix of its image's ``file_name``, and its ``annotation_file``, both
  relative to the image root with '/' separators;
- its folder in the output trees (YOLO, label masks): its folders below its
  input folder;
- with splits, its group and the split that its group went to (``splits.py``
  holds the grouping and assignment rules).

What the files of one folder share is decided once per folder; a file adds
only its annotation file, group and split. The worker that reads a file then
joins its image's name from ``<FileName>`` onto the folders and the prefixes,
by the one rule that the native ``FilePlacement`` states.
"""

from __future__ import annotations

import os
from collections import Counter
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import NamedTuple

from quorin_dataset import _native
from quorin_dataset._native import DatasetError
from quorin_dataset._options import PathLike
from quorin_dataset.images import image_folder
from quorin_dataset.messages import SkippedFile
from quorin_dataset.splits import (
    GroupPattern,
    assign_splits,
    group_below,
    group_by_pattern,
    path_below,
    rest_below,
    splits_without_group,
)

__all__ = [
    "FilePlacement",
    "FolderPlacement",
    "Grouping",
    "InputFolder",
    "Listing",
    "Placements",
    "list_inputs",
    "place_files",
    "shown_names",
]

# Group names that a summary shows before it says "...".
GROUPS_SHOWN = 3


@dataclass(frozen=True)
class Grouping:
    """How the files of a build with splits were grouped."""

    # The inputs' common parent folder, which the groups' paths start from.
    root: str
    # The folder level of the groups below it; 0 with a pattern.
    depth: int
    pattern: str | None
    # Images of each group that went into the data set, in order of the names.
    groups: dict[str, int] = field(default_factory=dict)

    def describe(self) -> str:
        """How the files were grouped, with the first few groups' names."""
        root = _shown_folder(self.root)
        if self.pattern is not None:
            how = f"by the pattern {self.pattern!r} in their paths below {root}"
        elif self.depth == 1:
            how = f"by the first folder below {root}"
        else:
            how = f"by the first {self.depth} folders below {root}"
        count = len(self.groups)
        return f"{count} group{'' if count == 1 else 's'} {how} ({shown_names(list(self.groups))})"


def _shown_folder(folder: str) -> str:
    """A folder as the user would name it: relative to the working folder when below it."""
    try:
        relative = os.path.relpath(folder)
    except ValueError:
        return folder
    return folder if relative.split(os.sep, 1)[0] == os.pardir else relative


def shown_names(names: Sequence[str]) -> str:
    """The first few names, and how many more there are."""
    listed = ", ".join(names[:GROUPS_SHOWN])
    rest = len(names) - GROUPS_SHOWN
    return f"{listed} and {rest} more" if rest > 0 else listed


@dataclass(frozen=True)
class InputFolder:
    """A folder of annotation files: one file of it and the folder named as input for them."""

    file: str
    input_folder: str


@dataclass(frozen=True)
class Listing:
    """The annotation files of the inputs, each with its folder."""

    files: list[str]
    # Per file, an index of folders.
    file_folders: list[int]
    folders: list[InputFolder]
    # (path, reason) of each folder that cannot be read.
    unreadable: list[SkippedFile]
    # Per input given, whether it is a folder.
    input_folders: list[bool] = field(default_factory=list)


def list_inputs(given: Sequence[PathLike]) -> Listing:
    """The annotation files that ``given`` names, with the folder of each."""
    files, unreadable, origins, folders, file_folders = _native.list_files(given)

    def input_folder(first: int, origin: int) -> str:
        if origins[origin][0]:
            return os.fsdecode(given[origin])
        return os.path.dirname(files[first]) or os.curdir

    return Listing(
        files,
        file_folders,
        [InputFolder(files[first], input_folder(first, origin)) for first, origin in folders],
        unreadable,
        [bool(is_folder) for is_folder, _ in origins],
    )


@dataclass(frozen=True)
class FolderPlacement:
    """What the files of one folder share of their placement."""

    # The folder in which their images are looked for.
    image_folder: str
    # Their images' folder relative to the image root, '/' between the
    # folders; "" for the root itself.
    image_prefix: str
    # Their own folder relative to the image root, as image_prefix.
    annotation_folder: str
    # Their folder in the output trees: their folders below their input
    # folder, as image_prefix, never leaving it.
    tree_prefix: str


class FilePlacement(NamedTuple):
    """One file's whole placement, before its image's name is known."""

    image_folder: str
    image_prefix: str
    annotation_file: str
    tree_prefix: str
    # With splits, the file's group and the name of its split; else "".
    group: str
    split: str


@dataclass(frozen=True)
class Placements:
    """Every placed file with its placement, as columns."""

    # The files placed, in input order: those of the listing but the ungrouped.
    files: list[str]
    folders: list[FolderPlacement]
    # Per file, an index of folders.
    file_folders: list[int]
    # Per file, its path relative to the image root, '/' between the folders.
    annotation_files: list[str]
    # With splits, per file its group and the index of its split; else empty.
    groups: list[str]
    splits: list[int]
    split_names: list[str]
    # With skip_bad, the files that the group pattern gives no group, with the reason.
    ungrouped: list[SkippedFile]
    # With splits, how the files were grouped: each group with its number of files.
    grouping: Grouping | None

    def __len__(self) -> int:
        return len(self.files)

    def __iter__(self) -> Iterator[FilePlacement]:
        return (self[index] for index in range(len(self.files)))

    def __getitem__(self, index: int) -> FilePlacement:
        folder = self.folders[self.file_folders[index]]
        return FilePlacement(
            folder.image_folder,
            folder.image_prefix,
            self.annotation_files[index],
            folder.tree_prefix,
            self.groups[index] if self.groups else "",
            self.split_names[self.splits[index]] if self.splits else "",
        )


def relative_to_root(path: PathLike, root: str) -> str:
    """``path`` relative to ``root`` (absolute), with '/' separators; "" for the root itself."""
    absolute = os.path.abspath(path)
    rest = rest_below(absolute, root)
    if rest is not None:
        return rest
    relative = os.path.relpath(absolute, root)
    return "" if relative == os.curdir else relative.replace(os.sep, "/")


def folder_placement(folder: InputFolder, images: PathLike | None, root: str) -> FolderPlacement:
    """The placement that the files of ``folder`` share, for the image root ``root``."""
    found = os.fspath(image_folder(folder.file, input_folder=folder.input_folder, images=images))
    own_folder = os.path.dirname(folder.file) or os.curdir
    annotation_folder = relative_to_root(own_folder, root)
    # Without images, the image folder is the annotation file's own folder.
    prefix = annotation_folder if images is None else relative_to_root(found, root)
    tree_prefix = relative_to_root(own_folder, os.path.abspath(folder.input_folder))
    return FolderPlacement(found, prefix, annotation_folder, tree_prefix)


def annotation_paths(
    files: Sequence[str], file_folders: Sequence[int], folders: Sequence[FolderPlacement]
) -> list[str]:
    """Each file's name below its folder's annotation folder."""
    leads = [
        folder.annotation_folder + "/"
        if folder.annotation_folder and not folder.annotation_folder.endswith("/")
        else folder.annotation_folder
        for folder in folders
    ]
    return [
        leads[folder] + path.rpartition("/")[2]
        for path, folder in zip(files, file_folders, strict=True)
    ]


@dataclass(frozen=True)
class FileGroups:
    """The group of each file of a listing, and the files that fit no group."""

    groups: list[str]
    # Indexes of the files that the group pattern does not match.
    unmatched: list[int]


def file_groups(
    listing: Listing, root: str, depth: int, pattern: GroupPattern | None
) -> FileGroups:
    """Each file's group from its path below ``root``: by ``pattern``, else its first
    ``depth`` folders."""
    # A folder's path below the root is found once for all of its files.
    below = [os.path.dirname(path_below(folder.file, root)) for folder in listing.folders]
    groups: list[str] = []
    unmatched: list[int] = []
    for index, (path, folder) in enumerate(zip(listing.files, listing.file_folders, strict=True)):
        relative = "/".join(filter(None, (below[folder], os.path.basename(path))))
        if pattern is None:
            groups.append(group_below(relative, depth))
            continue
        group = group_by_pattern(relative, pattern)
        if group is None:
            unmatched.append(index)
        groups.append(group or "")
    return FileGroups(groups, unmatched)


def _unmatched_reason(pattern: GroupPattern | None, relative: str) -> str:
    # Only a pattern leaves files without a group.
    assert pattern is not None
    if not pattern.matches(relative):
        return f"the group pattern {pattern.text!r} does not match {relative!r}"
    return f"the group pattern {pattern.text!r} matches {relative!r} but gives an empty group"


def _without_files(listing: Listing, left_out: set[int]) -> Listing:
    kept = [index for index in range(len(listing.files)) if index not in left_out]
    return Listing(
        [listing.files[index] for index in kept],
        [listing.file_folders[index] for index in kept],
        listing.folders,
        listing.unreadable,
        listing.input_folders,
    )


def _refuse_splits_without_group(
    chosen: Mapping[str, str], plan: Sequence[tuple[str, float]], grouping: Grouping
) -> None:
    empty = splits_without_group(chosen, plan)
    if empty:
        names = ", ".join(repr(name) for name in empty)
        raise ValueError(
            f"the split{'s' if len(empty) > 1 else ''} {names} would receive no group: the files "
            f"form {grouping.describe()}, fewer than the {len(plan)} splits; group them "
            "otherwise (a group depth or a group pattern) or give fewer splits. Nothing was written."
        )


@dataclass(frozen=True)
class _Grouped:
    listing: Listing
    groups: list[str]
    splits: list[int]
    ungrouped: list[SkippedFile]
    grouping: Grouping


def _grouped_and_split(
    listing: Listing,
    plan: Sequence[tuple[str, float]],
    input_root: str,
    depth: int,
    pattern: GroupPattern | None,
    seed: int,
    skip_bad: bool,
) -> _Grouped:
    found = file_groups(listing, input_root, depth, pattern)
    ungrouped: list[SkippedFile] = []
    for index in found.unmatched:
        path = listing.files[index]
        reason = _unmatched_reason(pattern, path_below(path, input_root))
        if not skip_bad:
            raise DatasetError(path, reason)
        ungrouped.append(SkippedFile(path, reason))
    groups = found.groups
    if found.unmatched:
        left_out = set(found.unmatched)
        listing = _without_files(listing, left_out)
        groups = [group for index, group in enumerate(groups) if index not in left_out]
    sizes = Counter(groups)
    grouping = Grouping(
        input_root,
        0 if pattern else depth,
        None if pattern is None else pattern.text,
        dict(sorted(sizes.items())),
    )
    chosen = assign_splits(sizes, plan, seed)
    _refuse_splits_without_group(chosen, plan, grouping)
    split_index = {name: index for index, (name, _) in enumerate(plan)}
    return _Grouped(
        listing, groups, [split_index[chosen[group]] for group in groups], ungrouped, grouping
    )


def place_files(
    listing: Listing,
    *,
    image_root: str,
    input_root: str,
    images: PathLike | None = None,
    splits: Sequence[tuple[str, float]] = (),
    group_depth: int = 1,
    group_pattern: GroupPattern | None = None,
    seed: int = 0,
    skip_bad: bool = False,
) -> Placements:
    """The placement of every file of ``listing``, for images named relative to
    ``image_root`` (absolute) and looked for below ``images`` (when given).

    With ``splits`` ((name, fraction) pairs), every file's group is found from
    its path below ``input_root`` (the inputs' common parent folder; by ``group_pattern``, else its first
    ``group_depth`` folders) and every group goes whole into one split, chosen
    from ``seed``. A file that the pattern gives no group raises
    ``DatasetError``, or with ``skip_bad`` is left out and listed as
    ``ungrouped``; a split that would receive no group raises ``ValueError``.
    """
    groups: list[str] = []
    file_splits: list[int] = []
    ungrouped: list[SkippedFile] = []
    grouping: Grouping | None = None
    if splits:
        grouped = _grouped_and_split(
            listing, splits, input_root, group_depth, group_pattern, seed, skip_bad
        )
        listing, groups, file_splits = grouped.listing, grouped.groups, grouped.splits
        ungrouped, grouping = grouped.ungrouped, grouped.grouping
    folders = [folder_placement(folder, images, image_root) for folder in listing.folders]
    return Placements(
        listing.files,
        folders,
        listing.file_folders,
        annotation_paths(listing.files, listing.file_folders, folders),
        groups,
        file_splits,
        [name for name, _ in splits],
        ungrouped,
        grouping,
    )
