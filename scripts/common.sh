# Shared by the set-up, test and build scripts: finds the Python to build and
# test with, installs the Debian packages that are missing and prepares that
# Python's virtual environment. Sourced, not run.
#
# QUORIN_PYTHON picks the Python version (3.12 unless set):
#   QUORIN_PYTHON=3.13 bash scripts/test.sh
# Each version has a virtual environment of its own, .venv for 3.12 and
# .venv-<version> for the others (QUORIN_VENV names another), so that the
# versions do not replace each other's module.

set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The versions that the package supports and CI tests, the first the default.
SUPPORTED_PYTHON_VERSIONS=(3.12 3.13)

# Makes PYTHON_VERSION the version that the scripts use, VENV its virtual
# environment and PYTHON_SUFFIX what the names of its folders end with: ""
# for the default version, "-<version>" for the others.
use_python() {
  local version
  for version in "${SUPPORTED_PYTHON_VERSIONS[@]}"; do
    if [ "$1" = "$version" ]; then
      PYTHON_VERSION="$1"
      PYTHON_SUFFIX=""
      [ "$1" = "${SUPPORTED_PYTHON_VERSIONS[0]}" ] || PYTHON_SUFFIX="-$1"
      VENV="$REPO_ROOT/.venv$PYTHON_SUFFIX"
      return 0
    fi
  done
  log "QUORIN_PYTHON=$1 is not a supported version; the package supports ${SUPPORTED_PYTHON_VERSIONS[*]}"
  exit 1
}

# What building the module and running its example need.
MODULE_DEBIAN_PACKAGES=(g++ libpugixml-dev nlohmann-json3-dev zlib1g-dev)
# What the C++ tests and benchmarks add.
# Chromium runs the page tests, driven by Playwright (which never downloads a browser here).
TEST_DEBIAN_PACKAGES=(libgtest-dev libbenchmark-dev locales-all chromium)

log() { printf '==> %s\n' "$*" >&2; }

use_python "${QUORIN_PYTHON:-${SUPPORTED_PYTHON_VERSIONS[0]}}"
VENV="${QUORIN_VENV:-$VENV}"

missing_debian_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || printf '%s\n' "$package"
  done
}

# Installs those of the given packages that are missing, as root or through
# sudo; without either it stops with the command that a root user can run.
install_debian_packages() {
  local missing
  mapfile -t missing < <(missing_debian_packages "$@")
  [ "${#missing[@]}" -gt 0 ] || return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      log "these Debian packages are missing: ${missing[*]}"
      log "installing them needs root (and sudo is not installed); as root, run:"
      printf 'apt-get update && apt-get install -y %s\n' "${missing[*]}" >&2
      log "then run this script again"
      exit 1
    fi
    as_root=(sudo)
  fi
  log "installing Debian packages: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  # Through env, because sudo does not pass the caller's environment on.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The interpreter of PYTHON_VERSION: pyenv's, uv's or the first on the PATH.
find_python() {
  local major_minor="${PYTHON_VERSION/./, }" pyenv_root candidate
  pyenv_root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
  # pyenv which finds only the versions that .python-version selects; the
  # versions folder has every one that pyenv installed.
  for candidate in "$(pyenv which "python$PYTHON_VERSION" 2>/dev/null || true)" \
                   "$(uv python find "$PYTHON_VERSION" 2>/dev/null || true)" \
                   "$(command -v "python$PYTHON_VERSION" || true)" \
                   "$pyenv_root"/versions/"$PYTHON_VERSION".*/bin/"python$PYTHON_VERSION"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] \
       && "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != ($major_minor))" 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  log "Python $PYTHON_VERSION was not found; Debian 12 has only 3.11. Install it with one of:"
  log "  pyenv install $PYTHON_VERSION"
  log "  uv python install $PYTHON_VERSION    (uv itself: apt-get install pipx, then pipx install uv)"
  log "then run this script again"
  return 1
}

# The Python packages that pyproject.toml names for one purpose, one a line:
# "build" (the build back end and the tools it drives without build isolation)
# or "test" (the test extra).
pyproject_requirements() {
  "$VENV/bin/python" - "$REPO_ROOT/pyproject.toml" "$1" <<'EOF'
import sys
import tomllib

with open(sys.argv[1], "rb") as file:
    pyproject = tomllib.load(file)
if sys.argv[2] == "build":
    cmake_version = pyproject["tool"]["scikit-build"]["cmake"]["version"]
    requirements = [*pyproject["build-system"]["requires"], f"cmake{cmake_version}", "ninja"]
else:
    requirements = pyproject["project"]["optional-dependencies"][sys.argv[2]]
print("\n".join(requirements))
EOF
}

# Fills the array named by the first argument with pyproject_requirements $2.
read_requirements() {
  local -n into="$1"
  local text
  text="$(pyproject_requirements "$2")"
  mapfile -t into <<<"$text"
}

pip_install() {
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$@"
}

prepare_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    local python
    python="$(find_python)" || exit 1
    log "creating the virtual environment $VENV with Python $PYTHON_VERSION"
    "$python" -m venv "$VENV"
  fi
  local found
  found="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  if [ "$found" != "$PYTHON_VERSION" ]; then
    log "$VENV has Python $found, not $PYTHON_VERSION: remove it, or choose another with QUORIN_VENV"
    exit 1
  fi
  local requirements
  read_requirements requirements build
  log "installing the build tools into $VENV"
  pip_install "${requirements[@]}"
}

install_python_test_tools() {
  local requirements
  read_requirements requirements test
  log "installing the test tools into $VENV"
  pip_install "${requirements[@]}"
}

# Warnings are errors in CI (CI=true) or when QUORIN_WERROR=ON is set.
if [ -z "${QUORIN_WERROR:-}" ]; then
  if [ "${CI:-}" = true ]; then QUORIN_WERROR=ON; else QUORIN_WERROR=OFF; fi
fi

# Builds and installs the package into the virtual environment. The build
# folder is kept under build/, so that a rebuild only compiles what changed;
# without the option (a plain pip install or pip wheel) scikit-build-core
# builds in a temporary folder outside the source tree.

install_module() {
  log "building and installing the Python module"
  pip_install --no-build-isolation -C build-dir="$REPO_ROOT/build/wheel-{wheel_tag}" \
    -C cmake.define.QUORIN_WERROR="$QUORIN_WERROR" "$REPO_ROOT"
}
