#!/bin/sh
# Builds the fuzz targets through CMake (fuzz/build.sh) and runs each for a
# bounded time, starting from its committed seed corpus (fuzz/corpus/<name>/).
# The corpus is copied to a scratch folder first, so new inputs found on the
# way never touch the committed files. Exits non-zero when a target crashes,
# leaks, trips a sanitizer or fails one of its own checks; the failing input
# is saved as fuzz/artifacts/<name>-crash-... (git-ignored) and can be
# replayed with build-fuzz/<name>_fuzzer <file>.
#
#   fuzz/run.sh                 every target, 60 seconds each
#   fuzz/run.sh 30              every target, 30 seconds each
#   fuzz/run.sh load            the load target, 60 seconds
#   fuzz/run.sh load 60         the same, with the time given
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${QORM_FUZZ_BUILD:-$root/build-fuzz}

seconds=60
targets=
for arg in "$@"; do
    case $arg in
        *[!0-9]*|'') targets="$targets $arg" ;;
        *) seconds=$arg ;;
    esac
done
if [ -z "$targets" ]; then
    targets=$(for f in "$root"/fuzz/*_fuzzer.cpp; do basename "$f" _fuzzer.cpp; done)
fi

# shellcheck disable=SC2086  # target names have no spaces
"$root/fuzz/build.sh" $targets

mkdir -p "$root/fuzz/artifacts"
status=0
for target in $targets; do
    scratch=$(mktemp -d "$out/corpus-$target.XXXXXX")
    if [ -d "$root/fuzz/corpus/$target" ]; then
        cp "$root/fuzz/corpus/$target"/* "$scratch"/ 2>/dev/null || true
    fi
    echo "fuzzing $target for $seconds s"
    if ! "$out/${target}_fuzzer" "$scratch" \
            -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$root/fuzz/artifacts/$target-"; then
        echo "fuzz/run.sh: $target failed" >&2
        status=1
    fi
    rm -rf "$scratch"
done
exit $status
