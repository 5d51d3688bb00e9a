"""Putting a source file into an output tree unchanged: a link to it, or a copy.

The data set tools that lay images out in a folder of their own (the
converted images of ``--images-out``, the image tree of a YOLO data set) take
the files that need no change by one option, ``--link`` (Python ``link=``):

- ``symlink`` (the default): a symbolic link holding the source's absolute
  path, so that the output folder may move on its own;
- ``hardlink``: a second name of the same file (source and output on one file
  system);
- ``copy``: the bytes, through the package's one file writer.

Each way replaces what is at the target in one step: a link is made under a
new name beside it and renamed over it, a copy is written whole before it
takes the target's place. A target is never left half made.
"""

from __future__ import annotations

import contextlib
import os
import secrets
from collections.abc import Callable
from typing import Literal, get_args

from quorin_dataset._options import PathLike, make_parent_folders, read_capped_file
from quorin_dataset._output import replace_file

LinkMode = Literal["symlink", "hardlink", "copy"]
LINK_MODES: tuple[str, ...] = get_args(LinkMode)
DEFAULT_LINK: LinkMode = "symlink"

# A copy is read whole into memory before it is written; an image file is
# far smaller than this.
MAX_COPY_BYTES = 4 << 30


def check_link_mode(link: str) -> LinkMode:
    """``link`` when it is one of ``LINK_MODES``; ValueError otherwise."""
    if link not in LINK_MODES:
        raise ValueError(f"link must be one of {', '.join(LINK_MODES)}, not {link!r}")
    return link  # type: ignore[return-value]


def temporary_beside(target: str) -> str:
    """A new hidden name in ``target``'s folder, for a file that is to take its place.

    Its length does not grow with the target's, so that a name near the file
    system's limit can still be replaced."""
    return os.path.join(os.path.dirname(target), f".quorin-{secrets.token_hex(8)}.tmp")


def _renamed_into_place(target: str, make: Callable[[str], None]) -> None:
    temporary = temporary_beside(target)
    make(temporary)
    try:
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def write_bytes(target: PathLike, data: bytes) -> None:
    """Replaces ``target`` with ``data`` in one step (the package's one file writer)."""
    try:
        replace_file(target, data)
    except OSError as error:
        raise OSError(f"Cannot write {os.fsdecode(target)}: {error.strerror or error}") from None


def _read_source(source: str) -> bytes:
    try:
        return read_capped_file(source, "file to copy", MAX_COPY_BYTES)
    except ValueError as error:
        raise OSError(str(error)) from None


def place_file(source: PathLike, target: PathLike, link: str = DEFAULT_LINK) -> None:
    """Puts ``source`` at ``target`` unchanged, as ``link`` says, making the folders
    above ``target`` as needed. Raises OSError naming the file that failed, and
    ValueError when a path on the way to ``target`` is not a folder."""
    mode = check_link_mode(link)
    source_path, target_path = os.path.abspath(source), os.fspath(target)
    try:
        make_parent_folders(target_path)
        if mode == "copy":
            write_bytes(target_path, _read_source(source_path))
        elif mode == "hardlink":
            _renamed_into_place(target_path, lambda temporary: os.link(source_path, temporary))
        else:
            _renamed_into_place(target_path, lambda temporary: os.symlink(source_path, temporary))
    except OSError as error:
        if error.filename is None and error.strerror is None:
            raise
        raise OSError(
            error.errno,
            f"{target_path}: cannot {mode} {source_path}: {error.strerror or error}",
        ) from None
