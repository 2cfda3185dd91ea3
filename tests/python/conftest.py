"""Shared fixtures for the morvalen_py tests."""

import pytest

import morvalen_py as mp


@pytest.fixture
def engine4():
    """An empty engine of dimension 4 with a small reservation."""
    return mp.MorvalenEngine(4, max_elements=64)


@pytest.fixture
def worked_example():
    """dim 2: chunk 0 text only, chunk 1 vector only, chunk 2 neither, edge 1 -> 2."""
    e = mp.MorvalenEngine(2, max_elements=16)
    assert e.ingest("solar panels on the roof", []) == 0
    assert e.ingest("", [1.0, 0.0]) == 1
    assert e.ingest("", []) == 2
    e.add_edge(1, 2, mp.EdgeType.RELATES_TO)
    return e
