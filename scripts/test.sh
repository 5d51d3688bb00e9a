#!/usr/bin/env bash
# Builds and runs every C++ test (ctest) and every Python test (pytest against
# the installed module). Exits non-zero on any failure. Besides what setup.sh
# installs it needs GoogleTest, Google Benchmark, the locales and the Python
# test tools.
#   bash scripts/test.sh                          Python 3.12, in .venv
#   QUORIN_PYTHON=3.13 bash scripts/test.sh       Python 3.13, in .venv-3.13
#   QUORIN_CXX_TESTS=OFF bash scripts/test.sh     the Python tests only
# Arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages "${MODULE_DEBIAN_PACKAGES[@]}" "${TEST_DEBIAN_PACKAGES[@]}"
prepare_venv
install_python_test_tools
install_module
cd "$REPO_ROOT"

if [ "${QUORIN_CXX_TESTS:-ON}" != OFF ]; then
  # The C++ tests do not use Python, but their build runs the virtual
  # environment's CMake and Ninja: each version has a build folder of its own.
  BUILD_DIR="${QUORIN_TEST_BUILD_DIR:-$REPO_ROOT/build/tests$PYTHON_SUFFIX}"
  CMAKE="$VENV/bin/cmake"
  log "building the C++ tests in $BUILD_DIR"
  "$CMAKE" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_BUILD_TESTS=ON -DQUORIN_WERROR="$QUORIN_WERROR" \
    >/dev/null
  "$CMAKE" --build "$BUILD_DIR"
  log "running the C++ tests"
  PATH="$VENV/bin:$PATH" "$VENV/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
fi

log "running the Python tests with Python $PYTHON_VERSION"
# From the tests folder, so that nothing but the installed module is importable.
cd "$REPO_ROOT/tests/python"
"$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
