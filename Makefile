# Build, test and demo front end for qorm. The targets (build, demo, test,
# install-check, asan, fuzz, soak, bench, bench-docs, clean), the build trees
# they use and how they pick the interpreter (scripts/find-python: CPython
# 3.10, else 3.11; PYTHON=... picks one, JOBS=N the parallel jobs) are listed
# in docs/architecture.md, under "Make targets".
#
# Every build, pip's included, is a CMake tree: CMakeLists.txt says what is
# compiled and with which flags; the targets below only pick the options.
#
# Adding a target: pick a build tree, name its package groups, and use the
# helpers below, e.g.
#   ASAN_DIR := build-asan
#   CLEAN_DIRS += $(ASAN_DIR)
#   asan:
#   	$(call ensure_deps,test sanitize)
#   	$(call cmake_build,$(ASAN_DIR),-DQORM_SANITIZE=ON)
#   	$(call run_ctest,$(ASAN_DIR))

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := build
# Targets share build trees, so run them one at a time even under make -j;
# the compilers run in parallel inside each build.
.NOTPARALLEL:
# cmake --build runs make again; keep its "Entering directory" lines out.
MAKEFLAGS += --no-print-directory

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR := build
# The last two are what an editable pip install leaves in tools/, where the
# inspector's module lives.
CLEAN_DIRS := $(BUILD_DIR) qorm.egg-info tools/qorm.egg-info $(wildcard tools/qorm.*.so)

# $(call ensure_deps,GROUPS): install the system packages of these groups.
ensure_deps = scripts/ensure-deps $(1)

# $(call cmake_build,DIR,CMAKE OPTIONS[,TARGETS]): configure DIR with the
# interpreter scripts/find-python picks, then build TARGETS (default all).
# Under make -jN the build shares this make's job slots (hence the leading +,
# which hands them on) instead of starting nproc jobs of its own.
cmake_build = +python=$$(scripts/find-python); $(call tree_build,$(1),"$$python",$(2),$(3))

# $(call tree_build,DIR,PYTHON,CMAKE OPTIONS[,TARGETS]): the same commands
# for a given interpreter, to use inside a recipe line. A tree made for
# another interpreter is made afresh (scripts/configure-tree).
build_jobs = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS))
tree_build = scripts/configure-tree $(1) $(2) $(3); \
	cmake --build $(1) $(build_jobs) $(if $(4),--target $(4))

# $(call run_ctest,DIR[,CTEST OPTIONS]): run the tests registered in DIR.
run_ctest = cd $(1) && ctest --output-on-failure -j $(JOBS) $(2)

# $(call run_python,SCRIPT ARGS,MODULE DIR): run with the built module importable.
run_python = python=$$(scripts/find-python); \
	PYTHONPATH="$(abspath $(2))" "$$python" $(1)

# The test tree of each interpreter version after the first: the Python
# tests alone, since the C++ tests do not depend on the interpreter.
CLEAN_DIRS += build-py3.*

ASAN_DIR := build-asan
CLEAN_DIRS += $(ASAN_DIR)
SOAK_OPS ?= 1000000
FUZZ_SECONDS ?= 60
CLEAN_DIRS += build-fuzz
BENCH_ARGS ?=
CLEAN_DIRS += build-bench build-bench-py3.*

.PHONY: build demo test install-check clean asan soak fuzz bench bench-docs

build:
	$(call ensure_deps,test)
	$(call cmake_build,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Release)

demo:
	$(call ensure_deps,test)
	$(call cmake_build,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Release,qorm)
	$(call run_python,examples/quickstart.py,$(BUILD_DIR))

test:
	$(call ensure_deps,test)
	+found=$$(scripts/find-python --all); mapfile -t pythons <<<"$$found"; \
	for python in "$${pythons[@]}"; do \
		if [[ $$python == "$${pythons[0]}" ]]; then \
			dir=$(BUILD_DIR); options=; \
		else \
			dir=build-py$$("$$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
			options=-DQORM_CPP_TESTS=OFF; \
		fi; \
		printf '\n== make test: %s in %s\n\n' "$$python" "$$dir"; \
		$(call tree_build,$$dir,"$$python",-DCMAKE_BUILD_TYPE=Release $$options); \
		($(call run_ctest,$$dir)); \
	done

install-check:
	$(call ensure_deps,build install-check typecheck)
	JOBS=$(JOBS) scripts/install-check

asan:
	JOBS=$(JOBS) scripts/run-sanitized-tests $(ASAN_DIR)

soak: build
	$(call run_python,bench/soak.py --ops $(SOAK_OPS) --report-every 100000,$(BUILD_DIR))

fuzz:
	$(call ensure_deps,fuzz)
	JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)

bench:
	$(call ensure_deps,test bench)
	JOBS=$(JOBS) bench/run.sh $(BENCH_ARGS)

bench-docs:
	$(call ensure_deps,test bench)
	JOBS=$(JOBS) bench/run.sh --output docs/benchmarks.md $(BENCH_ARGS)

clean:
	rm -rf $(CLEAN_DIRS)
