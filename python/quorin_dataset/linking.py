"""Putting a file at a second place: a symbolic link, a hard link or a copy."""

from __future__ import annotations

import os
import shutil
from typing import Literal

from quorin_dataset._options import PathLike

LinkMode = Literal["symlink", "hardlink", "copy"]
LINK_MODES: tuple[LinkMode, ...] = ("symlink", "hardlink", "copy")


def check_link_mode(link: str) -> LinkMode:
    """``link`` when it names a way of placing files, else ValueError."""
    for mode in LINK_MODES:
        if link == mode:
            return mode
    raise ValueError(f"link must be one of {', '.join(LINK_MODES)}, not {link!r}")


def place_file(source: PathLike, target: PathLike, link: LinkMode = "symlink") -> None:
    """Make ``target`` show the file ``source``, replacing what is there in one step.

    A symbolic link points to the absolute path of ``source``, so it holds
    wherever the tree is read from; a hard link and a copy need no source
    later (a hard link needs the same file system). The new entry is made
    under a temporary name beside ``target`` and renamed over it, so a
    failure leaves ``target`` as it was. The folders above ``target`` are
    made as needed.
    """
    source_path = os.path.abspath(os.fspath(source))
    target_path = os.fspath(target)
    os.makedirs(os.path.dirname(target_path) or os.curdir, exist_ok=True)
    temporary = os.path.join(
        os.path.dirname(target_path), f".{os.path.basename(target_path)}.{os.getpid()}.tmp"
    )
    try:
        if link == "symlink":
            os.symlink(source_path, temporary)
        elif link == "hardlink":
            os.link(source_path, temporary)
        else:
            shutil.copyfile(source_path, temporary)
        os.replace(temporary, target_path)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise
