#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

# The decoders and the server client read bytes we do not control; their
# tests also run under AddressSanitizer and UndefinedBehaviorSanitizer. (The
# whole suite runs there with `ctest --preset asan`; here the list stays short
# so that the test command keeps to its time on two cores.)
sanitized_tests=(
  tests/common/proto/proto_test
  tests/common/data_type/msgpack/msgpack_test
  tests/common/data_type/data_set_test
  tests/common/client_lib/client_lib_test
)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target "${sanitized_tests[@]##*/}"
for t in "${sanitized_tests[@]}"; do
  echo "== sanitizer run: ${t##*/}"
  "build-asan/$t" --gtest_brief=1
done

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
