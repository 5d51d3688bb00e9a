"""Images that declare far more than they hold: a few KB that would decode to
gigabytes are refused on their declared size, in every format, with the
package's own message."""

import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

pytest.importorskip("PIL")
pydicom = pytest.importorskip("pydicom")

TOOLS = Path(sys.executable).parent
measures_memory = pytest.mark.skipif(
    os.environ.get("QUORIN_UNDER_ASAN") == "1",
    reason="the sanitizer's shadow memory is part of the resident size",
)
ANNOTATION = """<Annotation>
  <ImageInformation><FileName>{image}</FileName><Width>64</Width><Height>64</Height>
  </ImageInformation>
  <User UserID="t" Time="2026-10-01 08:00:00"/>
  <LabelList><Label LabelType="cyst"/></LabelList>
  <Polygon Index="1" Label="cyst"><Point>10,10</Point><Point>30,10</Point><Point>20,30</Point>
  </Polygon>
</Annotation>
"""


def one_bit_png(path: Path, width: int, height: int) -> None:
    """A black 1-bit PNG: about 20 KB for 13,000 x 13,000."""
    row = b"\0" + bytes((width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()

    def chunk(kind: bytes, body: bytes) -> bytes:
        return (
            struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        )

    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")
    )


def deflated_dicom(path: Path, zeros: int, *, pixels: bool = True) -> None:
    """A deflated DICOM of a 64 x 64 image whose header holds a run of
    ``zeros`` zero bytes before Rows and Columns, deflated as it is written."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset, write_file_meta_info
    from pydicom.uid import DeflatedExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
    head = DicomBytesIO()
    head.write(b"\0" * 128 + b"DICM")
    write_file_meta_info(head, meta)
    rest = Dataset()
    rest.Rows, rest.Columns = 64, 64
    rest.SamplesPerPixel, rest.PhotometricInterpretation = 1, "MONOCHROME2"
    rest.BitsAllocated, rest.BitsStored, rest.HighBit, rest.PixelRepresentation = 8, 8, 7, 0
    if pixels:
        rest.PixelData = bytes(64 * 64)
    body = DicomBytesIO()
    body.is_little_endian, body.is_implicit_VR = True, False
    write_dataset(body, rest)
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    parts = [head.getvalue()]
    # (0009,1010) OB: a private element of `zeros` bytes.
    parts.append(packer.compress(struct.pack("<HH2sHI", 0x0009, 0x1010, b"OB", 0, zeros)))
    chunk = bytes(1 << 24)
    for _ in range(zeros // len(chunk)):
        parts.append(packer.compress(chunk))
    parts.append(packer.compress(bytes(zeros % len(chunk))))
    parts.append(packer.compress(body.getvalue()) + packer.flush())
    path.write_bytes(b"".join(parts))


# Runs a command in a child and prints its peak resident size in MiB last.
MEASURED = """
import resource, subprocess, sys
result = subprocess.run(sys.argv[1:], capture_output=True, text=True)
sys.stdout.write(result.stdout)
sys.stderr.write(result.stderr)
print(result.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)
"""


def measured(*command: object, cwd: Path) -> tuple[int, int, str, str]:
    result = subprocess.run(
        [sys.executable, "-c", MEASURED, *map(str, command)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )
    *out, last = result.stdout.splitlines()
    status, peak = map(int, last.split())
    return status, peak, "\n".join(out), result.stderr


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bombs")
    one_bit_png(folder / "wide.png", 13_000, 13_000)
    # 2,000 MB of zeros before Rows and Columns, in about 2 MB.
    deflated_dicom(folder / "deflated.dcm", 2_000 << 20)
    for image in ("wide.png", "deflated.dcm"):
        (folder / f"{image}.xml").write_text(ANNOTATION.format(image=image), encoding="utf-8")
    return folder


@measures_memory
@pytest.mark.parametrize(
    "image, message",
    [
        (
            "wide.png",
            "13000 x 13000 pixels is more than the 100,000,000 pixels that an image may have here",
        ),
        ("deflated.dcm", "the DICOM header inflates to more than 16,777,216 bytes"),
    ],
)
@pytest.mark.parametrize("suffix", ["svg", "png"])
def test_the_preview_refuses_a_bomb_on_its_declared_size(bombs, image, message, suffix):
    """What Pillow would decode with a warning, and what pydicom would inflate whole."""
    assert (bombs / image).stat().st_size < 3 << 20
    status, peak, out, err = measured(
        TOOLS / "quorin-preview", f"{image}.xml", "-o", f"out.{suffix}", cwd=bombs
    )
    assert status == 0, err
    assert err == f"quorin-preview: image not shown: {image}: {message}\n"
    assert peak < 250, f"{peak} MiB"


def test_an_image_beyond_what_pillow_opens_gets_our_message(tmp_path):
    from quorin_dataset.preview import prepare_preview

    one_bit_png(tmp_path / "huge.png", 20_000, 20_000)
    (tmp_path / "a.xml").write_text(ANNOTATION.format(image="huge.png"), encoding="utf-8")
    assert prepare_preview(tmp_path / "a.xml").notes == [
        f"image not shown: {tmp_path / 'huge.png'}: it declares more than the 100,000,000 "
        "pixels that an image may have here"
    ]


@measures_memory
@pytest.mark.parametrize("reading", [["--check-images"], ["--images-out", "{tmp}/converted"]])
def test_the_builder_reads_a_bounded_header(bombs, tmp_path, reading):
    status, peak, out, err = measured(
        TOOLS / "quorin-coco",
        "deflated.dcm.xml",
        "-o",
        tmp_path / "out.json",
        *(part.format(tmp=tmp_path) for part in reading),
        "--skip-bad",
        "--quiet",
        cwd=bombs,
    )
    assert status == 2, err
    assert "the DICOM header inflates to more than 16,777,216 bytes" in err
    assert peak < 250, f"{peak} MiB"


def test_a_deflated_dicom_is_read_and_shown(tmp_path):
    from quorin_dataset.images import image_size
    from quorin_dataset.preview import preview

    deflated_dicom(tmp_path / "slice.dcm", 1000)
    assert image_size(tmp_path / "slice.dcm") == (64, 64)
    (tmp_path / "a.xml").write_text(ANNOTATION.format(image="slice.dcm"), encoding="utf-8")
    assert "data:image/png;base64," in preview(tmp_path / "a.xml")


def test_a_dicom_without_pixel_data_gives_the_canvas_and_a_note(tmp_path):
    from quorin_dataset.preview import prepare_preview

    deflated_dicom(tmp_path / "slice.dcm", 10, pixels=False)
    (tmp_path / "a.xml").write_text(ANNOTATION.format(image="slice.dcm"), encoding="utf-8")
    prepared = prepare_preview(tmp_path / "a.xml")
    assert "data:image" not in prepared.svg()
    assert prepared.notes == [
        f"image not shown: {tmp_path / 'slice.dcm'}: the DICOM file has no pixel data"
    ]


def test_one_limit_for_every_decode():
    from quorin_dataset.images import MAX_IMAGE_PIXELS, ImageTooLargeError, check_pixel_limit
    from quorin_dataset.preview import raster

    check_pixel_limit("a.png", 10_000, 10_000)
    with pytest.raises(ImageTooLargeError, match="10001 x 10000 pixels is more than"):
        check_pixel_limit("a.png", 10_001, 10_000)
    assert raster.MAX_PIXELS == MAX_IMAGE_PIXELS


@measures_memory
def test_check_images_reads_the_size_of_a_wide_image_without_a_library_warning(bombs, tmp_path):
    """Pillow warns, on standard error, when it opens an image this large;
    the header is all that the check reads, and the warning is not shown."""
    status, peak, out, err = measured(
        TOOLS / "quorin-coco",
        "wide.png.xml",
        "-o",
        tmp_path / "out.json",
        "--check-images",
        "--skip-bad",
        "--quiet",
        cwd=bombs,
    )
    assert status == 2, err
    assert err == (
        "quorin-coco: skipped wide.png.xml: the image ./wide.png is 13000x13000 pixels, not 64x64 "
        "as the annotation file says\n"
    )
    assert peak < 250, f"{peak} MiB"
