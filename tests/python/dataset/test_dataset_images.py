"""Where a data set's images are: file_name, annotation_file and the image checks."""

import json
import os
import sys

import pytest
from dataset_support import write_slice
from quorin_dataset import DatasetError, build_coco
from quorin_dataset.images import MissingImageLibraryError

PIL_Image = pytest.importorskip("PIL.Image")


def images_of(path):
    return json.loads(path.read_text(encoding="utf-8"))["images"]


def opens_as_torchvision_would(root, image):
    with PIL_Image.open(os.path.join(root, image["file_name"])) as picture:
        return picture.size == (image["width"], image["height"])


@pytest.mark.parametrize(
    "image_root, names",
    [
        (
            None,
            [
                "../scans/p1/s1/slice_0.png",
                "../scans/p1/s1/slice_1.png",
                "../scans/p2/s1/slice_0.png",
            ],
        ),
        ("scans", ["p1/s1/slice_0.png", "p1/s1/slice_1.png", "p2/s1/slice_0.png"]),
    ],
)
def test_file_names_are_unique_and_open_from_the_image_root(tmp_path, image_root, names):
    scans = tmp_path / "scans"
    for relative in ("p1/s1/slice_0.xml", "p1/s1/slice_1.xml", "p2/s1/slice_0.xml"):
        # Every file names its image as the machine it was drawn on saw it.
        write_slice(
            scans / relative, file_name=r"C:\Data\CT\slice_0.png" if "p2" in relative else None
        )
    output = tmp_path / "data" / "coco.json"
    output.parent.mkdir()
    root = tmp_path / image_root if image_root else output.parent
    report = build_coco(scans, output, image_root=image_root and root, progress=False)
    images = images_of(output)
    assert [image["file_name"] for image in images] == names
    assert [image["annotation_file"] for image in images] == [
        name.replace(".png", ".xml") for name in names
    ]
    assert all(opens_as_torchvision_would(root, image) for image in images)
    assert report.image_root == str(root)


def test_a_parallel_image_tree_mirrors_the_annotation_tree(tmp_path):
    annotations = tmp_path / "annotations"
    write_slice(
        annotations / "p1" / "s1" / "x.xml", image=tmp_path / "images" / "p1" / "s1" / "x.png"
    )
    # A file named directly is its own input folder: its image lies right below the images folder.
    write_slice(tmp_path / "single" / "y.xml", image=tmp_path / "images" / "y.png")
    output = tmp_path / "coco.json"
    build_coco(
        [annotations, tmp_path / "single" / "y.xml"],
        output,
        images=tmp_path / "images",
        check_images=True,
        progress=False,
    )
    assert [(image["file_name"], image["annotation_file"]) for image in images_of(output)] == [
        ("images/p1/s1/x.png", "annotations/p1/s1/x.xml"),
        ("images/y.png", "single/y.xml"),
    ]


def test_each_file_is_placed_by_its_own_folder_and_input_folder(tmp_path):
    annotations, single = tmp_path / "annotations", tmp_path / "single"
    # In path order the files of annotations/ come before and after those of annotations/a/.
    for xml in ("a.xml", "a/x.xml", "b.xml"):
        write_slice(annotations / xml, image_size=(0, 0))
    for xml in ("y.xml", "w.xml"):
        write_slice(single / xml, image_size=(0, 0))
    output = tmp_path / "coco.json"
    build_coco(
        [annotations, annotations / "a", single / "y.xml", single / "w.xml"],
        output,
        images=tmp_path / "images",
        progress=False,
    )
    assert [(image["file_name"], image["annotation_file"]) for image in images_of(output)] == [
        ("images/a.png", "annotations/a.xml"),
        ("images/a/x.png", "annotations/a/x.xml"),
        ("images/b.png", "annotations/b.xml"),
        ("images/x.png", "annotations/a/x.xml"),
        ("images/y.png", "single/y.xml"),
        ("images/w.png", "single/w.xml"),
    ]


@pytest.mark.parametrize(
    "spelled, image_root, placed",
    [
        ("scans/a.xml", "scans", "a"),
        ("scans/./p//b.xml", "scans", "p/b"),
        ("scans/a.xml", "scans/p", "../a"),
        ("scans/p/../a.xml", "scans/p", "../a"),
        # Two leading separators are kept by the path functions, one is the root.
        ("//{tmp}/scans/p/b.xml", "/", "{tmp}/scans/p/b"),
    ],
)
def test_paths_relative_to_the_image_root_however_the_input_is_spelled(
    tmp_path, spelled, image_root, placed
):
    for xml in ("scans/a.xml", "scans/p/b.xml"):
        write_slice(tmp_path / xml, image_size=(0, 0))
    below_root = str(tmp_path).lstrip("/")
    source = spelled.format(tmp=below_root)
    source = source if source.startswith("/") else os.path.join(tmp_path, source)
    output = tmp_path / "coco.json"
    build_coco(source, output, image_root=tmp_path / image_root, progress=False)
    placed = placed.format(tmp=below_root)
    assert [(image["file_name"], image["annotation_file"]) for image in images_of(output)] == [
        (placed + ".png", placed + ".xml")
    ]


def test_two_files_with_one_image_are_bad_input_naming_both(tmp_path):
    first = write_slice(tmp_path / "a.xml", file_name="x.png")
    second = write_slice(tmp_path / "b.xml", file_name=r"D:\other\x.png")
    third = write_slice(tmp_path / "c.xml")
    with pytest.raises(DatasetError) as raised:
        build_coco(tmp_path, tmp_path / "coco.json", progress=False)
    assert (raised.value.path, raised.value.reason) == (
        str(second),
        f'its image "x.png" is that of {first} already',
    )
    report = build_coco(tmp_path, tmp_path / "coco.json", skip_bad=True, progress=False)
    assert [path for path, _ in report.skipped] == [str(second)]
    assert [image["annotation_file"] for image in images_of(tmp_path / "coco.json")] == [
        first.name,
        third.name,
    ]


def test_a_file_name_that_names_no_image_is_bad_input(tmp_path):
    source = write_slice(tmp_path / "a.xml", file_name="scans/", image_size=(0, 0))
    with pytest.raises(DatasetError, match='FileName "scans/" names no image'):
        build_coco(source, tmp_path / "coco.json", progress=False)


def dicom(path, columns, rows):
    pydicom = pytest.importorskip("pydicom")
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset = pydicom.Dataset()
    dataset.file_meta = meta
    dataset.Rows, dataset.Columns = rows, columns
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = 16, 16, 15
    dataset.SamplesPerPixel, dataset.PixelRepresentation = 1, 0
    dataset.PhotometricInterpretation = "MONOCHROME2"
    dataset.PixelData = bytes(rows * columns * 2)
    dataset.save_as(path, enforce_file_format=True)


@pytest.mark.parametrize(
    "suffix, make_image, reason",
    [
        (".png", lambda path: None, "the image {image}: does not exist"),
        (
            ".png",
            lambda path: PIL_Image.new("L", (48, 64)).save(path),
            "the image {image} is 48x64 pixels, not 64x48 as the annotation file says",
        ),
        (
            ".png",
            lambda path: path.write_bytes(b"not a picture"),
            "the image {image}: is not an image of a known format",
        ),
        (".dcm", lambda path: dicom(path, 64, 48), None),
        (
            ".dcm",
            lambda path: dicom(path, 64, 40),
            "the image {image} is 64x40 pixels, not 64x48 as the annotation file says",
        ),
    ],
    ids=["missing", "wrong-size", "not-an-image", "dicom", "dicom-wrong-size"],
)
def test_checked_images_must_exist_and_have_the_annotation_size(
    tmp_path, suffix, make_image, reason
):
    image = tmp_path / f"a{suffix}"
    source = write_slice(tmp_path / "a.xml", image=image, image_size=(0, 0))
    make_image(image)
    good = write_slice(tmp_path / "b.xml")
    output = tmp_path / "coco.json"
    report = build_coco(
        tmp_path, output, check_images=True, skip_bad=True, workers=2, progress=False
    )
    expected = [] if reason is None else [(str(source), reason.format(image=image))]
    assert report.skipped == expected
    assert [image["annotation_file"] for image in images_of(output)] == (
        [source.name, good.name] if reason is None else [good.name]
    )


def test_a_failed_image_check_stops_the_build_and_writes_nothing(tmp_path):
    write_slice(tmp_path / "a.xml", image_size=(0, 0))
    with pytest.raises(DatasetError, match="does not exist"):
        build_coco(tmp_path, tmp_path / "coco.json", check_images=True, progress=False)
    assert not (tmp_path / "coco.json").exists()


def test_missing_image_libraries_are_named_with_the_install_line(tmp_path, monkeypatch):
    write_slice(tmp_path / "a.xml")
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(
        MissingImageLibraryError, match=r"needs Pillow \(pip install quorin\[images\]\)"
    ):
        build_coco(tmp_path, tmp_path / "coco.json", check_images=True, progress=False)
    assert not (tmp_path / "coco.json").exists()
