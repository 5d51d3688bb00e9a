import os
from pathlib import Path

import pytest
from quorin_dataset.images import (
    ImageReadError,
    image_base_name,
    image_folder,
    image_path,
    image_size,
)

PIL_Image = pytest.importorskip("PIL.Image")
pydicom = pytest.importorskip("pydicom")


@pytest.mark.parametrize(
    ("text", "name"),
    [
        ("slice_000.png", "slice_000.png"),
        ("ds/p1/slice_000.png", "slice_000.png"),
        (r"C:\Data\CT\slice_000.png", "slice_000.png"),
        (r"\\server\share\scan.dcm", "scan.dcm"),
        ("ds/", ""),
        ("", ""),
    ],
)
def test_base_name_is_the_last_component_with_either_separator(text, name):
    assert image_base_name(text) == name


def test_image_is_beside_the_annotation_file_by_default(tmp_path):
    annotation = tmp_path / "p1" / "s1" / "x.xml"
    assert image_path(annotation, r"C:\CT\x.png") == tmp_path / "p1" / "s1" / "x.png"


def test_images_folder_mirrors_the_input_tree(tmp_path):
    annotation = tmp_path / "annotations" / "p1" / "s1" / "x.xml"
    found = image_path(
        annotation, "x.png", input_folder=tmp_path / "annotations", images=tmp_path / "images"
    )
    assert found == tmp_path / "images" / "p1" / "s1" / "x.png"
    # A file named directly is its own input folder: its image lies right below the images folder.
    assert image_folder(annotation, images=tmp_path / "images") == tmp_path / "images"


def test_an_annotation_file_outside_its_input_folder_is_refused(tmp_path):
    with pytest.raises(ValueError, match="is not below its input folder"):
        image_folder(tmp_path / "a" / "x.xml", input_folder=tmp_path / "b", images=tmp_path)


@pytest.mark.parametrize("name", ["", "dir/", ".."])
def test_a_file_name_without_a_last_component_names_no_image(tmp_path, name):
    assert image_path(tmp_path / "x.xml", name) is None


@pytest.mark.parametrize("suffix", [".png", ".jpg", ".bmp", ".tif"])
def test_picture_sizes_come_from_the_header(tmp_path, suffix):
    path = tmp_path / f"image{suffix}"
    PIL_Image.new("L", (37, 21)).save(path)
    assert image_size(path) == (37, 21)
    assert image_size(os.fspath(path)) == (37, 21)


def write_dicom(
    path: Path, rows: int | None, columns: int | None, suffix_magic: bool = True
) -> None:
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    if rows is not None:
        dataset.Rows = rows
    if columns is not None:
        dataset.Columns = columns
    dataset.save_as(path, enforce_file_format=True)


@pytest.mark.parametrize("name", ["scan.dcm", "scan_without_suffix"])
def test_dicom_sizes_come_from_rows_and_columns(tmp_path, name):
    path = tmp_path / name
    write_dicom(path, rows=512, columns=384)
    assert image_size(path) == (384, 512)


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        (lambda p: None, "does not exist"),
        (lambda p: p.mkdir(), "is not a regular file"),
        (lambda p: os.mkfifo(p), "is not a regular file"),
        (lambda p: p.write_bytes(b"not an image at all"), "is not an image of a known format"),
        (lambda p: write_dicom(p.with_suffix(".dcm"), None, 64), "has no Rows or Columns"),
    ],
)
def test_unreadable_images_raise_with_the_path(tmp_path, make, reason):
    path = tmp_path / "image.png"
    make(path)
    if not path.exists() and path.with_suffix(".dcm").exists():
        path = path.with_suffix(".dcm")
    with pytest.raises(ImageReadError, match=reason) as raised:
        image_size(path)
    assert raised.value.path == str(path)
