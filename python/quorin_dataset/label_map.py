"""Renaming and merging labels into categories: the ``--map`` file.

Each line is ``label = category``; blanks around both sides do not count,
nor do blank lines and lines that start with '#'. Several labels may name one
category (they are merged into it); an empty right side drops the label's
shapes. A label cannot contain '='; a category can.
"""

from __future__ import annotations

import os

from quorin_dataset._options import PathLike, read_small_text_file


def read_label_map(path: PathLike) -> dict[str, str | None]:
    """Label -> category (None: drop the label) from the file at ``path``.

    A line without '=', with nothing before it, or for a label that an earlier
    line maps already raises ValueError naming ``path:line``.
    """
    shown = os.fsdecode(path)
    mapping: dict[str, str | None] = {}
    first_line: dict[str, int] = {}
    for number, line in enumerate(read_small_text_file(path, "label map").splitlines(), 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        label, equals, category = (part.strip() for part in text.partition("="))
        if not equals:
            raise ValueError(f"{shown}:{number}: {text!r} is not 'label = category'")
        if not label:
            raise ValueError(f"{shown}:{number}: no label before '='")
        if label in mapping:
            raise ValueError(
                f"{shown}:{number}: label {label!r} is mapped already on line {first_line[label]}"
            )
        mapping[label] = category or None
        first_line[label] = number
    return mapping
