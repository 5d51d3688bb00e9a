"""Annotation files from Python: typed records, and one COCO data set from many files.

``read_file`` gives one annotation file as typed, immutable objects and
prints nothing; ``read_files`` reads many on native threads, in input order.
``build_coco`` reads every annotation file on all cores and writes a single
COCO data set that pycocotools and the detection frameworks built on it load:
one image per file, categories and annotation ids shared by the whole set, and
every area shape as one polygon. The ``quorin-coco`` command does the same
from a shell.
"""

from __future__ import annotations

import importlib

# Not from typing, which the commands would then have to import before they
# can report an interrupt.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from quorin_dataset._build import DatasetError, Report, annotation_files, build_coco
    from quorin_dataset.annotation_file import (
        AnnotationFile,
        AnnotationFileError,
        AnnotationFiles,
        ImageInformation,
        Mask,
        NotRegularFileError,
        Shape,
        UserInformation,
        read_file,
        read_files,
    )
    from quorin_dataset.preview import preview

# Each name is imported from its module when it is first asked for: the
# commands start without the native module, so that an interrupt while it
# loads is theirs to report.
_EXPORTS = {
    "AnnotationFile": "quorin_dataset.annotation_file",
    "AnnotationFileError": "quorin_dataset.annotation_file",
    "AnnotationFiles": "quorin_dataset.annotation_file",
    "DatasetError": "quorin_dataset._build",
    "ImageInformation": "quorin_dataset.annotation_file",
    "Mask": "quorin_dataset.annotation_file",
    "NotRegularFileError": "quorin_dataset.annotation_file",
    "Report": "quorin_dataset._build",
    "Shape": "quorin_dataset.annotation_file",
    "UserInformation": "quorin_dataset.annotation_file",
    "annotation_files": "quorin_dataset._build",
    "build_coco": "quorin_dataset._build",
    "preview": "quorin_dataset.preview",
    "read_file": "quorin_dataset.annotation_file",
    "read_files": "quorin_dataset.annotation_file",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name: str) -> "Any":
    # The installed version, looked up when asked for: reading the package
    # metadata costs more than importing the package.
    if name == "__version__":
        from importlib.metadata import version

        return version("quorin")
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_EXPORTS])
