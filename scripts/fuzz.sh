#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 (preset `fuzz`, into build-fuzz) and runs one
# target or every target for SECONDS each (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Prints each run's executions, executions per second, coverage (edges and
# features) and findings; a finding is kept in build-fuzz/findings/<target>/ and the script then
# exits with 1.
#   scripts/fuzz.sh [TARGET] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
TARGET=${1:-}
SECONDS_EACH=${2:-60}

if ! command -v clang++-14 >/dev/null ||
  ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
fi

if [ -n "$TARGET" ]; then
  targets=("$TARGET")
else
  mapfile -t targets < <(find fuzz -maxdepth 1 -name '*.cpp' ! -name replay_main.cpp -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "${JOBS:-3}" --target "${targets[@]/#/fuzz_}"

# The longest input worth trying, by target: a few command lines, packets, frames or records;
# one datagram for discovery, one DNS answer over UDP for dns_srv.
max_len_of() {
  case "$1" in
  cmd_parser | config_payload | daemon_link | filecheck_link | queue_archive | schedule_text | state_store) echo 8192 ;;
  discovery) echo 2048 ;;
  dns_srv) echo 1024 ;;
  *) echo 4096 ;;
  esac
}

# Leaks that only a library's own frames hold are suppressed, each with its reason in the file.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Freed blocks wait in AddressSanitizer's quarantine (256 MB by default), which counts in the
# resident size: a smaller one keeps -rss_limit_mb a measure of what the parser holds.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# AddressSanitizer keeps the call stack of every allocation and never frees that table. Its fast
# unwinder follows frame pointers, and Debian's boost, libstdc++ and protobuf are built without
# them: a walk through their frames reads heap addresses as return addresses, so each new heap
# address makes a new stack. The sealed store's target allocates through those libraries on every
# input, and the table alone reached the resident limit after about two million inputs; the exact
# unwinder keeps it flat at about 2.5 times the cost of an input.
asan_options_of() {
  case "$1" in
  state_store) echo "$ASAN_OPTIONS:fast_unwind_on_malloc=0" ;;
  *) echo "$ASAN_OPTIONS" ;;
  esac
}

failed=0
summary=()
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  findings=build-fuzz/findings/$t
  mkdir -p "$work" "$findings"
  log=build-fuzz/fuzz-$t.log
  echo "== $t: ${SECONDS_EACH} s"
  status=0
  ASAN_OPTIONS=$(asan_options_of "$t") build-fuzz/fuzz/fuzz_"$t" -rss_limit_mb=256 -max_len="$(max_len_of "$t")" -max_total_time="$SECONDS_EACH" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -m5 -E 'ERROR|fuzz check failed|SUMMARY|terminate' "$log" || true
  fi
  summary+=("$(printf '%-22s %12s %10s %8s %8s %s' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$found")")
done
printf '%-22s %12s %10s %8s %8s %s\n' target executions exec/s edges features findings
printf '%s\n' "${summary[@]}"
exit "$failed"
