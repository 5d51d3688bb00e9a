"""Annotation files from Python: typed records, and one COCO data set from many files.

``read_file`` gives one annotation file as typed, immutable objects and
prints nothing; ``read_files`` reads many on native threads, in input order.
``build_coco`` reads every annotation file on all cores and writes a single
COCO data set that pycocotools and the detection frameworks built on it load:
one image per file, categories and annotation ids shared by the whole set, and
every area shape as one polygon. The ``quorin-coco`` command does the same
from a shell.
"""

from quorin_dataset._build import (
    DatasetError,
    Grouping,
    Report,
    ReportPageError,
    annotation_files,
    build_coco,
)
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
from quorin_dataset.errors import QuorinError
from quorin_dataset.messages import SkippedFile
from quorin_dataset.predictions import (
    PredictionsError,
    PredictionsReport,
    predictions_to_annotations,
)
from quorin_dataset.preview import preview
from quorin_dataset.writing import new_shape, write_annotation_file

__all__ = [
    "AnnotationFile",
    "AnnotationFileError",
    "AnnotationFiles",
    "DatasetError",
    "Grouping",
    "ImageInformation",
    "Mask",
    "NotRegularFileError",
    "PredictionsError",
    "PredictionsReport",
    "QuorinError",
    "Report",
    "ReportPageError",
    "Shape",
    "SkippedFile",
    "UserInformation",
    "annotation_files",
    "build_coco",
    "new_shape",
    "predictions_to_annotations",
    "preview",
    "read_file",
    "read_files",
    "write_annotation_file",
]


def __getattr__(name: str) -> str:
    # The installed version, looked up when asked for: reading the package
    # metadata costs more than importing the package.
    if name == "__version__":
        from importlib.metadata import version

        return version("quorin")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
