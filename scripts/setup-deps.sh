#!/usr/bin/env bash
# Installs the Debian packages murl needs to build, test and demonstrate.
# Idempotent: does nothing when every package is already installed, and
# refreshes the package index once otherwise.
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
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All required packages are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
