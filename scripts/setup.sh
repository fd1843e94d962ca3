#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when all are
# present it only checks and returns.
#
#   scripts/setup.sh       everything: running and testing (scripts/test.sh)
#   scripts/setup.sh run   only running: building the Linux programs without
#                          their tests (BUILD_TESTING=OFF), and what the demo
#                          uses to make the sample disk and read it
set -euo pipefail

# Building tarnwick, tarnwick-host and tarnwick-server; making an ext4 image
# (mke2fs) and reading it through NBD (nbdcopy, nbdinfo, qemu-img), and the
# hosts' HTTP routes (curl).
run_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libcli11-dev
  coreutils mawk e2fsprogs libnbd-bin qemu-utils curl
)

# The tests, the Windows cross build under wine, the fuzzers (clang), the
# benchmarks and their report, the network namespaces of the café tests, the
# parser that the tests read /metrics answers with, and the status page's
# browser test and its benchmark (headless chromium, about 490 MB).
test_packages=(
  python3-libnbd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64
  clang libclang-rt-14-dev
  nbdkit fio iproute2 gnuplot jq python3 python3-prometheus-client faketime
  chromium
)

case "${1:-}" in
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
