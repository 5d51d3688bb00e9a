"""Small pieces shared by the options of the data set tools."""

from __future__ import annotations

import math
import os
import re
import stat
from fractions import Fraction
from typing import BinaryIO, Union

PathLike = Union[str, "os.PathLike[str]"]

# Lists of categories or label maps are small; anything near this size is not one.
MAX_OPTION_FILE_BYTES = 16 << 20


def open_regular_file(path: PathLike) -> BinaryIO | None:
    """The file opened for binary reading, or None when it is there but is not a
    regular file (a folder, a FIFO, a device). Opening does not block, as it
    would for a FIFO without a writer; a failing open raises its OSError."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # Before a stream is made: Python refuses a folder's descriptor with
        # an error that names the number, not the path.
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            os.close(descriptor)
            return None
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def read_capped_file(path: PathLike, what: str, most_bytes: int) -> bytes:
    """The bytes of a regular file of at most ``most_bytes``; anything else raises
    ``ValueError`` naming the file as ``what``, and a failing open its OSError."""
    shown = os.fsdecode(path)
    stream = open_regular_file(path)
    if stream is None:
        raise ValueError(f"{shown}: the {what} is not a regular file")
    with stream:
        data = stream.read(most_bytes + 1)
    if len(data) > most_bytes:
        raise ValueError(f"{shown}: the {what} is larger than {_size_text(most_bytes)}")
    return data


def _size_text(size: int) -> str:
    return f"{size >> 30} GiB" if size >= 1 << 30 else f"{size >> 20} MiB"


def read_small_text_file(path: PathLike, what: str) -> str:
    """The text of a small UTF-8 option file such as a list of categories.

    It must be a regular file of at most 16 MiB; a leading byte-order mark is
    dropped. Anything else raises ``ValueError`` naming the file as ``what``.
    """
    data = read_capped_file(path, what, MAX_OPTION_FILE_BYTES)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(
            f"{os.fsdecode(path)}: the {what} is not UTF-8 text ({error.reason} at byte {error.start})"
        ) from None


def check_in_range(name: str, value: int, least: int, most: int) -> int:
    """``value`` when it is a whole number from ``least`` to ``most``; else ValueError or TypeError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < least:
        raise ValueError(
            f"{name} must not be negative" if least == 0 else f"{name} must be at least {least}"
        )
    if value > most:
        raise ValueError(f"{name} must be at most {most}")
    return value


def make_parent_folders(path: PathLike) -> list[str]:
    """Makes the missing folders above ``path``, parents first, and returns them.

    A path on the way that is there but is not a folder (a file, a dangling
    link) raises ``ValueError`` naming it; nothing is made then.
    """
    shown = os.fsdecode(path)
    parent = os.path.dirname(os.path.abspath(os.fspath(path)))
    missing: list[str] = []
    while not os.path.isdir(parent):
        if os.path.lexists(parent):
            raise ValueError(
                f"{shown}: cannot make its folder: {os.fsdecode(parent)} is there but is not a folder"
            )
        missing.append(parent)
        parent = os.path.dirname(parent)
    made: list[str] = []
    try:
        for folder in reversed(missing):
            try:
                os.mkdir(folder)
            except FileExistsError:
                if not os.path.isdir(folder):
                    raise
                continue
            made.append(folder)
    except OSError as error:
        remove_made_folders(made)
        raise OSError(
            error.errno, f"{shown}: cannot make its folder {os.fsdecode(folder)}: {error.strerror}"
        ) from None
    return made


def remove_made_folders(folders: list[str]) -> None:
    """Removes, innermost first, the folders that ``make_parent_folders`` made, as
    far as they are still empty."""
    for folder in reversed(folders):
        try:
            os.rmdir(folder)
        except OSError:
            return


# Sizes in bytes, or with a unit of 1024 ("K", "M", "G", "T", also "KiB", "MB", ...).
_MEMORY_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*(?:([kmgt])i?b?|b?)\s*", re.IGNORECASE)
_MEMORY_UNITS = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
MAX_MEMORY_BUDGET = 1 << 62
_MOST_MEMORY_SIZE_DIGITS = 64


def memory_budget_bytes(value: int | str) -> int:
    """The bytes of a memory budget given as a whole number of bytes or as a text such as
    ``"512M"``, ``"2G"`` or ``"1.5GiB"`` (units of 1024); ValueError or TypeError otherwise."""
    if isinstance(value, str):
        match = _MEMORY_SIZE.fullmatch(value)
        if match is None:
            raise ValueError(f"memory budget {value!r} is not a size such as 512M or 2G")
        number, unit = match.groups()
        # Exact: a float rounds "4611686018427387905" down into range and
        # overflows on a long run of digits.
        if len(number) > _MOST_MEMORY_SIZE_DIGITS:
            raise ValueError(f"memory budget has more than {_MOST_MEMORY_SIZE_DIGITS} digits")
        value = math.floor(Fraction(number) * _MEMORY_UNITS.get((unit or "").lower(), 1))
    return check_in_range("memory budget", value, 1, MAX_MEMORY_BUDGET)
