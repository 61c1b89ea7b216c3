#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, and runs every test three ways:
# a release build that also builds (but does not run) the benchmark programs, then installed
# into a temporary prefix with a host built against the install; an address + undefined-
# behaviour sanitizer build; and the threaded tests under the thread sanitizer. Then runs
# each fuzz target for a fixed time from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

echo "== format"
# One style for every C and C++ source, kept by clang-format and .clang-format.
sources=$(git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null ||
          find foundation model timeline audio scripting engine include tests bench fuzz examples -name '*.[ch]' -o -name '*.cpp')
unformatted=$(echo "$sources" | xargs clang-format --dry-run 2>&1 | grep -o '^[^:]*:[0-9]*' | cut -d: -f1 | sort -u || true)
if [ -n "$unformatted" ]; then
    echo "not formatted (run clang-format -i on them):"
    echo "$unformatted"
    exit 1
fi

jobs=$(nproc)
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp

echo "== release build, with the benchmark programs"
# The benchmarks are built, never run (timings say nothing on a shared CI machine), so that
# a change to what they call cannot leave them broken unseen.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_BENCH=ON >/dev/null
ninja -C build/release
# Named one by one as well: a program under bench/ that the build no longer knows fails here.
benches=()
for f in bench/*_bench.cpp; do
    b=${f##*/}
    benches+=("${b%.cpp}")
done
ninja -C build/release "${benches[@]}"
echo "benchmarks built (not run): ${benches[*]}"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== install, and build a host against the installed library"
# A host outside the tree builds examples/info.c through pkg-config and through the CMake
# package, seeing only what was installed; only the public header may be installed.
run_host() {
    local out
    out=$("$1")
    grep -q '^version 0\.1\.0$' <<<"$out" || { echo "$1 printed:"; echo "$out"; exit 1; }
}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
headers=$(cd "$prefix" && find . -name '*.h*' | sort | paste -sd' ')
if [ "$headers" != "./include/tembric.h" ]; then
    echo "installed headers: $headers (only include/tembric.h may be)"
    exit 1
fi
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exists --print-errors tembric
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror examples/info.c -o "$prefix/info-pkgconfig" \
   $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tembric) -Wl,-rpath,"$prefix/lib"
run_host "$prefix/info-pkgconfig"
cmake -S tests/install_consumer -B "$prefix/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCE="$PWD/examples/info.c" >/dev/null
ninja -C "$prefix/consumer" >/dev/null
run_host "$prefix/consumer/host"
echo "pkg-config and find_package hosts built and ran"

echo "== address + undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== allocator replacements under GCC's sanitizers, switched on through the compiler flags"
# A test that replaces malloc and free runs its replacements before the sanitizer's runtime
# is up, and GCC's runtimes differ from clang's. Users switch them on through CMAKE_*_FLAGS,
# not TQ_SANITIZE. Only those executables are built here: the whole suite ran under clang's
# sanitizers above, and under GCC's it would cost this run several minutes more.
replacing=$(grep -l -E 'void \*malloc\(size_t' tests/*/*_test.cpp |
            sed -E 's#^tests/([a-z]+)/([a-z0-9_]+)\.cpp$#\1_\2#' | paste -sd' ')
if [ -n "$replacing" ]; then
    gcc_asan="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    cmake -S . -B build/gcc-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
          -DCMAKE_C_FLAGS="$gcc_asan" -DCMAKE_CXX_FLAGS="$gcc_asan" -DCMAKE_EXE_LINKER_FLAGS="$gcc_asan" \
          -DCMAKE_SHARED_LINKER_FLAGS="$gcc_asan" >/dev/null
    # shellcheck disable=SC2086
    ninja -C build/gcc-asan $replacing
    ctest --test-dir build/gcc-asan --output-on-failure -j "$jobs" -R "^($(echo "$replacing" | tr ' ' '|'))\$"
fi

echo "== thread sanitizer (tests that start threads)"
threaded=$(grep -l -E 'std::thread|pthread_create|tq_timeline_thread_start|on_small_stack' tests/*/*_test.cpp |
           sed -E 's#^tests/([a-z]+)/([a-z0-9_]+)\.cpp$#\1_\2#' | paste -sd' ')
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ_TSAN=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
if [ -n "$threaded" ]; then
    # shellcheck disable=SC2086
    ninja -C build/tsan $threaded
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
        -R "^($(echo "$threaded" | tr ' ' '|'))\$"
fi

echo "== fuzzing"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ_FUZZ=ON -DTQ_SANITIZE=ON -DTQ_BUILD_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fuzzers=(sfz_parse_fuzz:60:fuzz/corpus/sfz_parse
         track_reader_fuzz:60:tests/model/documents
         osc_decode_fuzz:30:fuzz/corpus/osc_decode
         decoder_fuzz:30:fuzz/corpus/decoder
         script_fuzz:60:fuzz/corpus/script
         engine_fuzz:60:fuzz/corpus/engine)
names=()
for f in "${fuzzers[@]}"; do names+=("${f%%:*}"); done
ninja -C build/fuzz "${names[@]}"
passed=0
failed=0
for f in "${fuzzers[@]}"; do
    IFS=: read -r name seconds seeds <<<"$f"
    work=build/fuzz/corpus-$name
    rm -rf "$work" && mkdir -p "$work"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    if build/fuzz/$name -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            "$work" >build/fuzz/$name.log 2>&1; then
        echo "$name: ${seconds}s clean ($(grep -o 'stat::number_of_executed_units: *[0-9]*' build/fuzz/$name.log | grep -o '[0-9]*$') runs)"
        passed=$((passed + 1))
    else
        echo "$name: FAILED"
        tail -n 40 build/fuzz/$name.log
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
