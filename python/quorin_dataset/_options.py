"""Small pieces shared by the options of the data set tools."""

from __future__ import annotations

import os
import stat
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]

# Lists of categories or label maps are small; anything near this size is not one.
MAX_OPTION_FILE_BYTES = 16 << 20


def read_small_text_file(path: PathLike, what: str) -> str:
    """The text of a small UTF-8 option file such as a list of categories.

    It must be a regular file of at most 16 MiB; a leading byte-order mark is
    dropped. Anything else raises ``ValueError`` naming the file as ``what``.
    """
    shown = os.fsdecode(path)
    # Without O_NONBLOCK, opening a FIFO would wait for a writer.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # Before a stream is made: Python refuses a folder's descriptor with
        # an error that names the number, not the path.
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise ValueError(f"{shown}: the {what} is not a regular file")
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            data = stream.read(MAX_OPTION_FILE_BYTES + 1)
    finally:
        os.close(descriptor)
    if len(data) > MAX_OPTION_FILE_BYTES:
        raise ValueError(f"{shown}: the {what} is larger than 16 MiB")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(
            f"{shown}: the {what} is not UTF-8 text ({error.reason} at byte {error.start})"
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
