"""Renaming and merging labels into categories: the ``--map`` file, and the
labels that differ only in case or blanks.

Each line of a map file is ``label = category``; blanks around both sides do
not count, nor do blank lines and lines that start with '#'. Several labels
may name one category (they are merged into it); an empty right side drops
the label's shapes. Either side may be quoted, as a JSON string, to keep its
blanks or hold '=' or '"': ``"nodule " = nodule``. Unquoted, a label cannot
contain '='; a category can.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from quorin_dataset._options import PathLike, read_small_text_file

__all__ = [
    "LabelMerge",
    "is_unicode",
    "label_spellings",
    "read_label_map",
    "spelling_key",
    "spelling_warning",
    "tidy_label_merges",
]

_DECODER = json.JSONDecoder()
_LINE_END = re.compile("\r\n|\r|\n")


class _LineError(ValueError):
    pass


def _quoted(text: str) -> tuple[str, str]:
    """The JSON string at the start of ``text`` and what follows it."""
    try:
        value, end = _DECODER.raw_decode(text)
    except json.JSONDecodeError as error:
        raise _LineError(f"the quoted text {text!r} does not end well: {error.msg}") from None
    if not isinstance(value, str):
        raise _LineError(f"{text!r} is not a quoted text")
    if not is_unicode(value):
        raise _LineError(
            f"the quoted text {text[:end]!r} holds a lone surrogate, which no label can"
        )
    return value, text[end:]


def is_unicode(text: str) -> bool:
    """Whether ``text`` is text that UTF-8 can hold: no lone surrogate, as
    ``"\\ud800"`` quoted in JSON would give."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _map_line(text: str) -> tuple[str, str]:
    """(label, category) of one line that is neither blank nor a comment."""
    if text.startswith('"'):
        label, rest = _quoted(text)
        rest = rest.lstrip()
        if not rest.startswith("="):
            raise _LineError(f"{text!r}: no '=' after the quoted label")
        category_text = rest[1:].strip()
    else:
        label_text, equals, category_text = text.partition("=")
        if not equals:
            raise _LineError(f"{text!r} is not 'label = category'")
        label = label_text.strip()
        category_text = category_text.strip()
    if category_text.startswith('"'):
        category, rest = _quoted(category_text)
        if rest.strip():
            raise _LineError(f"{rest.strip()!r} follows the quoted category")
    else:
        category = category_text
    if not label:
        raise _LineError("no label before '='")
    return label, category


def read_label_map(path: PathLike) -> dict[str, str | None]:
    """Label -> category (None: drop the label) from the file at ``path``.

    A line without '=', with nothing before it, with a quoted side that does
    not end, or for a label that an earlier line maps already raises
    ValueError naming ``path:line``.
    """
    shown = os.fsdecode(path)
    mapping: dict[str, str | None] = {}
    first_line: dict[str, int] = {}
    # Lines end at a line feed or a carriage return only, as an editor counts
    # them: a form feed or U+2028 inside a label is part of it.
    lines = _LINE_END.split(read_small_text_file(path, "label map"))
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        try:
            label, category = _map_line(text)
        except _LineError as error:
            raise ValueError(f"{shown}:{number}: {error}") from None
        if label in mapping:
            raise ValueError(
                f"{shown}:{number}: label {label!r} is mapped already on line {first_line[label]}"
            )
        mapping[label] = category or None
        first_line[label] = number
    return mapping


def spelling_key(name: str) -> str:
    """What is left of a name when case and blanks do not count."""
    return "".join(name.split()).casefold()


def label_spellings(counts: Mapping[str, int]) -> list[dict[str, int]]:
    """The names of ``counts`` that differ only in case or blanks, each set with
    the count of every spelling, in the order first seen."""
    spellings: dict[str, dict[str, int]] = {}
    for name, count in counts.items():
        spellings.setdefault(spelling_key(name), {})[name] = count
    return [names for names in spellings.values() if len(names) > 1]


def _listed(spellings: Mapping[str, int]) -> str:
    return ", ".join(
        f"{json.dumps(name, ensure_ascii=False)} ({count})" for name, count in spellings.items()
    )


def spelling_warning(spellings: Mapping[str, int], tidied: bool = False) -> str:
    """The warning about categories that differ only in case or blanks; once
    ``tidied``, those left are the categories pinned in more than one spelling."""
    advice = (
        "each is among the categories given, so --tidy-labels kept them apart"
        if tidied
        else "--tidy-labels (tidy_labels=True) merges them into the most frequent spelling"
    )
    return (
        f"categories that differ only in case or blanks: {_listed(spellings)} annotations; {advice}"
    )


@dataclass(frozen=True)
class LabelMerge:
    """Spellings of one category merged into the one kept."""

    category: str
    # Annotations of every spelling, the kept one among them, in the order
    # first seen.
    spellings: dict[str, int]

    def describe(self) -> str:
        merged = {name: count for name, count in self.spellings.items() if name != self.category}
        kept = json.dumps(self.category, ensure_ascii=False)
        return f"{_listed(merged)} into {kept} ({self.spellings[self.category]})"


def tidy_label_merges(
    counts: Mapping[str, int], categories: Sequence[str] | None = None
) -> list[LabelMerge]:
    """The merges of the names of ``counts`` that differ only in case or blanks:
    each set goes into its spelling among ``categories`` when it has one, else
    into its most frequent (the first seen of those as frequent)."""
    pinned = {name: position for position, name in enumerate(categories or ())}
    merges = []
    for spellings in label_spellings(counts):
        names = list(spellings)
        among_pinned = [name for name in names if name in pinned]
        if among_pinned:
            kept = min(among_pinned, key=pinned.__getitem__)
        else:
            kept = max(names, key=lambda name: (spellings[name], -names.index(name)))
        merges.append(LabelMerge(kept, spellings))
    return merges
