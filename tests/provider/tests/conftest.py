import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vtclient  # noqa: E402


@pytest.fixture(scope="session")
def server():
    srv = vtclient.Server()
    yield srv
    errors = srv.stop()
    assert "Traceback" not in errors, errors


@pytest.fixture(scope="session")
def dh():
    return vtclient.dh_group()


@pytest.fixture(autouse=True)
def clean_faults(request):
    if "server" in request.fixturenames:
        request.getfixturevalue("server").control("POST", "log/clear")
    yield
    if "server" in request.fixturenames:
        request.getfixturevalue("server").control("POST", "faults/clear")
