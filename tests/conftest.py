import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Child interpreters inherit PYTHONPATH but may start in another folder: make
# its entries absolute, so `PYTHONPATH=src pytest` reaches the same build there.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) if p else p for p in os.environ["PYTHONPATH"].split(os.pathsep))

from kit.server import ModelServer  # noqa: E402


@pytest.fixture(scope="session")
def _model_server(tmp_path_factory):
    srv = ModelServer(str(tmp_path_factory.mktemp("models")))
    yield srv
    srv.close()


@pytest.fixture
def server(_model_server):
    """The model server on the dev base URL, with no files and no faults."""
    _model_server.reset()
    _model_server.clear_files()
    yield _model_server
    _model_server.reset()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME, so the model cache is the test's own."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    monkeypatch.delenv("VELKARON_ANPR_SKIP_UPDATE", raising=False)
    return h


@pytest.fixture
def cache_dir(home):
    return home / ".velkaron" / "velkaron_anpr_data"


@pytest.fixture(scope="session")
def core():
    """The test-only module of core helpers. The test build must have it: a
    build without it fails the tests that need it rather than skipping them."""
    try:
        return importlib.import_module("velkaron_anpr._core_test")
    except ImportError as e:
        pytest.fail("velkaron_anpr._core_test is missing (%s): the test build needs "
                    "-DVELKARON_TEST_MODULES=ON, as scripts/test.sh builds it" % e, pytrace=False)
