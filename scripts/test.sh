#!/usr/bin/env bash
# Builds ZELTRA from scratch and runs every check:
#   1. the sources are formatted, keep to the parts' seams and pass
#      clang-tidy's bugprone and performance checks;
#   2. the program alone builds without any of the test libraries;
#   3. the whole suite passes in the ordinary build (warnings are errors);
#   4. the whole suite passes under AddressSanitizer and
#      UndefinedBehaviorSanitizer, but for the tests labelled no_sanitizer;
#   5. the suites of the threaded modules pass under ThreadSanitizer;
#   6. the fuzz targets run a short while (ZELTRA_FUZZ_SECONDS each, 20 by
#      default) without a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"
out=build-test
rm -rf "$out"
mkdir -p "$out"

step() { printf '\n== %s\n' "$*"; }

step "format and layout"
scripts/check-format.sh
tests/layout_check.sh

step "clang-tidy over the sources (bugprone and performance checks, .clang-tidy)"
cmake -S . -B "$out/tidy" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
  -DZELTRA_BENCHMARKS=OFF >/dev/null
run-clang-tidy -p "$out/tidy" -j"$jobs" -quiet "$PWD/src/" >"$out/tidy.log" 2>&1 || {
  grep -E -A3 "(warning|error):" "$out/tidy.log" | head -60
  exit 1
}

step "the program alone, without the test libraries"
cmake -S . -B "$out/program" -DZELTRA_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$out/program" --target zeltra -j"$jobs" >/dev/null

step "the whole suite"
cmake -S . -B "$out/main" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTRA_WERROR=ON \
  -DBUILD_TESTING=ON -DZELTRA_BENCHMARKS=ON >/dev/null
cmake --build "$out/main" -j"$jobs"
(cd "$out/main" && ctest --output-on-failure -j"$jobs")

step "the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZELTRA_WERROR=ON \
  -DZELTRA_SANITIZE=address -DBUILD_TESTING=ON -DZELTRA_BENCHMARKS=OFF >/dev/null
cmake --build "$out/asan" -j"$jobs"
(cd "$out/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -LE no_sanitizer)

step "the threaded modules under ThreadSanitizer"
cmake -S . -B "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZELTRA_WERROR=ON \
  -DZELTRA_SANITIZE=thread -DBUILD_TESTING=ON -DZELTRA_BENCHMARKS=OFF >/dev/null
cmake --build "$out/tsan" -j"$jobs" --target threaded_tests
(cd "$out/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" -L threaded)

step "the fuzz targets, a short run each"
fuzz/run.sh "${ZELTRA_FUZZ_SECONDS:-20}" >"$out/fuzz.log" 2>&1 || { tail -40 "$out/fuzz.log"; exit 1; }
grep -E '^(running|Done)' "$out/fuzz.log"
