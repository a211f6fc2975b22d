#!/usr/bin/env bash
# Builds the optimised qorm module, the floor module and the core
# microbenchmarks, runs the microbenchmarks, then the side-by-side benchmark,
# which prints its tables and writes its report into the build tree
# (BENCH_BUILD_DIR/benchmarks.md) unless --output names another file.
# `make bench` calls this; `make bench-docs` passes --output docs/benchmarks.md.
#
#   bench/run.sh [bench.py options, e.g. --huge, --repeat 7 or --output FILE]
#
# The benchmark runs under each interpreter version scripts/find-python
# --all lists, first target first (CPython 3.10, then 3.11), each with its
# own modules in its own tree: BENCH_BUILD_DIR for the first, and
# BENCH_BUILD_DIR-py3.11 for 3.11, where that run writes its own full report.
# The microbenchmarks do not depend on the interpreter and run once. With
# more than one version, bench/side_by_side.py then adds the figures of the
# others to the first's report, side by side with its own.
#
# Environment: PYTHON (a CPython 3.10 or 3.11, the only one then; else
# scripts/find-python picks them), BENCH_BUILD_DIR (default build-bench),
# JOBS (parallel compile jobs).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_dir=${BENCH_BUILD_DIR:-build-bench}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
found=$(scripts/find-python --all)
mapfile -t pythons <<<"$found"

# The report of the first run: where --output puts it, else its tree's.
output=$build_dir/benchmarks.md
write=true
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
    case ${arguments[i]} in
        --output) output=${arguments[i + 1]:-} ;;
        --output=*) output=${arguments[i]#--output=} ;;
        --no-write) write=false ;;
    esac
done
# The runs after the first write into their own trees.
other_arguments=()
for ((i = 0; i < ${#arguments[@]}; i++)); do
    case ${arguments[i]} in
        --output) i=$((i + 1)) ;;
        --output=*) ;;
        *) other_arguments+=("${arguments[i]}") ;;
    esac
done

trees=()
for python in "${pythons[@]}"; do
    if [[ $python == "${pythons[0]}" ]]; then
        tree=$build_dir
        targets=(qorm qorm_floor core_bench)
    else
        tree=$build_dir-py$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
        targets=(qorm qorm_floor)
    fi
    trees+=("$tree")
    echo "bench/run.sh: building $tree for $python" >&2
    scripts/configure-tree "$tree" "$python" -DCMAKE_BUILD_TYPE=Release \
        -DQORM_BENCH=ON -DQORM_TESTS=OFF -DQORM_SANITIZE=OFF -DQORM_FAULT_INJECTION=OFF >/dev/null
    cmake --build "$tree" -j "$jobs" --target "${targets[@]}"
done

core_json="$build_dir/core_bench.json"
"$build_dir/bench/core_bench" --benchmark_min_time=0.2 \
    --benchmark_out="$core_json" --benchmark_out_format=json

reports=()
for ((n = 0; n < ${#pythons[@]}; n++)); do
    python=${pythons[n]}
    printf '\n==== bench.py under %s\n\n' "$python"
    if [[ $n -eq 0 ]]; then
        "$python" bench/bench.py --build-dir "${trees[n]}" --core-json "$core_json" "$@"
        reports+=("$output")
    else
        "$python" bench/bench.py --build-dir "${trees[n]}" --core-json "$core_json" \
            ${other_arguments[@]+"${other_arguments[@]}"}
        reports+=("${trees[n]}/benchmarks.md")
    fi
done

if $write && [[ ${#reports[@]} -gt 1 ]]; then
    "${pythons[0]}" bench/side_by_side.py "${reports[@]}"
fi
