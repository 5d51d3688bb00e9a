#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh          about a minute per harness (what CI runs)
#   bash scripts/fuzz.sh 3600     an hour per harness
# Each harness keeps its corpus in the build folder, so a later run goes on
# from what the earlier ones found. A crash stops the script; its input is
# left in the artifacts folder and belongs in tests/data/fuzz_regressions/,
# where the C++ tests replay it on every run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_PER_HARNESS="${1:-60}"
BUILD_DIR="${QUORIN_FUZZ_BUILD_DIR:-$REPO_ROOT/build/fuzz}"
# Every *_fuzzer.cpp in fuzz/ is a harness.
HARNESSES=()
for source in "$REPO_ROOT"/fuzz/*_fuzzer.cpp; do
  HARNESSES+=("$(basename "$source" .cpp)")
done

install_debian_packages clang libclang-rt-14-dev libpugixml-dev nlohmann-json3-dev
prepare_venv
cd "$REPO_ROOT"

log "building the fuzz harnesses in $BUILD_DIR"
"$VENV/bin/cmake" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_BUILD_FUZZERS=ON -DQUORIN_BUILD_NATIVE=OFF -DQUORIN_BUILD_TESTS=OFF >/dev/null
"$VENV/bin/cmake" --build "$BUILD_DIR"

# Seeds: every annotation file that the project ships or tests with, and every
# input that once made a harness fail.
SEED_DIR="$BUILD_DIR/seeds"
rm -rf "$SEED_DIR"
mkdir -p "$SEED_DIR"
# Files of different folders may share a name, so each seed is named by its path.
find tests/data examples -type f \( -name '*.xml' -o -path '*/fuzz_regressions/*' \) -print0 |
  while IFS= read -r -d '' seed; do cp "$seed" "$SEED_DIR/${seed//\//_}"; done

ARTIFACTS="$BUILD_DIR/artifacts"
mkdir -p "$ARTIFACTS"
for harness in "${HARNESSES[@]}"; do
  corpus="$BUILD_DIR/corpus/$harness"
  mkdir -p "$corpus"
  log "fuzzing $harness for ${SECONDS_PER_HARNESS}s"
  # -timeout catches hangs, -rss_limit_mb runaway memory; both count as crashes.
  if ! "$BUILD_DIR/fuzz/$harness" "$corpus" "$SEED_DIR" \
        -max_total_time="$SECONDS_PER_HARNESS" -timeout=10 -rss_limit_mb=2048 \
        -dict=fuzz/annotation.dict -artifact_prefix="$ARTIFACTS/$harness-" \
        -print_final_stats=1 >"$BUILD_DIR/$harness.log" 2>&1; then
    tail -n 60 "$BUILD_DIR/$harness.log" >&2
    log "$harness failed; the input is in $ARTIFACTS: copy it to tests/data/fuzz_regressions/"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$BUILD_DIR/$harness.log" >&2 || true
done
log "fuzzing found nothing"
