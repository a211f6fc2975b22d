"""Builds the extension module `qorm` for `pip install .`.

The sources are those of CMake's `qorm` target with the interpreter's
allocator (module/allocation.cpp), listed in sorted order so that every
build compiles and links them the same way.

pybind11's setup helpers are used when the pybind11 Python package is
importable. Debian ships pybind11's headers (pybind11-dev, in
/usr/include/pybind11) but no pybind11 package for Python 3.10, and
`pip install --no-build-isolation .` in a fresh venv has none either, so
without the package this falls back to a plain setuptools Extension compiled
with the same flags against the headers it finds.
"""

import glob
import os
import re
import sys

from setuptools import Extension, setup

SOURCES = [
    "module/allocation.cpp",
    "module/convert.cpp",
    "module/pybind_internals.cpp",
    "module/qorm.cpp",
    "store/dump.cpp",
    "store/fault_injection.cpp",
    "store/record.cpp",
    "store/table.cpp",
]

# A change to any header rebuilds the module.
HEADERS = sorted(glob.glob("store/*.hpp") + glob.glob("module/*.hpp"))

# pyproject.toml pins the 2.10 series; the headers found here must match it.
PYBIND11_SERIES = (2, 10)

DEFINE_MACROS = [("PYBIND11_DETAILED_ERROR_MESSAGES", None)]
# -g0 as pybind11's helpers do: the interpreter's own flags ask for debug
# information, which would make the installed module several times larger.
COMPILE_ARGS = ["-O3", "-g0"]


def pybind11_header_version(include_dir):
    """Returns (major, minor, patch) read from the headers in include_dir."""
    common = os.path.join(include_dir, "pybind11", "detail", "common.h")
    with open(common, encoding="utf-8") as header:
        text = header.read()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        match = re.search(r"#define PYBIND11_VERSION_%s (\S+)" % part, text)
        parts.append(match.group(1) if match else "?")
    return tuple(int(p) if p.isdigit() else p for p in parts)


def find_pybind11_include():
    """Returns the directory that holds pybind11/pybind11.h, or exits."""
    candidates = []
    try:
        import pybind11

        candidates.append(pybind11.get_include())
    except ImportError:
        pass
    candidates += ["/usr/include", "/usr/local/include"]
    for include_dir in candidates:
        if os.path.isfile(os.path.join(include_dir, "pybind11", "pybind11.h")):
            return include_dir
    sys.exit(
        "qorm: pybind11 headers not found (looked in %s); install Debian's "
        "pybind11-dev (apt-get install pybind11-dev) or pybind11 %d.%d "
        "from PyPI" % (", ".join(candidates), *PYBIND11_SERIES)
    )


def check_pybind11_series(include_dir):
    version = pybind11_header_version(include_dir)
    if tuple(version[:2]) != PYBIND11_SERIES:
        sys.exit(
            "qorm: needs pybind11 %d.%d, but the headers in %s are %s"
            % (*PYBIND11_SERIES, include_dir, ".".join(map(str, version)))
        )


def make_extension():
    try:
        from pybind11.setup_helpers import Pybind11Extension
    except ImportError:
        Pybind11Extension = None

    if Pybind11Extension is not None:
        import pybind11

        check_pybind11_series(pybind11.get_include())
        # Adds pybind11's include dir, -std=c++17 and -fvisibility=hidden.
        return Pybind11Extension(
            "qorm",
            SOURCES,
            depends=HEADERS,
            cxx_std=17,
            define_macros=DEFINE_MACROS,
            extra_compile_args=COMPILE_ARGS,
        )

    include_dir = find_pybind11_include()
    check_pybind11_series(include_dir)
    return Extension(
        "qorm",
        SOURCES,
        depends=HEADERS,
        include_dirs=[include_dir],
        define_macros=DEFINE_MACROS,
        extra_compile_args=["-std=c++17", "-fvisibility=hidden"] + COMPILE_ARGS,
        language="c++",
    )


setup(
    ext_modules=[make_extension()],
    # The package is the extension module alone; without this setuptools
    # would take the project's folders for Python packages.
    py_modules=[],
    # The type stubs: a stub-only package installed beside the module, since
    # a single-module distribution cannot carry a py.typed marker.
    packages=["qorm-stubs"],
    package_data={"qorm-stubs": ["__init__.pyi"]},
    # Keep setuptools' objects apart from the CMake build that also lives in
    # build/.
    options={"build": {"build_base": "build/setuptools"}},
)
