#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present already.
set -euo pipefail

packages=(
  build-essential cmake make ninja-build pkg-config clang clang-format clang-tidy
  libboost1.81-dev libboost-json1.81-dev libssl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 wrk apache2-utils nginx-light
  clang libclang-rt-14-dev llvm
  libfuse3-dev fuse3 etcd-server
  chromium
  openssl python3-prometheus-client
  libpq-dev postgresql
  patroni python3-etcd nftables iproute2
  xfsprogs
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
