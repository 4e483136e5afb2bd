#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine (as root).
# Packages already present are not fetched again.
set -euo pipefail

packages=(cmake g++ make pkgconf libgtest-dev libgmock-dev libsqlite3-dev sqlite3 python3-dev python3-numpy
  python3-pytest
  python3-venv python3-setuptools python3-wheel python3-distributed python3-tqdm python3-sklearn
  dataset-fashion-mnist)
# --bench: benchmark peers; --fuzz: clang and its libFuzzer runtime
# (scripts/fuzz.sh). Both may be given.
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libbenchmark-dev libfaiss-dev libopenblas0-pthread python3-matplotlib
      python3-faiss python3-hnswlib) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The SQLite benchmark's peer: sqlite-vec's vec0.so from npm, into a build
# folder (never committed).
if [[ " $* " == *" --bench "* ]]; then
  cd "$(dirname "$0")/.."
  vec0=build-sqlite-vec/node_modules/sqlite-vec-linux-x64/vec0.so
  if [[ ! -f $vec0 && $(uname -m) == x86_64 ]]; then
    echo "setup: fetching sqlite-vec-linux-x64@0.1.9 with npm"
    if ! command -v npm >/dev/null; then
      if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
    fi
    mkdir -p build-sqlite-vec
    npm install --prefix build-sqlite-vec --no-audit --no-fund --no-save sqlite-vec-linux-x64@0.1.9 >/dev/null
  fi
fi
