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
if [ "${AGENT_SANITIZE:-0}" = thread ]; then
  export BUILD_DIR=${BUILD_DIR:-build-tsan}
  PRESET=tsan scripts/build.sh
elif [ "${AGENT_SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  PRESET=asan scripts/build.sh
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/build.sh
fi
cd "$BUILD_DIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300
