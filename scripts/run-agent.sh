#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs its main job under the stand-in peers
# (tests/integration/main_job.py): the stand-in configuration daemon starts and configures the
# agent and asks it to connect to the stand-in central server; the agent logs in there and sends
# its opening lines and requests; after a few seconds it is stopped with SIGTERM (exit status 107)
# and its log is shown. Extra arguments go to main_job.py (e.g. --run-for 30).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR scripts/build.sh
"$BUILD_DIR/agent/zelvor-ovagent" --version
/usr/bin/python3 tests/integration/main_job.py "$BUILD_DIR/agent/zelvor-ovagent" \
  "$BUILD_DIR/tests/peers/central_sign_tool" "$BUILD_DIR/schemas/python" "$@"
