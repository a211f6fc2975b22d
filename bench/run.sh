#!/usr/bin/env bash
# Builds the optimised qorm module, the floor module and the core
# microbenchmarks, runs the microbenchmarks, then the side-by-side benchmark,
# which prints its tables and writes its report into the build tree
# (BENCH_BUILD_DIR/benchmarks.md) unless --output names another file.
# `make bench` calls this; `make bench-docs` passes --output docs/benchmarks.md.
#
#   bench/run.sh [bench.py options, e.g. --huge, --repeat 7 or --output FILE]
#
# Environment: PYTHON (a CPython 3.10, else scripts/find-python picks one),
# BENCH_BUILD_DIR (default build-bench), JOBS (parallel compile jobs).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_dir=${BENCH_BUILD_DIR:-build-bench}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
python=$(scripts/find-python)

cmake -S . -B "$build_dir" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release \
    -DQORM_BENCH=ON -DQORM_TESTS=OFF -DQORM_SANITIZE=OFF -DQORM_FAULT_INJECTION=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target qorm qorm_floor core_bench

core_json="$build_dir/core_bench.json"
"$build_dir/bench/core_bench" --benchmark_min_time=0.2 \
    --benchmark_out="$core_json" --benchmark_out_format=json
"$python" bench/bench.py --build-dir "$build_dir" --core-json "$core_json" "$@"
