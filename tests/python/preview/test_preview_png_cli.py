"""The PNG preview and the quorin-preview command."""

import subprocess
import sys
from pathlib import Path

import pytest
from preview_support import EXAMPLE, annotation_file
from quorin_dataset.preview import write_preview

Image = pytest.importorskip("PIL.Image")
COMMAND = str(Path(sys.executable).with_name("quorin-preview"))
RED_BOX = (
    '<Rectangle Index="1" Color="#FF0000" Label="box">'
    "<Point>20,20</Point><Point>80,20</Point><Point>80,60</Point></Rectangle>"
)


def run(*args):
    return subprocess.run(
        [COMMAND, *map(str, args)], check=False, capture_output=True, text=True, timeout=120
    )


def reddish(pixel) -> bool:
    red, green, blue = pixel[:3]
    return red > 180 and green < 90 and blue < 90


@pytest.mark.parametrize(("width", "size", "scale"), [(None, (100, 80), 1), (300, (300, 240), 3)])
def test_png_has_the_image_size_or_the_width_and_shows_the_shapes(tmp_path, width, size, scale):
    path = annotation_file(tmp_path, RED_BOX)
    write_preview(path, tmp_path / "out.png", width=width)
    with Image.open(tmp_path / "out.png") as picture:
        assert (picture.format, picture.size) == ("PNG", size)
        # The box's left edge is painted in its colour, its inside lightly, far away nothing.
        assert reddish(picture.getpixel((20 * scale, 40 * scale)))
        inside, away = (
            picture.getpixel((50 * scale, 30 * scale)),
            picture.getpixel((5 * scale, 75 * scale)),
        )
        assert inside != away
        assert away == (0x3C, 0x3F, 0x44)


def test_png_is_painted_over_the_image(tmp_path):
    Image.new("RGB", (100, 80), (0, 0, 250)).save(tmp_path / "slice.png")
    write_preview(annotation_file(tmp_path, RED_BOX), tmp_path / "out.png")
    with Image.open(tmp_path / "out.png") as picture:
        assert picture.getpixel((5, 75)) == (0, 0, 250)
        assert reddish(picture.getpixel((80, 40)))


def test_the_example_preview_is_painted(tmp_path):
    write_preview(EXAMPLE, tmp_path / "example.png", width=256)
    with Image.open(tmp_path / "example.png") as picture:
        assert picture.size == (256, 256)
        assert len(picture.getcolors(maxcolors=1 << 16) or []) > 50


def test_command_writes_svg_and_png_and_reports_what_it_drew(tmp_path):
    result = run(EXAMPLE, "-o", tmp_path / "e.svg")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Wrote {tmp_path / 'e.svg'}: 16 annotations, 0 not drawn.\n"
    assert (
        result.stderr
        == f"quorin-preview: image not found: {EXAMPLE.with_name('chest_ct_slice_042.png')}\n"
    )
    assert (tmp_path / "e.svg").read_text().count('class="annotation"') == 16
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "quorin_dataset.preview",
            EXAMPLE,
            "-o",
            tmp_path / "e.png",
            "--width",
            "128",
        ],
        check=False,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "e.png") as picture:
        assert picture.size == (128, 128)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["{file}", "-o", "{tmp}/out.gif"], "the output must end in .svg or .png"),
        (["{tmp}/absent.xml", "-o", "{tmp}/out.svg"], "absent.xml: does not load: No such file"),
        (["{file}", "-o", "{file}/out.svg"], "is there but is not a folder"),
        (["{file}", "-o", "{tmp}/out.svg", "--width", "0"], "must be at least 1"),
    ],
)
def test_command_errors_are_clear_and_write_nothing(tmp_path, args, message):
    path = annotation_file(tmp_path, RED_BOX)
    result = run(*[arg.format(file=path, tmp=tmp_path) for arg in args])
    assert result.returncode == 1
    assert message in result.stderr
    assert not list(tmp_path.glob("out.*"))


def test_command_prints_only_its_own_lines(tmp_path):
    # The readers' path output and the point reading's complaints about "x" stay out of it.
    body = (
        '<LabelList><Label LabelType="a" LabelColor="#FF0000"/></LabelList>'
        '<Mask Index="1" Color="#00FF00"><Polygon Index="1" Label="a">'
        "<Point>1,1</Point><Point>x,9</Point><Point>9,9</Point><Point>5,5</Point></Polygon></Mask>"
    )
    path = annotation_file(tmp_path, body)
    result = run(path, "-o", tmp_path / "out.svg")
    assert result.returncode == 0
    assert result.stdout == f"Wrote {tmp_path / 'out.svg'}: 1 annotation, 0 not drawn.\n"
    assert result.stderr == f"quorin-preview: image not found: {tmp_path / 'slice.png'}\n"
    assert 'data-color="#00ff00"' in (tmp_path / "out.svg").read_text()
