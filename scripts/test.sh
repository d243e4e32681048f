#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test (ctest).
# AGENT_SANITIZE=1 builds into build-asan with AddressSanitizer and UndefinedBehaviorSanitizer.
# AGENT_SANITIZE=thread builds into build-tsan with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# Every C++ source keeps the repository's format (.clang-format).
find libs framework schemas agent ov bench tests fuzz \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
tsan_reports=
if [ "${AGENT_SANITIZE:-0}" = thread ]; then
  export BUILD_DIR=${BUILD_DIR:-build-tsan}
  PRESET=tsan scripts/build.sh
  # A report ends the program that makes it at once with status 66 and is written to a file of
  # its own: a test whose program reports fails, and a report of an agent that a test drives
  # and then kills fails the run below. tests/tsan.supp names the third-party frames whose reports
  # are known to be false, each with its reason. Options given by the caller come last and win.
  tsan_reports=$(realpath "$BUILD_DIR")/tsan-reports
  rm -rf "$tsan_reports"
  mkdir -p "$tsan_reports"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
elif [ "${AGENT_SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  PRESET=asan scripts/build.sh
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/build.sh
fi
cd "$BUILD_DIR"
status=0
# Two slots a core (JOBS cores): a test program's case takes two, a test that drives the agent under
# the stand-in peers, waiting most of its time, one (cmake/helpers.cmake).
ctest --output-on-failure -j "$((2 * ${JOBS:-$(nproc)}))" --timeout 300 || status=$?
if [ -n "$tsan_reports" ] && [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/*
  echo "ThreadSanitizer reports: $(ls "$tsan_reports" | wc -l) (in $tsan_reports)" >&2
  status=1
fi
exit "$status"
