"""The typed reader as users call it; the type checker must accept every line."""

from pathlib import Path

import numpy as np
import numpy.typing as npt
import quorin_dataset
from quorin_dataset import AnnotationFile, AnnotationFileError, Shape, SkippedFile

contents: AnnotationFile = quorin_dataset.read_file(Path("slice.xml"))
width: int | None = contents.image.width
label_types: list[str] = [label["LabelType"] for label in contents.labels]
first: Shape = contents.shapes[0]
points: npt.NDArray[np.float64] | None = first.points
mask: str | None = first.mask
user_id: str | None = contents.user.user_id if contents.user else None

with quorin_dataset.read_files(["a.xml", Path("folder")], workers=4, skip_bad=True) as files:
    for annotation_file in files:
        centres: list[npt.NDArray[np.float64]] = [
            shape.arrays["center"] for shape in annotation_file.shapes if "center" in shape.arrays
        ]
    skipped: list[SkippedFile] = files.skipped
    assert all(isinstance(entry.message, str) for entry in skipped)

try:
    quorin_dataset.read_file("broken.xml")
except AnnotationFileError as error:
    where: tuple[str, int, int] = (error.path, error.line, error.column)

# Written back: the parts of a file, a new shape, and predictions for review.
found: Shape = quorin_dataset.new_shape(
    "Polygon", index="9", label="nodule", points=[(1.0, 2.0), (3.0, 4.0), (5.0, 1.0)]
)
quorin_dataset.write_annotation_file(
    Path("out.xml"),
    contents.image,
    [*contents.shapes, found],
    user=contents.user,
    labels=contents.labels,
    masks=contents.masks,
)
written: quorin_dataset.PredictionsReport = quorin_dataset.predictions_to_annotations(
    "results.json", "coco.json", Path("review"), min_score=0.5, top_k=10, merge=True
)
unknown: dict[object, int] = written.unknown_images
