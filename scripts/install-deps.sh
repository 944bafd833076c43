#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# This is the one list of dependencies. Runs as root (no sudo), idempotent.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config python3
  # the loader runs its scripts as "python"
  python-is-python3
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # storage
  librocksdb-dev rocksdb-tools libsnappy-dev
  # allocator
  libjemalloc-dev
  # RPC and messages
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  # formats and utilities
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  libssl-dev zlib1g-dev libboost-dev
  # MessagePack documents are only built in tests
  libmsgpack-cxx-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: missing packages (${missing[*]}) and not running as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
