"""The package as it is built and installed: its version, and a wheel built from a read-only
checkout that needs no pugixml of the system's."""

import os
import shutil
import struct
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest
import quorin_dataset
import quorin_dataset._native
import quorin_python_implementation

REPO = Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))
VERSION = PYPROJECT["project"]["version"]
TOOLS = Path(sys.executable).parent


@pytest.mark.parametrize(
    "module", [quorin_python_implementation, quorin_dataset], ids=lambda module: module.__name__
)
def test_module_version_is_the_pyproject_version(module):
    assert module.__version__ == VERSION


@pytest.mark.parametrize(
    "command",
    [[str(TOOLS / "quorin-coco")], [sys.executable, "-m", "quorin_dataset"]],
    ids=["quorin-coco", "python -m quorin_dataset"],
)
def test_command_prints_the_pyproject_version(command):
    result = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"quorin-coco {VERSION}\n", "")


PT_TLS = 7


def program_header_types(shared_object: Path) -> list[int]:
    """The p_type of each program header of a 64-bit little-endian ELF file."""
    data = shared_object.read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01"
    (offset,) = struct.unpack_from("<Q", data, 0x20)
    size, count = struct.unpack_from("<HH", data, 0x36)
    return [struct.unpack_from("<I", data, offset + i * size)[0] for i in range(count)]


# A module loaded into a running process gets its thread_local storage from
# malloc on each thread's first use, and the C library ends the process when
# that fails: the modules keep what each thread needs under thread keys.
@pytest.mark.parametrize(
    "module", [quorin_python_implementation, quorin_dataset._native], ids=lambda m: m.__name__
)
def test_extension_modules_hold_no_thread_local_storage(module):
    assert PT_TLS not in program_header_types(Path(module.__file__))


# Mounts in a mount namespace of the command's own, so no mount outlives it.
READ_ONLY_VIEW = """
set -e
mount --bind "$1" "$2"
mount -o remount,ro,bind "$2"
shift 2
exec "$@"
"""


def in_read_only_view(source: Path, view: Path, *command: str) -> list[str]:
    return [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        READ_ONLY_VIEW,
        "sh",
        str(source),
        str(view),
        *command,
    ]


def mount_refusal(scratch: Path) -> str | None:
    """Why a read-only bind mount cannot be made here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    source, view = scratch / "source", scratch / "view"
    source.mkdir()
    view.mkdir()
    probe = subprocess.run(
        in_read_only_view(source, view, "touch", str(view / "probe")),
        capture_output=True,
        text=True,
        timeout=60,
    )
    if "Read-only file system" in probe.stderr:
        return None
    if probe.returncode == 0:
        return "the read-only remount of a bind mount did not take effect here"
    return f"read-only bind mounts are not permitted here: {probe.stderr.strip()}"


@pytest.fixture(scope="module")
def wheel_from_read_only_checkout(tmp_path_factory) -> Path:
    if os.environ.get("QUORIN_UNDER_ASAN") == "1":
        pytest.skip("the sanitizer run's preloaded runtime and flags would reach the compiler")
    refusal = mount_refusal(tmp_path_factory.mktemp("mount-probe"))
    if refusal:
        pytest.skip(refusal)
    view = tmp_path_factory.mktemp("read-only-checkout")
    wheels = tmp_path_factory.mktemp("wheels")
    built = subprocess.run(
        in_read_only_view(
            REPO,
            view,
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--no-deps",
            "--no-build-isolation",
            "--disable-pip-version-check",
            "--wheel-dir",
            str(wheels),
            str(view),
        ),
        capture_output=True,
        text=True,
        timeout=1800,
        env={**os.environ, "PATH": f"{TOOLS}{os.pathsep}{os.environ['PATH']}"},
    )
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = wheels.glob("*.whl")
    return wheel


def test_wheel_carries_the_pyproject_version(wheel_from_read_only_checkout):
    name, version, *_ = wheel_from_read_only_checkout.name.split("-")
    assert (name, version) == ("quorin", VERSION)


def test_wheel_shared_objects_hold_pugixml_privately(wheel_from_read_only_checkout, tmp_path):
    with zipfile.ZipFile(wheel_from_read_only_checkout) as wheel:
        wheel.extractall(tmp_path)
    shared_objects = sorted(tmp_path.rglob("*.so"))
    names = {path.relative_to(tmp_path).as_posix().split(".")[0] for path in shared_objects}
    assert {"quorin_python_implementation", "quorin_dataset/_native"} <= names
    checked = subprocess.run(
        [
            str(TOOLS / "cmake"),
            f"-DSHARED_OBJECTS={';'.join(map(str, shared_objects))}",
            "-P",
            str(REPO / "cmake" / "QuorinCheckPrivatePugixml.cmake"),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.count(": pugixml is private") == len(shared_objects)
