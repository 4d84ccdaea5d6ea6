#!/usr/bin/env bash
# Installs the Debian packages this project needs that the machine lacks.
#
#   tools/install-prerequisites.sh        what the README's set-up commands
#                                         need: build, tests, main job
#   tools/install-prerequisites.sh --ci   that, and what only .ci/run needs
#                                         (fuzzing, format check, Windows build)
#
# Installed packages are found with dpkg; only the missing ones are installed,
# with apt-get (as root, or else through sudo). When nothing is missing it says
# so in one line and changes nothing. When it cannot install, it names the
# packages to install and fails. On a system without dpkg it changes nothing:
# install the prerequisites by hand (README, Prerequisites).
set -euo pipefail

# The README's commands: CMake and Ninja, GCC, the libraries the tests, the
# benchmarks and the quarnel-dat command build against, and the Python module
# with its pytest suite.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev pybind11-dev python3-dev python3-pytest python3-numpy)
# CI only: Clang and its sanitizer runtimes for the fuzz targets, the format
# check (clang-format, and git for the list of files), and the Windows build
# (MinGW-w64 cross compiler, wine to run its tests, GoogleTest's sources to
# build it for Windows).
ci_packages=(clang libclang-rt-14-dev clang-format git g++-mingw-w64-x86-64 wine64 googletest)

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

case "$#:${1:-}" in
    0:) ;;
    1:--ci) packages+=("${ci_packages[@]}") ;;
    1:-h | 1:--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
    echo "prerequisites: no dpkg and apt-get here; install them by hand (README, Prerequisites)"
    exit 0
fi

installed() {
    [[ "$(dpkg -s "$1" 2>/dev/null)" == *$'\nStatus: install ok installed\n'* ]]
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    echo "prerequisites: all ${#packages[@]} packages installed"
    exit 0
fi

give_up() {
    echo "prerequisites: $1; install these Debian packages as root:" >&2
    echo "    apt-get install ${missing[*]}" >&2
    exit 1
}

as_root=()
if [[ "$(id -u)" -ne 0 ]]; then
    command -v sudo >/dev/null || give_up "not root and no sudo"
    as_root=(sudo)
fi

echo "prerequisites: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q || give_up "${as_root[*]:+${as_root[*]} }apt-get update failed"
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    give_up "${as_root[*]:+${as_root[*]} }apt-get install failed"

still=()
for package in "${missing[@]}"; do
    installed "$package" || still+=("$package")
done
if ((${#still[@]})); then
    missing=("${still[@]}")
    give_up "still missing after apt-get install"
fi
