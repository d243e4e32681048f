#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it under the stand-in configuration
# daemon (tests/peers/setrond_standin.py): the agent asks for its settings, is configured
# (its log is shown), and is stopped with SIGTERM (exit status 107).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR scripts/build.sh
"$BUILD_DIR/agent/zelvor-ovagent" --version
AGENT_SCHEMA_PYTHON_DIR="$BUILD_DIR/schemas/python" /usr/bin/python3 tests/peers/setrond_standin.py \
  "$BUILD_DIR/agent/zelvor-ovagent" "$@"
