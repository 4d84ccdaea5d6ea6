"""Archives for the tests, written once per run by make_python_fixtures (the
testkit's archive builder) into a temporary directory. ctest names the program
in QUARNEL_PY_FIXTURES and puts the built package on PYTHONPATH."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

FIXTURES = Path()


def pytest_configure(config):
    global FIXTURES
    program = os.environ.get("QUARNEL_PY_FIXTURES")
    if not program:
        raise pytest.UsageError(
            "QUARNEL_PY_FIXTURES must name build/bin/make_python_fixtures "
            "(ctest sets it: ctest --test-dir build -R python)"
        )
    FIXTURES = Path(tempfile.mkdtemp(prefix="quarnel-py-"))
    subprocess.run([program, str(FIXTURES)], check=True)
    config.add_cleanup(lambda: shutil.rmtree(FIXTURES, ignore_errors=True))


def read_table(name):
    """Rows of a tab-separated file the fixture program wrote."""
    text = (FIXTURES / name).read_text(encoding="utf-8")
    return [line.split("\t") for line in text.splitlines()]


def expected_bytes(file_id):
    """The bytes a read of `file_id` in portal.dat must give."""
    return (FIXTURES / "expected" / f"{file_id:08X}.bin").read_bytes()


@pytest.fixture(scope="session")
def fixtures():
    return FIXTURES


@pytest.fixture
def portal():
    import quarnel_dat

    with quarnel_dat.open(FIXTURES / "portal.dat") as archive:
        yield archive
