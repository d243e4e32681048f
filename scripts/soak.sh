#!/usr/bin/env bash
# The soak run's long form: builds the agent program, the signing helper and the Python schema
# modules into ${BUILD_DIR:-build}, then runs tests/soak/soak.py for the hours or minutes given
# (default one hour). It prints the agent's figures after the first 30 % of the run and at the end,
# what it played, the resident size's slope over the second half, and "soak passed" or the failed
# checks. Further arguments go to soak.py (--seed N, --keep DIR).
#
#   scripts/soak.sh --hours N | --minutes M [--seed N] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
length=(--hours 1)
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --hours|--minutes) length=("$1" "$2"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake --preset "${PRESET:-default}" -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target zelvor-ovagent central_sign_tool schemas_generate
export AGENT_BINARY="$PWD/$BUILD_DIR/agent/zelvor-ovagent"
export AGENT_SOURCE_DIR="$PWD"
export AGENT_SCHEMA_PYTHON_DIR="$PWD/$BUILD_DIR/schemas/python"
export CENTRAL_SIGN_TOOL="$PWD/$BUILD_DIR/tests/peers/central_sign_tool"
exec /usr/bin/python3 tests/soak/soak.py "${length[@]}" "${args[@]}"
