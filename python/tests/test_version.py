# SPDX-License-Identifier: MIT
"""The package carries the project's one version wherever it states one."""

import os
import pathlib
import tomllib

import pytest

import velmora_can

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture
def project_version():
    version = os.environ.get("VELMORA_PROJECT_VERSION")
    if not version:
        pytest.fail("VELMORA_PROJECT_VERSION is not set (ctest sets it from the CMake project)")
    return version


def test_module_pyproject_and_registration_agree_with_the_project(project_version):
    with open(PACKAGE_ROOT / "pyproject.toml", "rb") as pyproject:
        declared = tomllib.load(pyproject)["project"]["version"]
    registrations = sorted(path.name for path in PACKAGE_ROOT.glob("velmora_can-*.dist-info"))
    assert velmora_can.__version__ == project_version
    assert declared == project_version
    assert registrations == [f"velmora_can-{project_version}.dist-info"]
