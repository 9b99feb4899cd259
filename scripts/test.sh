#!/usr/bin/env bash
# Fresh Debian machine to passing tests: installs what is needed, checks the code style, builds with
# warnings as errors, and runs every test,
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, and each fuzz target for a bounded time.
# TARVIX_CHECKS=plain runs the plain build's tests only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
checks=${TARVIX_CHECKS:-all}

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" --parallel 2
}

echo "== Code style (.clang-format) =="
(cd "$top" && find app commctl emulator exchange frame line platform portio receive trace uart view tests bench fuzz -name '*.cpp' -o -name '*.h' |
  sort | xargs clang-format --dry-run -Werror)

build "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_WERROR=ON
ctest --test-dir "$top/build" --output-on-failure --timeout 300
[ "$checks" = plain ] && exit 0

echo "== AddressSanitizer and UndefinedBehaviorSanitizer =="
build "$top/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_SANITIZE=address,undefined \
  -DTARVIX_BUILD_BENCH=OFF -DTARVIX_WERROR=ON
# Two at a time under the sanitizers, whose tests are slow mostly in the processor; the
# real-time tests are marked to run alone.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$top/scripts/sanitizers/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" --output-on-failure --timeout 600 -j2

echo "== ThreadSanitizer: the reader, the timer and the hand-over =="
# die_after_fork=0: the tests start their device peer with fork and exec at once.
build "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_SANITIZE=thread -DTARVIX_BUILD_BENCH=OFF \
  -DTARVIX_TEST_LABEL=threads
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$top/scripts/sanitizers/tsan.supp \
  ctest --test-dir "$top/build-tsan" --output-on-failure --timeout 900 -L threads -j2

echo "== Fuzzing =="
"$top/scripts/fuzz.sh" "${TARVIX_FUZZ_SECONDS:-30}"
