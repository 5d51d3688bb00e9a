# Shared by the set-up and test scripts: finds Python 3.12, installs the
# Debian packages that are missing and prepares the project's virtual
# environment in .venv. Sourced, not run.

set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUORIN_VENV:-$REPO_ROOT/.venv}"
DEBIAN_PACKAGES=(g++ libpugixml-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev locales-all)

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

find_python312() {
  local candidate
  for candidate in "$(pyenv which python3.12 2>/dev/null || true)" \
                   "$(command -v python3.12 || true)" \
                   "$HOME"/.pyenv/versions/3.12*/bin/python3.12; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] \
       && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  log "Python 3.12 was not found (pyenv install 3.12, or apt-get install python3.12-dev)"
  return 1
}

prepare_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    log "creating the virtual environment $VENV"
    "$(find_python312)" -m venv "$VENV"
  fi
  log "installing the build and test tools into $VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    "pybind11>=2.12,<3" "scikit-build-core>=0.10" "cmake>=3.25" ninja pytest mypy pycocotools numpy Pillow pydicom
}

# Builds and installs the package into the virtual environment; the build
# folder is kept so that a rebuild only compiles what changed.
install_module() {
  log "building and installing the Python module"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    "$REPO_ROOT"
}

prepare_everything() {
  install_debian_packages "${DEBIAN_PACKAGES[@]}"
  prepare_venv
  install_module
}
