"""The package's build (python/setup.py): the number of compilers it runs at
once, and the version it gives the package."""
import importlib.metadata
import importlib.util
import pathlib

import pytest

import wlsfit

SETUP = pathlib.Path(__file__).resolve().parent.parent / "setup.py"


@pytest.fixture(scope="module")
def setup_module():
    found = importlib.util.spec_from_file_location("wlsfit_setup", SETUP)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)  # not as __main__: setup() is not called
    return module


@pytest.mark.parametrize("given, environment, cores, jobs", [
    (None, {}, 2, 2),                                     # one a core, not the tool's default
    (None, {}, 1, 1),
    (None, {"CMAKE_BUILD_PARALLEL_LEVEL": "1"}, 8, 1),    # the variable bounds it
    (None, {"CMAKE_BUILD_PARALLEL_LEVEL": " 3 "}, 2, 3),
    (None, {"CMAKE_BUILD_PARALLEL_LEVEL": ""}, 4, 4),     # set empty: as unset
    (5, {"CMAKE_BUILD_PARALLEL_LEVEL": "1"}, 2, 5),       # build_ext --parallel 5 wins
    (None, {}, 0, 1),
])
def test_build_jobs(setup_module, given, environment, cores, jobs):
    assert setup_module.build_jobs(given, environment, cores) == jobs


@pytest.mark.parametrize("level", ["0", "-2", "two", "1.5"])
def test_build_jobs_refuses_a_level_that_is_no_count(setup_module, level):
    with pytest.raises(ValueError, match="CMAKE_BUILD_PARALLEL_LEVEL"):
        setup_module.build_jobs(None, {"CMAKE_BUILD_PARALLEL_LEVEL": level}, 2)


def test_the_build_passes_a_number_to_cmake(setup_module, monkeypatch, tmp_path):
    """The command line itself: a bare --parallel would leave the count to the tool."""
    commands = []
    monkeypatch.setattr(setup_module.subprocess, "run", lambda command, check: commands.append(command))
    monkeypatch.setenv("CMAKE_BUILD_PARALLEL_LEVEL", "1")
    from setuptools import Distribution
    command = setup_module.CMakeBuild(Distribution({"name": "wlsfit"}))
    command.build_temp = str(tmp_path / "temp")
    command.build_lib = str(tmp_path / "lib")
    command.parallel = None
    command.inplace = False
    command.extensions = []
    with pytest.raises(RuntimeError, match="did not write"):
        command.build_extension(setup_module.CMakeExtension("wlsfit._core"))
    build = commands[1]
    assert build[build.index("--parallel") + 1] == "1"


def test_one_version_number(setup_module):
    """The repository's VERSION is the package's metadata, wlsfit.__version__
    (from the compiled module, so from CMake's project()) and setup.py's."""
    version = (SETUP.parent.parent / "VERSION").read_text().strip()
    assert [setup_module.project_version(), importlib.metadata.version("wlsfit"), wlsfit.__version__] == [version] * 3
