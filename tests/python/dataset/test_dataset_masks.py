"""Label masks, checked against the pixel-centre rule computed apart and against pycocotools."""

import hashlib
import json
from pathlib import Path

import numpy as np
import pytest
from dataset_support import write_grey_dicom, write_slice
from PIL import Image
from quorin_dataset import build_coco

mpath = pytest.importorskip("matplotlib.path")

# Overlapping shapes, one of them crossing itself (a bow tie, whose two lobes
# are inside by the even-odd rule), one reaching outside the image.
OVERLAPPING = (
    '<Rectangle Index="1" Label="organ"><Point>3,3</Point><Point>41,3</Point>'
    "<Point>41,30</Point></Rectangle>"
    '<Circle Index="2" Label="lesion"><Center>30.3,20.1</Center><Point>42.2,20.1</Point></Circle>'
    '<Polygon Index="3" Label="vessel"><Point>10.2,35.1</Point><Point>60.7,44.3</Point>'
    "<Point>60.1,35.2</Point><Point>10.6,44.9</Point></Polygon>"
    '<Polygon Index="4" Label="organ"><Point>50.3,-3.2</Point><Point>70.1,10.4</Point>'
    "<Point>52.9,20.7</Point></Polygon>"
)

# Shapes apart from each other, each large enough for a fair IoU.
APART = (
    '<Rectangle Index="1" Label="organ"><Point>2,2</Point><Point>30,2</Point>'
    "<Point>30,22</Point></Rectangle>"
    '<Circle Index="2" Label="lesion"><Center>60.4,20.2</Center><Point>75.1,20.2</Point></Circle>'
    '<Polygon Index="3" Label="vessel"><Point>5.3,40.1</Point><Point>40.6,44.7</Point>'
    "<Point>33.2,70.4</Point><Point>12.1,66.3</Point></Polygon>"
)


def _build(root: Path, out: Path, **options):
    out.mkdir(exist_ok=True)
    report = build_coco(
        root,
        out / "coco.json",
        formats=["coco", "masks"],
        instance_masks=True,
        progress=False,
        **options,
    )
    return report, json.loads((out / "coco.json").read_text())


def _expected_masks(coco, image) -> tuple[np.ndarray, np.ndarray]:
    """The masks by matplotlib's even-odd test of each pixel centre, later shapes on top."""
    height, width = image["height"], image["width"]
    ys, xs = np.mgrid[0:height, 0:width]
    centres = np.column_stack([xs.ravel() + 0.5, ys.ravel() + 0.5])
    semantic = np.zeros(height * width, dtype=np.int64)
    instances = np.zeros(height * width, dtype=np.int64)
    shapes = [a for a in coco["annotations"] if a["image_id"] == image["id"]]
    for number, annotation in enumerate(shapes, start=1):
        outline = np.array(annotation["segmentation"][0]).reshape(-1, 2)
        inside = mpath.Path(outline, closed=False).contains_points(centres)
        semantic[inside] = annotation["category_id"]
        instances[inside] = number
    return semantic.reshape(height, width), instances.reshape(height, width)


def _mask(out: Path, tree: str, image) -> np.ndarray:
    return np.array(
        Image.open(out / tree / "train" / Path(image["file_name"]).with_suffix(".png").name)
    )


def test_masks_are_the_even_odd_rule_at_each_pixel_centre(tmp_path):
    write_slice(tmp_path / "in" / "a.xml", body=OVERLAPPING, width=64, height=48)
    write_slice(tmp_path / "in" / "b.xml", body=APART, width=80, height=72)
    write_slice(tmp_path / "in" / "empty.xml", body="", width=9, height=5)
    out = tmp_path / "out"
    report, coco = _build(tmp_path / "in", out)
    assert any("crosses itself" in message for _, message in report.warnings)
    for image in coco["images"]:
        semantic, instances = _expected_masks(coco, image)
        written = _mask(out, "masks", image)
        assert written.dtype == np.uint8
        np.testing.assert_array_equal(written, semantic)
        written_instances = _mask(out, "instances", image)
        assert written_instances.dtype == np.uint16
        np.testing.assert_array_equal(written_instances, instances)
    assert str(out / "masks") in report.written and str(out / "instances") in report.written


# pycocotools' own use of numpy 2 warns on every decode.
@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
def test_each_shape_is_within_iou_098_of_pycocotools(tmp_path):
    coco_api = pytest.importorskip("pycocotools.coco")
    write_slice(tmp_path / "in" / "b.xml", body=APART, width=80, height=72)
    out = tmp_path / "out"
    _, coco = _build(tmp_path / "in", out)
    ground_truth = coco_api.COCO(str(out / "coco.json"))
    image = coco["images"][0]
    instances = _mask(out, "instances", image)
    for number, annotation in enumerate(coco["annotations"], start=1):
        theirs = ground_truth.annToMask(annotation).astype(bool)
        ours = instances == number
        assert (ours & theirs).sum() / (ours | theirs).sum() >= 0.98


def test_ids_above_255_take_a_16_bit_mask(tmp_path):
    write_slice(tmp_path / "in" / "b.xml", body=APART, width=80, height=72)
    categories = [f"c{n}" for n in range(300)] + ["organ", "lesion", "vessel"]
    out = tmp_path / "out"
    _, coco = _build(tmp_path / "in", out, categories=categories)
    mask = _mask(out, "masks", coco["images"][0])
    assert mask.dtype == np.uint16
    np.testing.assert_array_equal(np.unique(mask), [0, 301, 302, 303])


def test_an_image_too_large_for_a_mask_is_bad_input(tmp_path):
    write_slice(tmp_path / "in" / "a.xml", width=100_000, height=100_000, image_size=(0, 0))
    write_slice(tmp_path / "in" / "b.xml")
    out = tmp_path / "out"
    report, coco = _build(tmp_path / "in", out, skip_bad=True)
    assert [Path(path).name for path, _ in report.skipped] == ["a.xml"]
    assert "cannot have a label mask" in report.skipped[0][1]
    assert len(coco["images"]) == 1


def _tree_digest(folder: Path) -> dict[str, str]:
    return {
        str(path.relative_to(folder)): hashlib.sha256(
            str(path.readlink()).encode() if path.is_symlink() else path.read_bytes()
        ).hexdigest()
        for path in sorted(folder.rglob("*"))
        if path.is_file() or path.is_symlink()
    }


# Pinned categories: the workers make every semantic mask; otherwise some
# are made at their file's turn.
@pytest.mark.parametrize("categories", [None, ["organ", "lesion", "vessel", "nodule"]])
def test_every_format_is_the_same_for_1_and_8_workers(tmp_path, categories):
    for number in range(40):
        body = (OVERLAPPING, APART, "")[number % 3]
        write_slice(
            tmp_path / "in" / f"p{number % 4}" / f"s{number}.xml", body=body, width=80, height=72
        )
    digests = []
    for workers in (1, 8):
        out = tmp_path / f"out{workers}"
        out.mkdir()
        build_coco(
            tmp_path / "in",
            out / "coco.json",
            formats="coco,yolo,masks",
            instance_masks=True,
            workers=workers,
            split="train=0.5,val=0.5",
            date_created="2026-01-01",
            image_root=tmp_path,
            categories=categories,
            nifti_masks=True,
            progress=False,
        )
        digest = _tree_digest(out)
        digest.pop("data.yaml")  # names its own folder
        digests.append(digest)
    assert digests[0] == digests[1]
    assert {name.split("/")[0] for name in digests[0]} >= {"images", "labels", "masks", "instances"}


def test_nibabel_loads_the_nifti_masks_as_the_png_masks(tmp_path):
    nibabel = pytest.importorskip("nibabel")
    write_slice(tmp_path / "in" / "a.xml", body=OVERLAPPING, width=64, height=48)
    categories = [f"c{n}" for n in range(300)] + ["organ", "lesion", "vessel"]
    write_slice(tmp_path / "in" / "b.xml", body=APART, width=80, height=72)
    for pinned in (None, categories):
        out = tmp_path / f"out{pinned is None}"
        _, coco = _build(tmp_path / "in", out, categories=pinned, nifti_masks=True)
        for image in coco["images"]:
            png = _mask(out, "masks", image)
            stem = Path(image["file_name"]).stem
            volume = nibabel.load(out / "masks" / "train" / f"{stem}.nii.gz")
            assert volume.shape == (image["width"], image["height"], 1)
            data = np.asarray(volume.dataobj)
            assert data.dtype == png.dtype
            np.testing.assert_array_equal(data[:, :, 0].T, png)
            np.testing.assert_array_equal(volume.affine, np.eye(4))


def _nifti_of(out: Path, image) -> Path:
    return out / "masks" / "train" / Path(image["file_name"]).with_suffix(".nii.gz").name


# Each way the images are read gives the entry its spacing, and the NIfTI
# mask takes that one: the column spacing along x, the row spacing along y.
@pytest.mark.parametrize(
    ("spacing", "reading", "zooms"),
    [
        ([0.7, 0.5], {"check_images": True}, (0.5, 0.7, 1.0)),
        ([0.7, 0.5], {"images_out": "converted"}, (0.5, 0.7, 1.0)),
        ([0.7, 0.5], {}, (1.0, 1.0, 1.0)),
        (None, {"check_images": True}, (1.0, 1.0, 1.0)),
    ],
)
def test_the_nifti_mask_holds_the_pixel_spacing_of_the_image_entry(
    tmp_path, spacing, reading, zooms
):
    nibabel = pytest.importorskip("nibabel")
    pytest.importorskip("pydicom")
    elements = {} if spacing is None else {"PixelSpacing": spacing}
    write_grey_dicom(tmp_path / "in" / "a.dcm", 64, 48, **elements)
    write_slice(tmp_path / "in" / "a.xml", file_name="a.dcm", body=OVERLAPPING, image_size=(0, 0))
    if "images_out" in reading:
        reading = {"images_out": tmp_path / reading["images_out"]}
    out = tmp_path / "out"
    _, coco = _build(tmp_path / "in", out, nifti_masks=True, **reading)
    image = coco["images"][0]
    assert image.get("pixel_spacing") == (spacing if reading else None)
    volume = nibabel.load(_nifti_of(out, image))
    np.testing.assert_allclose(volume.header.get_zooms(), zooms, rtol=1e-6)
    np.testing.assert_allclose(volume.affine, np.diag([*zooms, 1.0]), rtol=1e-6)
    assert volume.header["sform_code"] == 2
    np.testing.assert_array_equal(np.asarray(volume.dataobj)[:, :, 0].T, _mask(out, "masks", image))


@pytest.mark.parametrize("spacing", [["1e-39", "1e-39"], ["1e39", "1e-39"]])
def test_a_spacing_that_a_nifti_header_cannot_hold_makes_the_file_bad_input(tmp_path, spacing):
    pytest.importorskip("pydicom")
    write_grey_dicom(tmp_path / "in" / "a.dcm", 64, 48, PixelSpacing=spacing)
    write_slice(tmp_path / "in" / "a.xml", file_name="a.dcm", image_size=(0, 0))
    write_slice(tmp_path / "in" / "b.xml")
    out = tmp_path / "out"
    report, coco = _build(tmp_path / "in", out, nifti_masks=True, check_images=True, skip_bad=True)
    assert [Path(path).name for path, _ in report.skipped] == ["a.xml"]
    assert "pixel spacing" in report.skipped[0][1]
    assert [Path(image["file_name"]).name for image in coco["images"]] == ["b.png"]
    # Without NIfTI masks the same spacing is no reason.
    report, _ = _build(tmp_path / "in", tmp_path / "png", check_images=True)
    assert report.skipped == []


def test_monai_loads_the_nifti_mask_with_its_spacing(tmp_path):
    monai = pytest.importorskip("monai.transforms")
    pytest.importorskip("nibabel")
    pytest.importorskip("pydicom")
    write_grey_dicom(tmp_path / "in" / "a.dcm", 64, 48, PixelSpacing=[0.7, 0.5])
    write_slice(tmp_path / "in" / "a.xml", file_name="a.dcm", body=OVERLAPPING, image_size=(0, 0))
    out = tmp_path / "out"
    _, coco = _build(tmp_path / "in", out, nifti_masks=True, check_images=True)
    image = coco["images"][0]
    loaded = monai.LoadImage(image_only=True, reader="NibabelReader")(str(_nifti_of(out, image)))
    np.testing.assert_array_equal(np.asarray(loaded)[:, :, 0].T, _mask(out, "masks", image))
    np.testing.assert_allclose(np.asarray(loaded.pixdim)[:2], [0.5, 0.7], rtol=1e-6)


def test_shapes_past_the_drawing_budget_are_left_out_of_the_masks_and_counted(tmp_path):
    # 64 x 64 pixels: a budget of 16 million steps and 16 a pixel; each of these
    # shapes spans the image, 64 x 64 pixels of box and 128 crossings.
    square = '<Rectangle Index="{}" Label="organ"><Point>0,0</Point><Point>64,0</Point><Point>64,64</Point></Rectangle>'
    shapes = 4000
    write_slice(
        tmp_path / "in" / "a.xml",
        body="".join(square.format(number) for number in range(shapes)),
        width=64,
        height=64,
    )
    out = tmp_path / "out"
    report, coco = _build(tmp_path / "in", out)
    drawn = (16_000_000 + 16 * 64 * 64) // (64 * 64 + 128)
    assert report.not_written == {"masks": shapes - drawn}
    assert len(coco["annotations"]) == shapes
    instances = _mask(out, "instances", coco["images"][0])
    assert instances.max() == drawn
