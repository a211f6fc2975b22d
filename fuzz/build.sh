#!/bin/sh
# Builds the fuzz targets (fuzz/<name>_fuzzer.cpp) through CMake: a tree
# configured with -DQORM_FUZZ=ON and clang++, where fuzz/CMakeLists.txt
# compiles them with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# against the store built for fuzzing. The binaries go to
# build-fuzz/<name>_fuzzer, or under $QORM_FUZZ_BUILD; CXX_FUZZ picks the
# compiler when that tree is first configured (default clang++), JOBS the
# number of parallel compile jobs.
#
#   fuzz/build.sh            build all targets
#   fuzz/build.sh load       build fuzz/load_fuzzer.cpp only
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${QORM_FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ $# -gt 0 ]; then targets=$*; else
    targets=$(for f in "$root"/fuzz/*_fuzzer.cpp; do basename "$f" _fuzzer.cpp; done)
fi
names=
for target in $targets; do
    [ -f "$root/fuzz/${target}_fuzzer.cpp" ] || { echo "fuzz/build.sh: no target $root/fuzz/${target}_fuzzer.cpp" >&2; exit 2; }
    names="$names ${target}_fuzzer"
done

cmake -S "$root" -B "$out" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DQORM_FUZZ=ON >/dev/null
# shellcheck disable=SC2086  # $names is a list of target names without spaces
cmake --build "$out" -j "$jobs" --target $names
for name in $names; do
    echo "built $out/$name"
done
