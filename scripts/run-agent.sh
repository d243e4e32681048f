#!/usr/bin/env bash
# Installs the dependencies, builds the agent program and the two helpers the stand-ins need
# (nothing else), and runs the agent's main job under the stand-in peers
# (tests/integration/main_job.py): configured by the stand-in configuration daemon, it connects to
# the stand-in central server and logs in, receives a configuration and a schedule, runs a scan
# the server orders (the stand-in file-check daemon finds a threat), runs its scheduled job, takes
# an update (download, check, install request), answers a file-service listing and is stopped.
# One line per step; the agent's full log stays in the file named at the end.
# Extra arguments go to main_job.py (--log FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR TARGETS="zelvor-ovagent central_sign_tool schemas_generate" scripts/build.sh
"$BUILD_DIR/agent/zelvor-ovagent" --version
/usr/bin/python3 tests/integration/main_job.py "$BUILD_DIR/agent/zelvor-ovagent" \
  "$BUILD_DIR/tests/peers/central_sign_tool" "$BUILD_DIR/schemas/python" "$@"
