#!/usr/bin/env bash
# Builds the C++ tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs both test suites under them. It uses the
# project's compiler, g++, so that whatever the plain build compiles, this
# build compiles too.
# Any sanitizer report, including a leak from the library, fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${QUORIN_ASAN_BUILD_DIR:-$REPO_ROOT/build/asan$PYTHON_SUFFIX}"
# A virtual environment of its own, with the same tools as .venv: the
# sanitized module must not replace the plain one.
VENV="${QUORIN_ASAN_VENV:-$REPO_ROOT/.venv-asan$PYTHON_SUFFIX}"

install_debian_packages "${MODULE_DEBIAN_PACKAGES[@]}" "${TEST_DEBIAN_PACKAGES[@]}"
prepare_venv
install_python_test_tools
cd "$REPO_ROOT"

# float-cast-overflow is not part of "undefined" in g++: a double too large for
# the integer it is cast to is undefined behaviour all the same.
SANITIZE="-fsanitize=address,undefined,float-cast-overflow"
# Through the environment rather than the CMake files: the same flags then
# reach the project, the package-consumer build that a test starts, and the
# wheel build, and no CMake file carries a sanitizer switch.
export CC=gcc CXX=g++
export CXXFLAGS="$SANITIZE -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
export LDFLAGS="$SANITIZE"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The runtime of g++ 12 takes some dynamic thread-local blocks for those of a
# glibc older than 2.25 and reads two words before them as the block's range;
# the leak check at exit then dies now and then in its tracer ("Tracer caught
# signal 11") with no leak found. Without that interception the threads' TLS
# is still scanned through their static ranges.
TLS_OPTION="intercept_tls_get_addr=0"

log "building the C++ tests with sanitizers in $BUILD_DIR"
"$VENV/bin/cmake" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_BUILD_TESTS=ON >/dev/null
"$VENV/bin/cmake" --build "$BUILD_DIR"
log "running the C++ tests under AddressSanitizer, LeakSanitizer and UBSan"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:$TLS_OPTION" \
  PATH="$VENV/bin:$PATH" "$VENV/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure \
  -j "$(nproc)"

log "building the Python module with sanitizers into $VENV"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir="$BUILD_DIR-wheel" -C cmake.build-type=RelWithDebInfo -C install.strip=false \
  "$REPO_ROOT"

# The interpreter itself is not instrumented, so the sanitizer runtime must be
# loaded before it. The C++ runtime is loaded with it: the sanitizer looks up
# the real __cxa_throw when it starts, and the interpreter, a C program, does
# not load libstdc++ until the module is imported, so the first exception the
# module threw would stop the process with a failed CHECK.
ASAN_RUNTIME="$(g++ -print-file-name=libasan.so)"
CXX_RUNTIME="$(readlink -f "$(g++ -print-file-name=libstdc++.so)")"
[ -f "$ASAN_RUNTIME" ] || { log "the ASan runtime was not found (it comes with g++)"; exit 1; }

# Leaks and CPython. The interpreter does not free everything at exit
# (interned strings, static types, code objects of imported modules), so a
# plain leak check drowns in reports that are not ours. Three settings keep
# the check meaningful for the library:
#  - PYTHONMALLOC=malloc sends every Python allocation to malloc, where
#    AddressSanitizer sees it; inside pymalloc's arenas a bad access to a
#    Python object would go unnoticed.
#  - malloc_context_size=4 records only the innermost four frames of each
#    allocation. An allocation of the interpreter then has a libpython frame
#    among them (frame 1 for every object it creates), and the one
#    suppression below drops exactly those. What the library allocates
#    (operator new in the readers and the bindings, pugixml's document, the
#    JSON values) is four frames of C++ deep before the interpreter is
#    reached, so it keeps being reported; so does anything an extension
#    allocates with malloc directly.
#  - A leaked Python object (a reference-count error in the bindings) is
#    suppressed with the interpreter's own; tests/python/test_resources.py
#    looks for those by counting objects and memory over thousands of calls.
SUPPRESSIONS="$BUILD_DIR/python-leaks.supp"
printf 'leak:libpython%s.so\n' "$PYTHON_VERSION" >"$SUPPRESSIONS"

log "running the Python tests under AddressSanitizer, LeakSanitizer and UBSan"
cd "$REPO_ROOT/tests/python"
env LD_PRELOAD="$ASAN_RUNTIME $CXX_RUNTIME" PYTHONMALLOC=malloc QUORIN_UNDER_ASAN=1 \
  ASAN_OPTIONS="detect_leaks=1:malloc_context_size=4:$TLS_OPTION" \
  LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0" \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
