"""Annotation layouts with images for the data set tests."""

from pathlib import Path

SLICE_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Annotation><ImageInformation><FileName>{file_name}</FileName><Width>{width}</Width>
<Height>{height}</Height></ImageInformation><User UserID="u" Time="2026-01-02 03:04:05"/>
<LabelList><Label LabelType="nodule"/><Label LabelType="vessel"/></LabelList>{body}</Annotation>
"""

# Two shapes well inside a 64 x 48 image.
SLICE_BODY = (
    '<Rectangle Index="1" Label="nodule"><Point>4,4</Point><Point>20,4</Point><Point>20,16</Point>'
    "</Rectangle>"
    '<Polygon Index="2" Label="vessel"><Point>30,20</Point><Point>50,22</Point>'
    "<Point>44,40</Point></Polygon>"
)


def write_slice(
    xml: Path,
    *,
    file_name: str | None = None,
    body: str = SLICE_BODY,
    width: int = 64,
    height: int = 48,
    image: Path | None = None,
    image_size: tuple[int, int] | None = None,
) -> Path:
    """An annotation file and, unless ``image_size`` is (0, 0), its PNG image.

    The image is ``image`` (default: beside the file, with the file's stem) of
    ``image_size`` pixels (default: the annotation's width and height).
    """
    image = image or xml.with_suffix(".png")
    xml.parent.mkdir(parents=True, exist_ok=True)
    xml.write_text(
        SLICE_XML.format(file_name=file_name or image.name, width=width, height=height, body=body),
        encoding="utf-8",
    )
    size = image_size or (width, height)
    if size != (0, 0):
        from PIL import Image

        image.parent.mkdir(parents=True, exist_ok=True)
        Image.new("L", size, 40).save(image)
    return xml


def clinical_layout(
    root: Path, patients: int = 6, studies: int = 2, slices: int = 2, first: int = 1
) -> Path:
    """``root/patientNN/studyN/slice_K.xml``, each with its ``slice_K.png`` beside it."""
    for patient in range(first, first + patients):
        for study in range(1, studies + 1):
            for number in range(slices):
                write_slice(root / f"patient{patient:02}" / f"study{study}" / f"slice_{number}.xml")
    return root


def patients_layout(root: Path, patients: int = 5) -> Path:
    """``root/PAT00N/study_.../series_S/slice_K.xml``: every patient has the same two
    study names, with 2 or 3 series of 2 slices, as a clinical export names them."""
    for patient in range(1, patients + 1):
        for study, series_count in (("study_20250114", 2), ("study_20250603", 2 + patient % 2)):
            for series in range(1, series_count + 1):
                for number in range(2):
                    folder = root / f"PAT{patient:03}" / study / f"series_{series}"
                    write_slice(folder / f"slice_{number:03}.xml", image_size=(0, 0))
    return root


def flat_layout(root: Path, patients: int = 4, series: int = 2, slices: int = 3) -> Path:
    """``root/PAT00N_sS_sliceK.xml``: every file of every patient in one folder."""
    for patient in range(1, patients + 1):
        for serie in range(1, series + 1):
            for number in range(slices):
                write_slice(root / f"PAT{patient:03}_s{serie}_slice{number}.xml", image_size=(0, 0))
    return root


def triangle(index: int, label: str) -> str:
    x = 6 * index
    return (
        f'<Polygon Index="{index}" Label="{label}"><Point>{x},0</Point><Point>{x + 4},0</Point>'
        f"<Point>{x + 4},3</Point></Polygon>"
    )


def spellings_layout(root: Path, counts: dict[str, int]) -> Path:
    """One file per shape, ``counts`` shapes of each label, in that order."""
    number = 0
    for label, count in counts.items():
        for _ in range(count):
            number += 1
            write_slice(
                root / f"slice_{number:03}.xml",
                body=triangle(1, label),
                width=80,
                image_size=(0, 0),
            )
    return root


def write_grey_dicom(path: Path, width: int, height: int, **elements: object) -> Path:
    """A 16-bit grey DICOM image of width x height pixels, with the given elements."""
    import numpy as np
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset = Dataset()
    dataset.file_meta = meta
    dataset.Rows, dataset.Columns = height, width
    dataset.SamplesPerPixel = 1
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = 16, 16, 15
    dataset.PixelRepresentation = 0
    dataset.PhotometricInterpretation = "MONOCHROME2"
    for keyword, value in elements.items():
        setattr(dataset, keyword, value)
    values = np.arange(width * height, dtype=np.uint16).reshape(height, width)
    dataset.PixelData = values.tobytes()
    path.parent.mkdir(parents=True, exist_ok=True)
    dataset.save_as(path, enforce_file_format=True)
    return path
