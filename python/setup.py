"""Builds wlsfit._core with the project's own CMake build.

The C++ sources are listed once, in CMake: build_ext configures the
repository (the directory above this one) with only the Python module on,
builds the target _core and puts it into the package.
"""
import os
import pathlib
import subprocess
import sys

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent


def usable_cores():
    """The cores this process may run on (taskset and cgroups' cpusets
    narrow them), not the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def build_jobs(given, environment, cores):
    """The compilers run at once: build_ext's --parallel where given, else
    CMAKE_BUILD_PARALLEL_LEVEL, else one a core.

    A bare ``cmake --build --parallel`` leaves the number to the build tool
    (Ninja more than there are cores, Make with no bound at all) and ignores
    CMAKE_BUILD_PARALLEL_LEVEL, so the number is always passed.
    """
    if given:
        return int(given)
    level = environment.get("CMAKE_BUILD_PARALLEL_LEVEL", "").strip()
    if level:
        if not level.isdigit() or int(level) < 1:
            raise ValueError(f"CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number, not {level!r}")
        return int(level)
    return max(1, cores)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        destination = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DWLS_BUILD_PYTHON=ON",
            "-DWLS_BUILD_TESTS=OFF", "-DWLS_BUILD_DEMO=OFF", "-DWLS_BUILD_POLYFIT=OFF",
            "-DWLS_BUILD_BENCH=OFF", "-DWLS_BUILD_FUZZER=OFF", "-DWLS_INSTALL=OFF",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            # pybind11 2.10 finds Python by PYTHON_EXECUTABLE, later ones
            # by Python_EXECUTABLE: the interpreter installing must be both.
            f"-DPYTHON_EXECUTABLE={sys.executable}",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={destination}",
            f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY_RELEASE={destination}",
            "--no-warn-unused-cli",
        ]
        subprocess.run(configure, check=True)
        jobs = build_jobs(self.parallel, os.environ, usable_cores())
        subprocess.run(["cmake", "--build", str(build), "--target", "_core", "--parallel", str(jobs)], check=True)
        built = destination / pathlib.Path(self.get_ext_fullpath(ext.name)).name
        if not built.exists():
            raise RuntimeError(f"CMake did not write {built}")


def project_version(root=ROOT):
    """The version in the repository's VERSION, the one CMake's project()
    reads too, so that the package, the libraries and polyfit say the same."""
    return (root / "VERSION").read_text().strip()


# Imported without building by the tests of build_jobs.
if __name__ == "__main__":
    setup(version=project_version(), ext_modules=[CMakeExtension("wlsfit._core")],
          cmdclass={"build_ext": CMakeBuild})
