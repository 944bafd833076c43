#!/usr/bin/env bash
# The demo: on a fresh Debian 12 machine, as root, installs what the project
# needs, builds the loader, the sorter and the stand-in server (release
# preset, ./build), starts a leader and two followers of the stand-in server
# on 127.0.0.1 and loads the sample graph of demo/ into them with every stage
# switched on, then prints what the leader ingested and a one-line summary.
#
# Usage: bash scripts/demo.sh [options of scripts/demo_load.sh]
#
# Everything the load writes goes under its work folder (default
# ${TMPDIR:-/tmp}/zarn_demo, see --work-dir); the build goes to ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Installing the dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh

echo "== Building zarn_direct_load, zarn_sort and velmora_stand_in (release preset, ./build)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zarn_direct_load zarn_sort velmora_stand_in

echo "== Loading the sample graph (scripts/demo_load.sh)"
exec bash scripts/demo_load.sh --build-dir build "$@"
