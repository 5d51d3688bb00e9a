"""Writing the package's own files: the report page, the previews.

Every file goes through the native writer that writes the data sets: the new
text goes to a new file beside the target, which is renamed over it only once
it is whole, so a failure (a full disk, an error while the text is made)
leaves the old file as it was. ``output_set`` holds the lock that makes a
data set and the files made from it (its report page) one set: no other
build writes any of them meanwhile.
"""

from __future__ import annotations

from quorin_dataset import _native
from quorin_dataset._options import PathLike

__all__ = ["output_set", "replace_file"]


def replace_file(path: PathLike, data: bytes) -> None:
    """Replaces the file at ``path`` with ``data`` all at once.

    Raises ``OSError`` (with ``strerror`` and ``filename``) naming the
    reason; the old file is then as it was.
    """
    _native.replace_file(path, data)


def output_set(first_output: PathLike) -> _native.OutputSetLock:
    """A ``with`` block in which this thread alone writes the output set of
    ``first_output``: the data sets that a build writes, and what is written
    from them. ``OSError`` when another build holds it."""
    return _native.OutputSetLock(first_output)
