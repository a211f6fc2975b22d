#!/bin/sh
# Builds every fuzz target (fuzz/<name>_fuzzer.cpp) with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, against the store's
# sources compiled with coverage instrumentation and the allocation-failure
# switch. The binaries go to build-fuzz/<name>_fuzzer, or under $QORM_FUZZ_BUILD.
#
#   fuzz/build.sh            build all targets
#   fuzz/build.sh load       build fuzz/load_fuzzer.cpp only
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${QORM_FUZZ_BUILD:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/store"

flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=all -DQORM_FAULT_INJECTION -I$root/store"

# The store itself: instrumented for coverage, no fuzzer main.
objects=
for source in record table fault_injection dump replace allocation; do
    object=$out/store/$source.o
    $cxx $flags -fsanitize=fuzzer-no-link,address,undefined -c "$root/store/$source.cpp" -o "$object"
    objects="$objects $object"
done

if [ $# -gt 0 ]; then targets=$*; else
    targets=$(for f in "$root"/fuzz/*_fuzzer.cpp; do basename "$f" _fuzzer.cpp; done)
fi
for target in $targets; do
    source=$root/fuzz/${target}_fuzzer.cpp
    [ -f "$source" ] || { echo "fuzz/build.sh: no target $source" >&2; exit 2; }
    # shellcheck disable=SC2086  # $objects is a list of paths without spaces
    $cxx $flags -fsanitize=fuzzer,address,undefined "$source" $objects -o "$out/${target}_fuzzer"
    echo "built $out/${target}_fuzzer"
done
