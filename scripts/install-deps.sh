#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgit2-dev libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev
  libboost1.81-dev libboost-json1.81-dev
  libyaml-dev libtomlplusplus-dev libre2-dev libicu-dev
  libspdlog-dev libfmt-dev
  libzstd-dev liblzma-dev libbz2-dev libzip-dev libpng-dev libgumbo-dev libbrotli-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
