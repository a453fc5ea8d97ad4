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

# Node.js with npm runs the OpenAPI linter (docs/lint); a Node.js that brings its own npm is kept.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The OpenAPI linter from the npm registry, at the versions of its package-lock.json; installed
# again only when the lock file changed. Only the tests need it, so a machine that cannot reach
# the registry still builds and runs the server (the OpenAPI tests then fail, saying so).
lint_dir="$(cd "$(dirname "$0")/../docs/lint" && pwd)"
if ! cmp -s "$lint_dir/package-lock.json" "$lint_dir/node_modules/.installed-lock.json"; then
  echo "install-deps: installing the OpenAPI linter (npm ci in docs/lint)"
  if (cd "$lint_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    cp "$lint_dir/package-lock.json" "$lint_dir/node_modules/.installed-lock.json"
  else
    echo "install-deps: npm ci in docs/lint failed; tests/e2e/openapi_test.py needs it" >&2
  fi
fi
