"""How the tools word a message about one file.

Every message about a file that cannot be used names it first, as compilers
and editors do: ``path:line:column: reason`` for a file that is not
well-formed XML, ``path: reason`` for every other reason. ``quorin-coco``,
``read_files``, the report page and ``quorin-preview`` all go through
``load_failure_message``.
"""

from __future__ import annotations

from typing import Any

__all__ = ["SkippedFile", "load_failure_message"]


def load_failure_message(path: str, reason: str, line: int = 0, column: int = 0) -> str:
    """``path:line:column: reason``, or ``path: reason`` without a place (line 0)."""
    if line > 0:
        return f"{path}:{line}:{column}: {reason}"
    return f"{path}: {reason}"


class SkippedFile(tuple[str, str]):
    """A file left out, as the pair (path, reason), with where the file goes wrong.

    It unpacks and compares as the pair; ``line`` and ``column`` (from 1) place
    a file that is not well-formed XML and are 0 for every other reason.
    """

    line: int
    column: int

    def __new__(cls, path: str, reason: str, line: int = 0, column: int = 0) -> SkippedFile:
        entry = super().__new__(cls, (path, reason))
        entry.line = line
        entry.column = column
        return entry

    @property
    def path(self) -> str:
        return self[0]

    @property
    def reason(self) -> str:
        return self[1]

    @property
    def message(self) -> str:
        """The message about the file, as every tool words it."""
        return load_failure_message(self[0], self[1], self.line, self.column)

    def __repr__(self) -> str:
        return f"SkippedFile({self[0]!r}, {self[1]!r}, line={self.line}, column={self.column})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self[0], self[1], self.line, self.column))
