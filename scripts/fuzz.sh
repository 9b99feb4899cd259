#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for SECONDS (default 60),
# starting from a copy of its committed seed corpus. Exits non-zero if any target crashed;
# the input that did it stays under build-fuzz/fuzz-run/<target>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$top/build-fuzz
targets=(fuzz_str_to_int fuzz_hex_entry fuzz_modbus_reading fuzz_modbus_request fuzz_stored_state fuzz_command_line fuzz_uart_model fuzz_telnet)

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIX_BUILD_FUZZ=ON -DTARVIX_BUILD_TESTS=OFF -DTARVIX_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

# A fresh scratch area each time: the fuzzer adds to the corpus it is given, and the
# committed seeds must stay as they are.
run=$build/fuzz-run
rm -rf "$run"
mkdir -p "$run"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its log and exit status go to files so several can run side by side.
fuzz_one() {
  local t=$1 dir=$run/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$top/fuzz/corpus/$t/"* "$dir/corpus/"
  local dict=()
  [ -f "$top/fuzz/$t.dict" ] && dict=("-dict=$top/fuzz/$t.dict")
  local rc=0
  "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$dir/artifacts/" "${dict[@]}" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

# As many at once as there are cores, so the default run stays near 4 x SECONDS / cores.
jobs=$(nproc)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  dir=$run/$t
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$dir/log" | tail -n 1 | tr -d '#')
  artifacts=$(find "$dir/artifacts" -type f | sort)
  if [ "$rc" -eq 0 ] && [ -z "$artifacts" ]; then
    status=ok
  else
    failed=1
    status="FAILED (exit $rc)${artifacts:+, input: $(echo $artifacts)}"
    echo "== $t: end of $dir/log =="
    tail -n 60 "$dir/log"
  fi
  echo "fuzz $t: ${runs:-0} runs, $status"
done
exit "$failed"
