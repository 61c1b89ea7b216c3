#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, as root (through sudo otherwise).
#   bash scripts/deps.sh         what building the library, its tests and the examples needs
#   bash scripts/deps.sh test    that, and the tools of the full test run (clang with its
#                                sanitizer runtimes, clang-format, Google Benchmark)
# Both the main job and scripts/test.sh install through here, so the lists cannot drift.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config git
       libgtest-dev libgmock-dev
       libluajit-5.1-dev libcjson-dev libsamplerate0-dev libsndfile1-dev)
test=(clang clang-format libclang-rt-14-dev libbenchmark-dev)

case "${1:-build}" in
    build) packages=("${build[@]}") ;;
    test) packages=("${build[@]}" "${test[@]}") ;;
    *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "missing packages: ${missing[*]}; install them as root" >&2
        exit 1
    fi
    as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
