# Shared by the set-up, test and build scripts: finds Python 3.12, installs the
# Debian packages that are missing and prepares the project's virtual
# environment in .venv. Sourced, not run.

set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUORIN_VENV:-$REPO_ROOT/.venv}"
# What building the module and running its example need.
MODULE_DEBIAN_PACKAGES=(g++ libpugixml-dev nlohmann-json3-dev zlib1g-dev)
# What the C++ tests and benchmarks add.
# Chromium runs the page tests, driven by Playwright (which never downloads a browser here).
TEST_DEBIAN_PACKAGES=(libgtest-dev libbenchmark-dev locales-all chromium)

log() { printf '==> %s\n' "$*" >&2; }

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

find_python312() {
  local candidate
  for candidate in "$(pyenv which python3.12 2>/dev/null || true)" \
                   "$(uv python find 3.12 2>/dev/null || true)" \
                   "$(command -v python3.12 || true)" \
                   "$HOME"/.pyenv/versions/3.12*/bin/python3.12; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] \
       && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  log "Python 3.12 was not found; Debian 12 has only 3.11. Install 3.12 with one of:"
  log "  pyenv install 3.12"
  log "  uv python install 3.12    (uv itself: apt-get install pipx, then pipx install uv)"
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
    python="$(find_python312)" || exit 1
    log "creating the virtual environment $VENV"
    "$python" -m venv "$VENV"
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
