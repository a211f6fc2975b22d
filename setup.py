"""Builds and installs qorm for `pip install .` by running CMake.

CMakeLists.txt is the only description of how qorm is built: this file names
no source and no flag. build_ext configures a Release tree with the tests
off, for the interpreter that runs this file (the venv's, under pip: CPython
3.10 or 3.11, which the wheel's tag names), builds CMake's `qorm` target into
the folder where setuptools expects the extension, and so installs the same
optimised module that `make build` and `make bench` make. Beside it go
the type stubs (qorm-stubs) and the dump inspector, the module
qorm_inspect, with its console command `qorm-inspect`.

Needs cmake (3.18 or newer), a C++17 compiler and pybind11 2.10.2 or a later
2.10.x: the headers and CMake files of Debian's pybind11-dev, or the pybind11
Python package, which is used when it is importable (as in pip's isolated
build environment).
CMAKE_ARGS adds options to the configure step; CMAKE_BUILD_PARALLEL_LEVEL
(or `build_ext --parallel N`) sets the number of compile jobs, which is
otherwise the number of processors.
"""

import os
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    """An extension module that CMake builds as the target `target`."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("qorm: cmake not found; install it (apt-get install cmake) and try again")
        module_path = os.path.abspath(self.get_ext_fullpath(ext.name))
        output_dir = os.path.dirname(module_path)
        build_dir = os.path.abspath(os.path.join(self.build_temp, ext.name))

        configure = [
            cmake,
            "-S", SOURCE_DIR,
            "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + output_dir,
            "-DQORM_TESTS=OFF",
            "-DQORM_BENCH=OFF",
            "-DQORM_FUZZ=OFF",
            "-DQORM_SANITIZE=OFF",
            "-DQORM_FAULT_INJECTION=OFF",
        ]
        try:
            import pybind11
        except ImportError:
            pass
        else:
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))

        build = [cmake, "--build", build_dir, "--target", ext.target]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(self.parallel or os.cpu_count() or 1)]

        # Each install configures afresh, from only what it is given now: a
        # cache left by an earlier one would keep its CMAKE_ARGS and compiler.
        # The compiled objects stay, and are rebuilt where the flags differ.
        cache = os.path.join(build_dir, "CMakeCache.txt")
        if os.path.exists(cache):
            os.remove(cache)
        subprocess.run(configure, check=True)
        subprocess.run(build, check=True)
        if not os.path.isfile(module_path):
            sys.exit("qorm: cmake built %s, but %s is not there" % (ext.target, module_path))


setup(
    ext_modules=[CMakeExtension("qorm", target="qorm")],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the extension module, the dump inspector as a module of its
    # own, qorm_inspect (from tools/), whose main() pip makes the console
    # command qorm-inspect ([project.scripts] in pyproject.toml): pip's
    # launcher for it runs from a venv whose path holds a space, where a
    # script's bare #! line cannot. Naming the modules keeps setuptools from
    # taking the project's folders for packages.
    py_modules=["qorm_inspect"],
    # The type stubs: a stub-only package installed beside the module, since
    # a single-module distribution cannot carry a py.typed marker.
    packages=["qorm-stubs"],
    package_dir={"": "tools", "qorm-stubs": "qorm-stubs"},
    package_data={"qorm-stubs": ["__init__.pyi"]},
    # Keep setuptools' files apart from the CMake build that also lives in
    # build/.
    options={"build": {"build_base": "build/setuptools"}},
)
