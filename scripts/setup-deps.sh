#!/usr/bin/env bash
# Installs the Debian packages murl needs to build, test and demonstrate.
# Idempotent: does nothing when every package is already installed, and
# refreshes the package index once otherwise. Then installs the test-only
# npm packages the ML-KEM tests compare against (tests/crypto/mlkem_oracle,
# pinned by its package-lock.json) unless they are there already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache clang clang-format
  libssl-dev libargon2-dev libutf8proc-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtss2-dev
  swtpm swtpm-tools tpm2-tools tmux
  python3 python3-argon2 python3-cryptography argon2
  groff man-db iproute2 procps zsh dpkg-dev libclang-rt-14-dev
  systemd pamtester
  libpam0g-dev passwd login
  libseccomp-dev
  valgrind nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm (other builds of it bring their own).
if ! command -v npm >/dev/null &&
  ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q "install ok installed"; then
  missing+=(npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "All required packages are installed."
else
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

oracle="$(dirname "$0")/../tests/crypto/mlkem_oracle"
if [ ! -f "$oracle/node_modules/.package-lock.json" ] ||
  [ "$oracle/package-lock.json" -nt "$oracle/node_modules/.package-lock.json" ]; then
  echo "Installing the ML-KEM test oracles (npm ci in tests/crypto/mlkem_oracle)"
  (cd "$oracle" && npm ci --no-audit --no-fund)
fi
