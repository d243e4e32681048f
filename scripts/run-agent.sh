#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
"${BUILD_DIR:-build}/agent/zelvor-ovagent" --version
