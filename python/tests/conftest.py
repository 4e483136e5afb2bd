"""The package is imported from this source tree; the shared library comes
from ZV_RUNTIME_LIBRARY or the usual places, the compiled extension from
ZV_RUNTIME_EXTENSION (CTest names the one it built)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture(params=["extension", "ctypes"])
def search_path(request, monkeypatch):
    """Indexes made during the test answer single queries through the
    compiled extension or through ctypes alone."""
    from zv_runtime import index, library

    if request.param == "ctypes":
        monkeypatch.setattr(index, "_native", None)
    elif library._native is None:
        pytest.skip("the extension is not loaded (see ZV_RUNTIME_EXTENSION)")
    return request.param
