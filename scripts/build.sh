#!/usr/bin/env bash
# Configures and builds the project into ${BUILD_DIR:-build} from the CMake preset ${PRESET:-default}
# (CMakePresets.json: default, asan, tsan). Extra arguments go to cmake's configure step.
# TARGETS (space-separated) builds only those targets and what they need; every target without it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --preset "${PRESET:-default}" -B "$BUILD_DIR" "$@" >/dev/null
# shellcheck disable=SC2086 # TARGETS is a list of words
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" ${TARGETS:+--target $TARGETS}
