"""One COCO data set from many annotation files.

``build_coco`` reads every annotation file on all cores and writes a single
COCO data set that pycocotools and the detection frameworks built on it load:
one image per file, categories and annotation ids shared by the whole set, and
every area shape as one polygon. The ``quorin-coco`` command does the same
from a shell.
"""

from importlib.metadata import version

from quorin_dataset._build import DatasetError, Report, annotation_files, build_coco
from quorin_dataset.preview import preview

__version__ = version("quorin")

__all__ = ["DatasetError", "Report", "annotation_files", "build_coco", "preview"]
