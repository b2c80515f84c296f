#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet:
# Debian packages for the C/C++ libraries, then the Python packages.
set -euo pipefail

DEB_PACKAGES=(g++ make pkg-config ccache libgsl-dev libfftw3-dev libeigen3-dev libboost-dev
              nlohmann-json3-dev libcurl4-openssl-dev libgtest-dev)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

PY=${PYTHON:-python3}
# The Python packages come from requirements-dev.txt alone; pip leaves what already satisfies it.
"$PY" -m pip install -q --disable-pip-version-check -r "$(dirname "$0")/../requirements-dev.txt"
