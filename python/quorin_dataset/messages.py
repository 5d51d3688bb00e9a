"""How the tools word their messages.

Every message about a file that cannot be used names it first, as compilers
and editors do: ``path:line:column: reason`` for a file that is not
well-formed XML, ``path: reason`` for every other reason. ``quorin-coco``,
``read_files``, the report page and ``quorin-preview`` all go through
``load_failure_message``.

A label, an Index or a file name may hold anything, terminal escapes among
them: a message that quotes one must show it, never let the terminal obey
it. ``shown`` is the one rule for every message of every command, and
``valid_text`` the one rule for path text written into a file.
"""

from __future__ import annotations

import re
from typing import Any

__all__ = ["SkippedFile", "load_failure_message", "shown", "valid_text"]

_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
# Unicode's control characters (C0, DEL and C1), tab aside.
_CONTROL = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f]")
_NAMED_CONTROLS = {"\n": "\\n", "\r": "\\r"}


def _surrogate_shown(match: re.Match[str]) -> str:
    code = ord(match.group())
    # os.fsdecode keeps a byte that is not UTF-8 as U+DC80 to U+DCFF.
    return f"\\x{code - 0xDC00:02x}" if 0xDC80 <= code <= 0xDCFF else f"\\u{code:04x}"


def _control_shown(match: re.Match[str]) -> str:
    character = match.group()
    code = ord(character)
    return _NAMED_CONTROLS.get(character) or (f"\\x{code:02x}" if code < 0x80 else f"\\u{code:04x}")


def valid_text(text: str) -> str:
    """``text`` as text that UTF-8 can hold: each byte of a path that is not
    UTF-8 (which ``os.fsdecode`` keeps as a surrogate escape) is shown as
    ``\\xe9``, any other lone surrogate as ``\\udc00``."""
    return _LONE_SURROGATE.sub(_surrogate_shown, text)


def shown(text: str) -> str:
    """``text`` as a message may show it: ``valid_text``, and every control
    character but tab shown as an escape (``\\x1b``, ``\\n``, ``\\r``,
    ``\\u009b``), so that a terminal prints it rather than obeys it, and a
    message stays on its one line."""
    return _CONTROL.sub(_control_shown, valid_text(text))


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
