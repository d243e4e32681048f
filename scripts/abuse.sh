#!/usr/bin/env bash
# Runs the abuse harness (tests/abuse/abuse.py) with every shape of every input through the agent
# under the stand-in peers, and prints its table (one row per input and shape: bytes sent, peak RSS
# growth, log bytes, worst latency, verdict); the table is also written to ${TABLE:-build/abuse.txt}.
# The test command runs its short pass (one or two shapes an input, ctest's abuse_* tests). Extra
# arguments go to the harness (--group NAME, --only REGEX). Root only: it connects as another user.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
TARGETS="zelvor-ovagent central_sign_tool abuse_keywords abuse_heap_probe" scripts/build.sh
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
python_dir=$(sed -n 's/^AGENT_SCHEMA_PYTHON_DIR:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
env AGENT_SCHEMA_PYTHON_DIR="$python_dir" AGENT_SOURCE_DIR="$PWD" AGENT_BINARY="$BUILD_DIR/agent/zelvor-ovagent" \
    CENTRAL_SIGN_TOOL="$BUILD_DIR/tests/peers/central_sign_tool" ABUSE_KEYWORDS="$BUILD_DIR/tests/abuse/abuse_keywords" \
    ABUSE_HEAP_PROBE_LIBRARY="$BUILD_DIR/tests/abuse/abuse_heap_probe.so" \
    /usr/bin/python3 tests/abuse/abuse.py --all-shapes --table "${TABLE:-$BUILD_DIR/abuse.txt}" "$@"
