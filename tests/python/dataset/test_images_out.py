"""Images that training code opens: the converted image tree of --images-out."""

import json
import math
import os
import shutil

import pytest
from dataset_support import write_slice
from quorin_dataset import build_coco
from quorin_dataset.cli import main
from quorin_dataset.conversion import ImageConversionError

np = pytest.importorskip("numpy")
pydicom = pytest.importorskip("pydicom")
PIL_Image = pytest.importorskip("PIL.Image")

from pydicom.dataset import Dataset, FileMetaDataset  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian, HTJ2KLossless, generate_uid  # noqa: E402

ROWS, COLUMNS = 48, 64
SPACING = (0.5, 0.75)


# What each file says of its patient, which no output may hold.
IDENTIFYING = {
    "PatientName": "Doe^Jane",
    "PatientID": "PID-4711",
    "PatientBirthDate": "19500101",
    "PatientAddress": "Elm Street 12",
    "OtherPatientIDs": "OPID-0815",
    "InstitutionName": "Saint Quill Hospital",
    "InstitutionAddress": "Quill Road 3",
    "ReferringPhysicianName": "Roe^Rick",
    "PerformingPhysicianName": "Poe^Pat",
    "OperatorsName": "Moe^Max",
    "AccessionNumber": "ACC-998877",
    "StudyID": "STUDY-31337",
    "StationName": "CT-QUILL-7",
}


def _dicom(path, values, photometric="MONOCHROME2", **elements):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = elements.pop("syntax", ExplicitVRLittleEndian)
    dataset = Dataset()
    dataset.file_meta = meta
    for keyword, value in IDENTIFYING.items():
        setattr(dataset, keyword, value)
    frames = values.shape[0] if values.ndim == (4 if photometric == "RGB" else 3) else 1
    dataset.Rows, dataset.Columns = (
        values.shape[-3:-1] if photometric == "RGB" else values.shape[-2:]
    )
    if frames > 1:
        dataset.NumberOfFrames = frames
    dataset.SamplesPerPixel = 3 if photometric == "RGB" else 1
    if photometric == "RGB":
        dataset.PlanarConfiguration = 0
    bits = values.dtype.itemsize * 8
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit = bits, bits, bits - 1
    dataset.PixelRepresentation = int(values.dtype.kind == "i")
    dataset.PhotometricInterpretation = photometric
    for keyword, value in elements.items():
        setattr(dataset, keyword, value)
    if "PixelData" not in elements:
        dataset.PixelData = values.tobytes()
    path.parent.mkdir(parents=True, exist_ok=True)
    dataset.save_as(path, enforce_file_format=True)
    return path


def _odd_dicom(path, values, **elements):
    """A DICOM file with values that pydicom warns of when it writes them;
    a (VR, text) pair writes the text under another VR."""
    import warnings

    raw = {key: value for key, value in elements.items() if isinstance(value, tuple)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _dicom(path, values, **{key: v for key, v in elements.items() if key not in raw})
        dataset = pydicom.dcmread(path)
        for keyword, (vr, text) in raw.items():
            dataset.add_new(pydicom.datadict.tag_for_keyword(keyword), vr, text)
        dataset.save_as(path)
    return path


def _with_modality_lut(path):
    """The file rescaled by a table that triples each value."""
    dataset = pydicom.dcmread(path)
    table = Dataset()
    table.LUTDescriptor = [4096, 0, 16]
    table.ModalityLUTType = "HU"
    table.LUTData = np.arange(0, 3 * 4096, 3, dtype=np.uint16).tobytes()
    dataset.ModalityLUTSequence = [table]
    dataset.save_as(path)
    return path


def _ramp(dtype, low, high, frames=1):
    values = np.linspace(low, high, ROWS * COLUMNS * frames).reshape(frames, ROWS, COLUMNS)
    values = values.astype(dtype)
    return values[0] if frames == 1 else values


def ct(path):
    # Signed stored values with a negative intercept: Hounsfield units.
    return _dicom(
        path,
        _ramp(np.int16, -1000, 3000),
        RescaleSlope=1,
        RescaleIntercept=-1024,
        WindowCenter=[40, 400],
        WindowWidth=[400, 1500],
        PixelSpacing=list(SPACING),
    )


def monochrome1(path):
    return _dicom(
        path,
        _ramp(np.uint16, 0, 4095),
        "MONOCHROME1",
        WindowCenter=2048,
        WindowWidth=4096,
        ImagerPixelSpacing=[0.2, 0.2],
    )


def rgb(path):
    values = np.zeros((ROWS, COLUMNS, 3), np.uint8)
    values[..., 0] = 200
    values[:, : COLUMNS // 2, 2] = 90
    return _dicom(path, values, "RGB")


def no_window(path):
    return _dicom(path, _ramp(np.uint16, 100, 900), RescaleSlope=2, RescaleIntercept=-5)


def multi_frame(path):
    return _dicom(path, _ramp(np.uint8, 0, 255, frames=3), WindowCenter=128, WindowWidth=256)


SOURCES = {"ct": ct, "monochrome1": monochrome1, "rgb": rgb, "no_window": no_window}


def layout(root):
    """An annotation file per DICOM kind, one with a PNG and one with a JPEG, in two folders."""
    for number, (name, make) in enumerate(SOURCES.items()):
        folder = root / f"p{number % 2}"
        make(folder / f"{name}.dcm")
        write_slice(folder / f"{name}.xml", file_name=f"C:\\scans\\{name}.dcm", image_size=(0, 0))
    write_slice(root / "p0" / "picture.xml")
    write_slice(root / "p1" / "photo.xml", image=root / "p1" / "photo.jpg", image_size=(0, 0))
    PIL_Image.new("RGB", (COLUMNS, ROWS), (10, 120, 30)).save(root / "p1" / "photo.jpg")
    return root


def built(tmp_path, **options):
    scans = layout(tmp_path / "scans")
    output = tmp_path / "data" / "coco.json"
    output.parent.mkdir(exist_ok=True)
    options.setdefault("images_out", output.parent / "images")
    build_coco(scans, output, progress=False, date_created="2027-01-01", **options)
    dataset = json.loads(output.read_text(encoding="utf-8"))
    return (
        output.parent,
        dataset,
        {image["source_file"].rsplit("/", 1)[-1]: image for image in dataset["images"]},
    )


def test_every_image_opens_as_the_training_loaders_open_them(tmp_path):
    # supervision refuses an image whose real path is outside its images
    # folder, as a symbolic link's is: it gets hard links.
    root, dataset, _ = built(tmp_path, link="hardlink")
    names = sorted(image["file_name"] for image in dataset["images"])
    assert names == [
        "images/p0/ct.png",
        "images/p0/picture.png",
        "images/p0/rgb.png",
        "images/p1/monochrome1.png",
        "images/p1/no_window.png",
        "images/p1/photo.jpg",
    ]
    # torchvision's CocoDetection opens each image so (torch is too heavy to install here).
    for image in dataset["images"]:
        with PIL_Image.open(os.path.join(root, image["file_name"])) as picture:
            assert picture.convert("RGB").size == (image["width"], image["height"])
    supervision = pytest.importorskip("supervision")
    loaded = supervision.DetectionDataset.from_coco(
        str(root), str(root / "coco.json"), mask_rasterizer="pycocotools"
    )
    assert len(loaded) == len(dataset["images"])
    for _, image, detections in loaded:
        assert image.shape[:2] == (ROWS, COLUMNS)
        assert len(detections) == 2


def test_png_and_jpeg_sources_are_placed_unchanged_by_the_link_option(tmp_path):
    for link in ("symlink", "hardlink", "copy"):
        root, _, images = built(tmp_path / link, link=link)
        for name in ("picture.png", "photo.jpg"):
            placed = root / images[name]["file_name"]
            source = root / images[name]["source_file"]
            assert placed.read_bytes() == source.read_bytes()
            assert placed.is_symlink() == (link == "symlink")
            assert os.path.samefile(placed, source) == (link != "copy")


def test_raw16_gives_back_the_stored_values_and_the_rescaled_ones(tmp_path):
    root, _, images = built(tmp_path, dicom="raw16")
    for name in ("ct.dcm", "monochrome1.dcm", "no_window.dcm"):
        entry = images[name]
        source = pydicom.dcmread(root / entry["source_file"])
        with PIL_Image.open(root / entry["file_name"]) as picture:
            grey = np.asarray(picture).astype(np.int64)
        stored = grey - entry["raw16_offset"]
        assert np.array_equal(stored, source.pixel_array)
        rescaled = stored * entry["rescale_slope"] + entry["rescale_intercept"]
        assert np.array_equal(
            rescaled, pydicom.pixels.apply_modality_lut(source.pixel_array, source)
        )
    assert images["ct.dcm"]["raw16_offset"] == 32768
    assert images["ct.dcm"]["rescale_intercept"] == -1024


@pytest.mark.parametrize("given", [{"RescaleSlope": 2}, {"RescaleIntercept": -1024}])
def test_a_slope_or_intercept_alone_rescales_nothing_and_is_not_recorded(tmp_path, given):
    values = _ramp(np.uint16, 100, 900)
    _dicom(tmp_path / "a.dcm", values, **given)
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    for mode in ("windowed", "raw16"):
        output = tmp_path / f"{mode}.json"
        build_coco(tmp_path, output, images_out=tmp_path / mode, dicom=mode, progress=False)
        (entry,) = json.loads(output.read_text(encoding="utf-8"))["images"]
        source = pydicom.dcmread(tmp_path / "a.dcm")
        rescaled = pydicom.pixels.apply_modality_lut(source.pixel_array, source)
        assert np.array_equal(rescaled, values)
        if mode == "windowed":
            assert "rescale_slope" not in entry and "rescale_intercept" not in entry
            assert (entry["window_center"], entry["window_width"]) == (500.5, 801)
        else:
            assert (entry["rescale_slope"], entry["rescale_intercept"]) == (1.0, 0.0)


def windowing_formula(values, center, width):
    """The linear window of DICOM, 0 to 255."""
    return np.clip(((values - (center - 0.5)) / (width - 1) + 0.5) * 255, 0, 255)


@pytest.mark.parametrize(
    "name, window, given",
    [
        ("ct.dcm", (40, 400), None),
        ("monochrome1.dcm", (2048, 4096), None),
        # No window in the file: the full range of the rescaled values.
        ("no_window.dcm", (2 * (100 + 900) / 2 - 5 + 0.5, 2 * 800 + 1), None),
        ("ct.dcm", (-600, 1500), "-600,1500"),
    ],
)
def test_windowed_images_follow_the_windowing_formula(tmp_path, name, window, given):
    root, _, images = built(tmp_path, window=given)
    entry = images[name]
    assert (entry["window_center"], entry["window_width"]) == pytest.approx(window)
    source = pydicom.dcmread(root / entry["source_file"])
    expected = windowing_formula(
        pydicom.pixels.apply_modality_lut(source.pixel_array, source), *window
    )
    if source.PhotometricInterpretation == "MONOCHROME1":
        expected = 255 - expected
    with PIL_Image.open(root / entry["file_name"]) as picture:
        assert picture.mode == "L"
        assert np.abs(np.asarray(picture) - expected).max() <= 1


def linear_window(values, center, width):
    """The piecewise linear window of DICOM, written out case by case, 0 to 255."""
    values = np.asarray(values, dtype=np.float64)
    if width == 1:
        return np.where(values <= center - 0.5, 0.0, 255.0)
    below = values <= center - 0.5 - (width - 1) / 2
    above = values > center - 0.5 + (width - 1) / 2
    inside = ((values - (center - 0.5)) / (width - 1) + 0.5) * 255
    return np.where(below, 0.0, np.where(above, 255.0, inside))


@pytest.mark.parametrize(
    "values, elements, given",
    [
        (np.array([[7]], np.uint16), {}, None),
        (np.arange(9, dtype=np.uint16).reshape(1, 9), {}, None),
        (np.arange(9, dtype=np.uint16).reshape(9, 1), {}, "4,1"),
        (np.array([[-32768, 32767], [-1, 0]], np.int16), {}, None),
        (np.array([[-32768, 32767], [-1, 0]], np.int16), {}, "-1000,3"),
        (_ramp(np.uint32, 0, 3_000_000_000), {}, None),
        (
            _ramp(np.int32, -2_000_000_000, 2_000_000_000),
            {"RescaleSlope": 0.5, "RescaleIntercept": 7},
            None,
        ),
        (_ramp(np.uint16, 0, 4095), {"WindowCenter": [300, 2000], "WindowWidth": [1, 400]}, None),
        (_ramp(np.int16, -2000, 2000), {"RescaleSlope": 2.5, "RescaleIntercept": -1024}, None),
        (_ramp(np.uint8, 0, 255), {"WindowCenter": 0, "WindowWidth": 0}, None),
    ],
    ids=[
        "1x1",
        "1xN",
        "Nx1-width-1",
        "signed-extremes",
        "signed-narrow",
        "32-bit",
        "32-bit-signed-rescaled",
        "first-of-two-windows",
        "rescaled",
        "zero-width-ignored",
    ],
)
def test_windowed_grey_is_the_linear_window_of_the_rescaled_values(
    tmp_path, values, elements, given
):
    _dicom(tmp_path / "a.dcm", values, **elements)
    rows, columns = values.shape
    write_slice(
        tmp_path / "a.xml",
        file_name="a.dcm",
        width=columns,
        height=rows,
        body="",
        image_size=(0, 0),
    )
    output = tmp_path / "coco.json"
    build_coco(tmp_path, output, images_out=tmp_path / "out", window=given, progress=False)
    (entry,) = json.loads(output.read_text(encoding="utf-8"))["images"]
    rescaled = values.astype(np.float64) * elements.get("RescaleSlope", 1) + elements.get(
        "RescaleIntercept", 0
    )
    if given:
        window = tuple(map(float, given.split(",")))
    elif elements.get("WindowWidth"):
        window = (elements["WindowCenter"][0], elements["WindowWidth"][0])
    else:
        window = ((rescaled.min() + rescaled.max()) / 2 + 0.5, rescaled.max() - rescaled.min() + 1)
    assert (entry["window_center"], entry["window_width"]) == pytest.approx(window)
    with PIL_Image.open(tmp_path / entry["file_name"]) as picture:
        grey = np.asarray(picture).astype(np.float64)
    assert np.abs(grey - linear_window(rescaled, *window)).max() <= 1


def test_colour_dicom_becomes_rgb(tmp_path):
    root, _, images = built(tmp_path)
    with PIL_Image.open(root / images["rgb.dcm"]["file_name"]) as picture:
        assert picture.mode == "RGB"
        assert picture.getpixel((0, 0)) == (200, 0, 90)
        assert picture.getpixel((COLUMNS - 1, 0)) == (200, 0, 0)


def test_ybr_dicom_becomes_rgb(tmp_path):
    colours = np.zeros((ROWS, COLUMNS, 3), np.uint8)
    colours[..., 0], colours[..., 1], colours[: ROWS // 2, :, 2] = 30, 160, 220
    ybr = pydicom.pixels.convert_color_space(colours, "RGB", "YBR_FULL")
    _dicom(tmp_path / "a.dcm", ybr, "RGB", PhotometricInterpretation="YBR_FULL")
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    build_coco(tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", progress=False)
    with PIL_Image.open(tmp_path / "out" / "a.png") as picture:
        assert picture.mode == "RGB"
        assert np.abs(np.asarray(picture).astype(int) - colours).max() <= 2


@pytest.mark.parametrize(
    "values, mode",
    [
        (np.arange(ROWS * COLUMNS, dtype=np.uint16).reshape(ROWS, COLUMNS) * 19, "I;16"),
        (np.full((ROWS, COLUMNS), 70_000, np.int32), None),
    ],
    ids=["16-bit", "beyond-16-bit"],
)
def test_other_formats_become_png_with_their_values(tmp_path, values, mode):
    PIL_Image.fromarray(values).save(tmp_path / "a.tif")
    write_slice(tmp_path / "a.xml", file_name="a.tif", image_size=(0, 0))
    output = tmp_path / "coco.json"
    if mode is None:
        with pytest.raises(ValueError, match="16-bit PNG cannot keep exactly"):
            build_coco(tmp_path, output, images_out=tmp_path / "out", progress=False)
        assert not output.exists()
        return
    build_coco(tmp_path, output, images_out=tmp_path / "out", progress=False)
    with PIL_Image.open(tmp_path / "out" / "a.png") as picture:
        assert picture.mode == mode
        assert np.array_equal(np.asarray(picture), values)


def test_spacing_gives_areas_in_square_millimetres(tmp_path):
    root, dataset, images = built(tmp_path)
    assert images["ct.dcm"]["pixel_spacing"] == list(SPACING)
    assert images["monochrome1.dcm"]["pixel_spacing"] == [0.2, 0.2]
    spacing = {image["id"]: image.get("pixel_spacing") for image in dataset["images"]}
    for annotation in dataset["annotations"]:
        known = spacing[annotation["image_id"]]
        if known is None:
            assert "area_mm2" not in annotation
        else:
            assert annotation["area_mm2"] == pytest.approx(annotation["area"] * known[0] * known[1])
    assert sum("area_mm2" in annotation for annotation in dataset["annotations"]) == 4


def test_another_format_is_held_to_the_pixel_limit_before_it_is_decoded(tmp_path, monkeypatch):
    from quorin_dataset.images import MAX_IMAGE_PIXELS

    # Training scripts often lift Pillow's own limit; the conversion keeps its own.
    monkeypatch.setattr(PIL_Image, "MAX_IMAGE_PIXELS", None)
    width, height = 14_000, MAX_IMAGE_PIXELS // 14_000 + 1
    PIL_Image.new("1", (width, height), 1).save(tmp_path / "a.tif", compression="group4")
    assert (tmp_path / "a.tif").stat().st_size < 100_000
    source = write_slice(
        tmp_path / "a.xml", file_name="a.tif", width=width, height=height, image_size=(0, 0)
    )
    report = build_coco(
        tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", skip_bad=True, progress=False
    )
    assert report.skipped == [
        (
            str(source),
            f"the image {tmp_path / 'a.tif'}: {width} x {height} pixels is more than the "
            f"{MAX_IMAGE_PIXELS:,} pixels that an image may have here",
        )
    ]
    assert not list((tmp_path / "out").iterdir())


@pytest.mark.parametrize("spacing", [["1e200", "1e200"], ["1e-200", "1e-200"], [0.5, "nan"]])
def test_a_spacing_whose_pixel_area_is_no_number_is_not_kept(tmp_path, spacing):
    _odd_dicom(tmp_path / "a.dcm", _ramp(np.uint16, 0, 9), PixelSpacing=spacing)
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    build_coco(tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", progress=False)
    text = (tmp_path / "coco.json").read_text(encoding="utf-8")
    dataset = json.loads(text, parse_constant=lambda name: pytest.fail(f"{name} in the JSON"))
    assert "pixel_spacing" not in dataset["images"][0]
    assert all("area_mm2" not in annotation for annotation in dataset["annotations"])


@pytest.mark.parametrize("dicom", ["windowed", "raw16"])
def test_nothing_that_identifies_a_person_is_copied(tmp_path, dicom):
    from quorin_dataset import preview

    root, _, _ = built(tmp_path, dicom=dicom, report=tmp_path / "data" / "report.html")
    # Unconverted, the report draws the DICOM images itself.
    build_coco(
        tmp_path / "scans",
        root / "checked.json",
        check_images=True,
        report=root / "checked.html",
        progress=False,
    )
    (root / "preview.svg").write_text(preview(tmp_path / "scans" / "p0" / "ct.xml"))
    outputs = [path for path in root.rglob("*") if path.is_file() and not path.is_symlink()]
    # The data sets, report pages and preview, and the four converted DICOM images.
    assert len(outputs) == 9
    pieces = {part for value in IDENTIFYING.values() for part in value.split("^")}
    for path in outputs:
        data = path.read_bytes()
        assert not [piece for piece in pieces if piece.encode() in data], path


def test_a_converted_build_is_the_same_for_any_number_of_workers(tmp_path):
    def contents(folder):
        return {
            path.relative_to(folder): path.read_bytes()
            for path in sorted(folder.rglob("*"))
            if path.is_file()
        }

    one, _, _ = built(tmp_path / "one", workers=1)
    eight, _, _ = built(tmp_path / "eight", workers=8)
    assert contents(one) == contents(eight)

    # With files left out among them: a frame too many, a missing image, a bad header.
    scans = layout(tmp_path / "mixed")
    multi_frame(scans / "p0" / "cine.dcm")
    for number in range(6):
        write_slice(
            scans / "p0" / f"cine{number}.xml", file_name=f"cine.dcm#{number}", image_size=(0, 0)
        )
    write_slice(scans / "p1" / "gone.xml", file_name="gone.png", image_size=(0, 0))
    _odd_dicom(
        scans / "p1" / "nan.dcm", _ramp(np.uint16, 0, 9), RescaleSlope="NaN", RescaleIntercept=0
    )
    write_slice(scans / "p1" / "nan.xml", file_name="nan.dcm", image_size=(0, 0))
    skipped = []
    for workers in (1, 8):
        output = tmp_path / f"mixed{workers}" / "coco.json"
        report = build_coco(
            scans,
            output,
            images_out=output.parent / "images",
            workers=workers,
            skip_bad=True,
            date_created="2027-01-01",
            progress=False,
        )
        skipped.append(report.skipped)
    assert len(skipped[0]) == 5 and skipped[0] == skipped[1]
    assert contents(tmp_path / "mixed1") == contents(tmp_path / "mixed8")


def test_a_multi_frame_dicom_needs_its_frame_named(tmp_path):
    cine = multi_frame(tmp_path / "cine.dcm")
    unnamed = write_slice(tmp_path / "a.xml", file_name="cine.dcm", image_size=(0, 0))
    named = write_slice(tmp_path / "b.xml", file_name="cine.dcm#2", image_size=(0, 0))
    beyond = write_slice(tmp_path / "c.xml", file_name="cine.dcm#4", image_size=(0, 0))
    output = tmp_path / "coco.json"
    report = build_coco(
        tmp_path, output, images_out=tmp_path / "out", skip_bad=True, progress=False
    )
    assert report.skipped == [
        (
            str(unnamed),
            f"the image {cine}: is a multi-frame DICOM (3 frames); name the frame in "
            "<FileName> as file.dcm#N (N from 1)",
        ),
        (str(beyond), f"the image {cine}#4: has 3 frames, not a frame 4"),
    ]
    (entry,) = json.loads(output.read_text(encoding="utf-8"))["images"]
    assert (entry["file_name"], entry["frame"]) == ("out/cine_frame2.png", 2)
    assert entry["annotation_file"] == named.name
    with PIL_Image.open(tmp_path / entry["file_name"]) as picture:
        second = pydicom.dcmread(cine).pixel_array[1]
        assert np.abs(np.asarray(picture) - windowing_formula(second, 128, 256)).max() <= 1


def test_checking_images_finds_a_frame_that_the_file_does_not_have(tmp_path):
    cine = multi_frame(tmp_path / "cine.dcm")
    single = ct(tmp_path / "single.dcm")
    names = ["cine.dcm#3", "cine.dcm#4", "cine.dcm#0", "single.dcm#1", "single.dcm#2"]
    files = [
        write_slice(tmp_path / f"f{number}.xml", file_name=name, image_size=(0, 0))
        for number, name in enumerate(names)
    ]
    report = build_coco(
        tmp_path, tmp_path / "coco.json", check_images=True, skip_bad=True, progress=False
    )
    assert report.skipped == [
        (str(files[1]), f"the image {cine}#4: has 3 frames, not a frame 4"),
        (str(files[2]), f"the image {cine}#0: has 3 frames, not a frame 0"),
        (str(files[4]), f"the image {single}#2: has 1 frame, not a frame 2"),
    ]


@pytest.mark.parametrize(
    "make, mode, reason",
    [
        (
            lambda path: _dicom(path, _ramp(np.uint8, 0, 255), "PALETTE COLOR"),
            "windowed",
            "has the photometric interpretation 'PALETTE COLOR', which is not converted",
        ),
        (
            lambda path: _dicom(path, _ramp(np.uint32, 0, 1 << 20)),
            "raw16",
            "stores 32 bits per pixel; raw16 keeps at most 16",
        ),
        (
            # The header alone decides: the pixel data is never decoded.
            lambda path: _dicom(path, _ramp(np.uint8, 0, 1), Rows=40_000, Columns=40_000),
            "windowed",
            "40000 x 40000 pixels is more than the 100,000,000 pixels that an image may have here",
        ),
        (
            lambda path: _dicom(path, _ramp(np.int16, -5, 5), BitsStored=0),
            "raw16",
            "stores 0 bits per pixel in 16, which cannot be",
        ),
        (
            lambda path: _dicom(path, _ramp(np.uint16, 0, 9), BitsStored=20),
            "windowed",
            "stores 20 bits per pixel in 16, which cannot be",
        ),
        *(
            (
                lambda path, keyword=keyword, value=value: _odd_dicom(
                    path, _ramp(np.uint16, 0, 900), **{keyword: value}
                ),
                mode,
                f"has a {keyword} that is not a finite number",
            )
            for keyword, value in (
                ("RescaleSlope", "NaN"),
                ("RescaleSlope", "inf"),
                ("RescaleSlope", ("LO", "abc")),
                ("RescaleIntercept", "-inf"),
            )
            for mode in ("windowed", "raw16")
        ),
        (
            lambda path: _dicom(path, _ramp(np.uint16, 0, 900), RescaleSlope=0),
            "windowed",
            "has a RescaleSlope of 0, which makes every value one",
        ),
        (
            # Rescaled beyond what a float holds, and no window to show them.
            lambda path: _dicom(
                path, _ramp(np.uint16, 0, 900), RescaleSlope="1e308", RescaleIntercept=0
            ),
            "windowed",
            "cannot be converted: its rescaled values are not all finite numbers",
        ),
        (
            lambda path: _with_modality_lut(_dicom(path, _ramp(np.uint16, 0, 4095))),
            "raw16",
            "is rescaled by a Modality LUT, which a raw16 entry cannot record; convert it windowed",
        ),
    ],
    ids=[
        "palette",
        "raw16-32-bit",
        "too-many-pixels",
        "no-bits-stored",
        "more-bits-stored-than-allocated",
        *(
            f"{keyword}-{name}-{mode}"
            for keyword, name in (
                ("slope", "nan"),
                ("slope", "inf"),
                ("slope", "text"),
                ("intercept", "inf"),
            )
            for mode in ("windowed", "raw16")
        ),
        "slope-0",
        "slope-overflows",
        "raw16-modality-lut",
    ],
)
def test_a_dicom_that_cannot_be_converted_is_bad_input(tmp_path, make, mode, reason):
    image = make(tmp_path / "a.dcm")
    source = write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    if "40000" in reason:
        source = write_slice(
            tmp_path / "a.xml", file_name="a.dcm", width=40_000, height=40_000, image_size=(0, 0)
        )
    report = build_coco(
        tmp_path,
        tmp_path / "coco.json",
        images_out=tmp_path / "out",
        dicom=mode,
        skip_bad=True,
        progress=False,
    )
    assert report.skipped == [(str(source), f"the image {image}: {reason}")]


def test_a_compressed_dicom_without_its_decoder_names_the_extra(tmp_path):
    if pydicom.pixels.get_decoder(HTJ2KLossless).is_available:
        pytest.skip("the HTJ2K decoder is installed")
    _dicom(
        tmp_path / "a.dcm",
        _ramp(np.uint16, 0, 100),
        syntax=HTJ2KLossless,
        PixelData=pydicom.encaps.encapsulate([b"\x00" * 16]),
    )
    source = write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    report = build_coco(
        tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", skip_bad=True, progress=False
    )
    assert report.skipped == [
        (
            str(source),
            f"the image {tmp_path / 'a.dcm'}: is compressed ({HTJ2KLossless}) and no "
            "installed decoder reads it: pip install pylibjpeg pylibjpeg-openjpeg",
        )
    ]


def test_a_compressed_dicom_converts_where_its_decoder_is_installed(tmp_path):
    pytest.importorskip("libjpeg", reason="pylibjpeg-libjpeg is not installed")
    import io

    grey = _ramp(np.uint8, 0, 255)
    buffer = io.BytesIO()
    PIL_Image.fromarray(grey).save(buffer, format="JPEG", quality=95)
    _dicom(
        tmp_path / "a.dcm",
        grey,
        syntax=pydicom.uid.JPEGBaseline8Bit,
        PixelData=pydicom.encaps.encapsulate([buffer.getvalue()]),
        WindowCenter=127.5,
        WindowWidth=256,
    )
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    build_coco(tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", progress=False)
    with PIL_Image.open(tmp_path / "out" / "a.png") as picture:
        # Decoders of JPEG may differ by a level or two.
        assert np.abs(np.asarray(picture).astype(int) - grey).max() <= 4


def test_a_failed_conversion_stops_the_build_and_leaves_no_part_of_an_image(tmp_path):
    ct(tmp_path / "a.dcm")
    truncated = pydicom.dcmread(tmp_path / "a.dcm")
    truncated.PixelData = truncated.PixelData[:100]
    truncated.save_as(tmp_path / "b.dcm")
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    write_slice(tmp_path / "b.xml", file_name="b.dcm", image_size=(0, 0))
    output = tmp_path / "coco.json"
    with pytest.raises(ValueError, match="b.dcm: cannot be converted"):
        build_coco(tmp_path, output, images_out=tmp_path / "out", skip_bad=True, progress=False)
    assert not output.exists()
    # Whole images stay; folders made for none are taken back.
    out = tmp_path / "out"
    assert not out.exists() or sorted(path.name for path in out.iterdir()) == ["a.png"]
    (tmp_path / "a.xml").unlink()
    shutil.rmtree(out, ignore_errors=True)
    with pytest.raises(ValueError, match="b.dcm: cannot be converted"):
        build_coco(tmp_path, output, images_out=out / "deep", progress=False)
    assert not out.exists()


def _tree(folder):
    """Every entry below ``folder``: a link's target, a file's bytes."""
    return {
        path.relative_to(folder): os.readlink(path) if path.is_symlink() else path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_symlink() or path.is_file()
    }


def _interrupt_at(count):
    def progress(done, total):
        if done >= count:
            raise KeyboardInterrupt

    return progress


@pytest.mark.parametrize(
    "failure",
    ["truncated pixel data", "interrupted"],
)
def test_a_failed_rebuild_leaves_the_previous_images_as_they_were(tmp_path, failure):
    scans = tmp_path / "scans"
    for number in range(12):
        ct(scans / f"s{number:02}.dcm")
        write_slice(scans / f"s{number:02}.xml", file_name=f"s{number:02}.dcm", image_size=(0, 0))
    write_slice(scans / "z.xml")
    output, images = tmp_path / "coco.json", tmp_path / "images"
    build_coco(scans, output, images_out=images, workers=4, progress=False)
    before, dataset = _tree(images), output.read_bytes()
    if failure == "truncated pixel data":
        broken = pydicom.dcmread(scans / "s11.dcm")
        broken.PixelData = broken.PixelData[:100]
        broken.save_as(scans / "s11.dcm")
        expected, progress = ImageConversionError, False
    else:
        expected, progress = KeyboardInterrupt, _interrupt_at(8)
    # Another conversion, so that every image would change.
    with pytest.raises(expected):
        build_coco(
            scans,
            output,
            images_out=images,
            dicom="raw16",
            link="copy",
            workers=4,
            progress=progress,
        )
    assert _tree(images) == before
    assert output.read_bytes() == dataset


def test_a_converted_image_whose_place_is_a_folder_makes_its_file_bad_input(tmp_path):
    ct(tmp_path / "a.dcm")
    ct(tmp_path / "b.dcm")
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    write_slice(tmp_path / "b.xml", file_name="b.dcm", image_size=(0, 0))
    (tmp_path / "out" / "b.png").mkdir(parents=True)
    report = build_coco(
        tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", skip_bad=True, progress=False
    )
    assert report.skipped == [
        (
            str(tmp_path / "b.xml"),
            f"the image {tmp_path / 'b.dcm'}: its converted image {tmp_path / 'out' / 'b.png'} "
            "is a folder",
        )
    ]
    assert (tmp_path / "out" / "a.png").is_file()


@pytest.mark.parametrize("link", ["symlink", "hardlink", "copy"])
def test_images_with_names_at_the_file_systems_limit_are_placed(tmp_path, link):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    scan, picture = "s" * (longest - 4), "p" * (longest - 4)
    ct(tmp_path / f"{scan}.dcm")
    write_slice(tmp_path / "a.xml", file_name=f"{scan}.dcm", image_size=(0, 0))
    write_slice(tmp_path / "b.xml", image=tmp_path / f"{picture}.png")
    out = tmp_path / "out"
    build_coco(tmp_path, tmp_path / "coco.json", images_out=out, link=link, progress=False)
    assert sorted(path.name for path in out.iterdir()) == [f"{picture}.png", f"{scan}.png"]


def test_two_sources_of_one_converted_name_make_the_second_bad_input(tmp_path):
    ct(tmp_path / "x.dcm")
    write_slice(tmp_path / "a.xml", file_name="x.dcm", image_size=(0, 0))
    write_slice(tmp_path / "b.xml", image=tmp_path / "x.png")
    report = build_coco(
        tmp_path, tmp_path / "coco.json", images_out=tmp_path / "out", skip_bad=True, progress=False
    )
    assert report.skipped == [
        (
            str(tmp_path / "b.xml"),
            f"its converted image {tmp_path / 'out' / 'x.png'} is that of {tmp_path / 'x.dcm'} already",
        )
    ]


def test_images_are_never_written_into_their_source_folder(tmp_path):
    ct(tmp_path / "x.dcm")
    write_slice(tmp_path / "a.xml", file_name="x.dcm", image_size=(0, 0))
    picture = write_slice(tmp_path / "b.xml", image=tmp_path / "x.png")
    before = (tmp_path / "x.png").read_bytes()
    report = build_coco(
        tmp_path, tmp_path / "coco.json", images_out=tmp_path, skip_bad=True, progress=False
    )
    reason = "its converted image would go into its own folder; the images folder must be another"
    assert report.skipped == [
        (str(tmp_path / "a.xml"), f"the image {tmp_path / 'x.dcm'}: {reason}"),
        (str(picture), f"the image {tmp_path / 'x.png'}: {reason}"),
    ]
    assert (tmp_path / "x.png").read_bytes() == before


@pytest.mark.parametrize("link", ["symlink", "copy"])
def test_images_are_never_written_into_the_source_folder_of_others(tmp_path, link):
    # in/p0/x.png would be the converted in/x.dcm with the images below in/p0.
    scans = tmp_path / "in"
    ct(scans / "x.dcm")
    write_slice(scans / "x.xml", file_name="x.dcm", image_size=(0, 0))
    write_slice(scans / "p0" / "x.xml")
    before = (scans / "p0" / "x.png").read_bytes()
    output = tmp_path / "coco.json"
    with pytest.raises(
        ValueError, match=f"the images of {scans} would be written into {scans / 'p0'}"
    ):
        build_coco(scans, output, images_out=scans / "p0", link=link, progress=False)
    assert (scans / "p0" / "x.png").read_bytes() == before
    assert sorted(path.name for path in (scans / "p0").iterdir()) == ["x.png", "x.xml"]
    assert not output.exists()


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--window", "40"], "a window is CENTER,WIDTH"),
        (["--window", "40,0"], "a window's width is at least 1"),
        (["--dicom", "float"], "invalid choice: 'float'"),
        (["--link", "move"], "invalid choice: 'move'"),
    ],
)
def test_bad_conversion_options_are_usage_errors(tmp_path, capsys, arguments, message):
    write_slice(tmp_path / "a.xml")
    with pytest.raises(SystemExit) as exited:
        main(
            [
                str(tmp_path),
                "-o",
                str(tmp_path / "c.json"),
                "--images-out",
                str(tmp_path / "o"),
                *arguments,
            ]
        )
    assert exited.value.code == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "o").exists()


def test_an_images_folder_that_is_a_file_is_refused_before_anything_is_written(tmp_path, capsys):
    write_slice(tmp_path / "a.xml")
    output = tmp_path / "c.json"
    arguments = [str(tmp_path), "-o", str(output), "--images-out", str(tmp_path / "a.png")]
    assert main(arguments) == 1
    assert f"the images folder {tmp_path / 'a.png'} is there but is not a folder\n" in (
        capsys.readouterr().err
    )
    assert not output.exists()


def test_the_command_converts_with_its_options(tmp_path):
    ct(tmp_path / "a.dcm")
    write_slice(tmp_path / "a.xml", file_name="a.dcm", image_size=(0, 0))
    output = tmp_path / "coco.json"
    arguments = ["--images-out", str(tmp_path / "out"), "--dicom", "raw16", "--quiet"]
    assert main([str(tmp_path / "a.xml"), "-o", str(output), *arguments]) == 0
    (entry,) = json.loads(output.read_text(encoding="utf-8"))["images"]
    assert (entry["file_name"], entry["dicom_conversion"], entry["raw16_offset"]) == (
        "out/a.png",
        "raw16",
        32768,
    )
    assert not math.isnan(entry["rescale_slope"])


RULER = (
    '<Ruler Index="3" Label="nodule"><StartPoint>10,10</StartPoint>'
    "<EndPoint>40,50</EndPoint></Ruler>"
)


@pytest.mark.parametrize(
    "make, expected",
    [
        (ct, f"length {math.hypot(30 * SPACING[1], 40 * SPACING[0]):.1f} mm"),
        (rgb, "length 50.0 px"),
    ],
    ids=["spacing", "no-spacing"],
)
def test_the_preview_measures_rulers_in_millimetres_where_the_image_gives_a_spacing(
    tmp_path, make, expected
):
    from quorin_dataset import preview

    make(tmp_path / "a.dcm")
    source = write_slice(tmp_path / "a.xml", file_name="a.dcm", body=RULER, image_size=(0, 0))
    assert expected in preview(source)


def test_the_report_measures_in_millimetres_and_draws_unconverted_dicom(tmp_path):
    from quorin_dataset.report import report_data

    scans = layout(tmp_path / "scans")
    output = tmp_path / "coco.json"
    report = build_coco(scans, output, check_images=True, progress=False)
    items = {
        item["name"].rsplit("/", 1)[-1]: item
        for item in report_data(report, tmp_path / "r.html")["items"]
    }
    assert items["ct.dcm"]["src"].startswith("data:image/png;base64,")
    assert items["ct.dcm"]["note"] == ""
    box_mm = f"{16 * SPACING[1]:.1f} x {12 * SPACING[0]:.1f} mm"
    assert items["ct.dcm"]["annotations"][0][6] == (
        f"area {192 * SPACING[0] * SPACING[1]:.1f} mm\u00b2, box {box_mm}"
    )
    assert items["picture.png"]["annotations"][0][6] == "area 192.0 px\u00b2, box 16.0 x 12.0 px"
    images = json.loads(output.read_text(encoding="utf-8"))["images"]
    assert [
        image.get("pixel_spacing") for image in images if image["file_name"].endswith("ct.dcm")
    ] == [list(SPACING)]
    # Converted, the gallery shows the PNG files themselves.
    report = build_coco(scans, output, images_out=tmp_path / "images", progress=False)
    items = report_data(report, tmp_path / "r.html")["items"]
    assert sorted(item["src"] for item in items) == [
        f"images/{name}"
        for name in (
            "p0/ct.png",
            "p0/picture.png",
            "p0/rgb.png",
            "p1/monochrome1.png",
            "p1/no_window.png",
            "p1/photo.jpg",
        )
    ]


@pytest.mark.parametrize("link", ["symlink", "hardlink", "copy"])
def test_placing_a_file_replaces_the_target_in_one_step_or_not_at_all(tmp_path, link):
    from quorin_dataset.linking import place_file

    source, target = tmp_path / "a.png", tmp_path / "out" / "deep" / "a.png"
    source.write_bytes(b"new")
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old")
    place_file(source, target, link)
    assert target.read_bytes() == b"new"
    if link != "symlink":
        with pytest.raises(OSError, match=f"{target}: cannot {link} {tmp_path / 'gone.png'}"):
            place_file(tmp_path / "gone.png", target, link)
        assert target.read_bytes() == b"new"
    if link == "copy":
        with pytest.raises(OSError, match="the file to copy is not a regular file$"):
            place_file(tmp_path / "out", target, link)
        assert target.read_bytes() == b"new"
    assert sorted(path.name for path in target.parent.iterdir()) == ["a.png"]
    with pytest.raises(ValueError, match="link must be one of symlink, hardlink, copy, not 'move'"):
        place_file(source, target, "move")


def _compressed(path):
    import io

    grey = _ramp(np.uint8, 0, 255)
    buffer = io.BytesIO()
    PIL_Image.fromarray(grey).save(buffer, format="JPEG", quality=95)
    return _dicom(
        path,
        grey,
        syntax=pydicom.uid.JPEGBaseline8Bit,
        PixelData=pydicom.encaps.encapsulate([buffer.getvalue()]),
        WindowCenter=127.5,
        WindowWidth=256,
    )


# pycocotools' decoder, on numpy 2.
@pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")
@pytest.mark.parametrize("dicom", ["windowed", "raw16"])
@pytest.mark.parametrize("link", ["symlink", "copy"])
def test_torchvision_loads_every_image_of_a_converted_build(tmp_path, dicom, link):
    pytest.importorskip("torchvision")
    pytest.importorskip("pycocotools")
    from torchvision.datasets import CocoDetection, wrap_dataset_for_transforms_v2

    scans = layout(tmp_path / "scans")
    cine = multi_frame(scans / "p0" / "cine.dcm")
    write_slice(scans / "p0" / "cine.xml", file_name=f"{cine.name}#3", image_size=(0, 0))
    kinds = {*SOURCES, "cine", "picture", "photo"}
    try:
        import libjpeg  # noqa: F401
    except ImportError:
        pass
    else:
        _compressed(scans / "p1" / "compressed.dcm")
        write_slice(scans / "p1" / "compressed.xml", file_name="compressed.dcm", image_size=(0, 0))
        kinds.add("compressed")
    output = tmp_path / "data" / "coco.json"
    build_coco(
        scans,
        output,
        images_out=tmp_path / "data" / "images",
        dicom=dicom,
        link=link,
        progress=False,
    )
    entries = json.loads(output.read_text(encoding="utf-8"))["images"]
    assert {entry["source_file"].rsplit("/", 1)[-1].split(".")[0] for entry in entries} == kinds

    loaded = CocoDetection(str(output.parent), str(output))
    wrapped = wrap_dataset_for_transforms_v2(
        loaded, target_keys=("image_id", "boxes", "labels", "masks")
    )
    assert len(wrapped) == len(entries)
    for index in range(len(wrapped)):
        picture, target = loaded[index]
        entry = loaded.coco.imgs[loaded.ids[index]]
        assert picture.size == (entry["width"], entry["height"]) == (COLUMNS, ROWS)
        image, wrapped_target = wrapped[index]
        assert tuple(image.size) == (COLUMNS, ROWS)
        assert wrapped_target["image_id"] == entry["id"]
        assert wrapped_target["boxes"].shape == (2, 4)
        assert tuple(wrapped_target["masks"].shape) == (2, ROWS, COLUMNS)
        assert len(target) == 2
