"""morvalen.distributed.routing without Ray: the deal of chunks and edges to shards, and the
merge of the shards' ranked lists into one engine's list."""

import numpy as np
import pytest

from morvalen.distributed import routing

INF = np.inf


@pytest.mark.parametrize("ids, values, k, descending, want_ids", [
    # equal values: ascending global id, whichever shard holds them
    ([[[4, 1]], [[3, 0]]], [[[0.5, 0.5]], [[0.5, 0.5]]], 3, False, [[0, 1, 3]]),
    # -0.0 and +0.0 are one value; padding (-1) comes last
    ([[[5, -1]], [[2, -1]]], [[[-0.0, INF]], [[0.0, INF]]], 3, False, [[2, 5, -1]]),
    # scores, best first; the best k of more candidates than k
    ([[[7, 9]], [[8, 6]]], [[[3.0, 1.0]], [[2.0, 1.0]]], 3, True, [[7, 8, 6]]),
    # negative scores order as numbers do; padding (-inf) last
    ([[[1, -1]], [[2, 3]]], [[[-1.5, -INF]], [[-0.5, -2.0]]], 4, True, [[2, 1, 3, -1]]),
    # rows merge independently; k 0 gives empty rows
    ([[[1], [2]], [[0], [3]]], [[[0.1], [0.9]], [[0.2], [0.1]]], 0, False, [[], []]),
])
def test_merge_orders_by_value_then_id_with_padding_last(ids, values, k, descending, want_ids):
    got_ids, got_values = routing.merge([np.array(i, dtype=np.int64) for i in ids],
                                        [np.array(v, dtype=np.float32) for v in values], k, descending)
    assert got_ids.tolist() == want_ids
    all_ids = np.concatenate([np.array(i) for i in ids], axis=1)
    all_values = np.concatenate([np.array(v, dtype=np.float32) for v in values], axis=1)
    for r, row in enumerate(got_ids):  # each id keeps its own value
        for j, g in enumerate(row):
            assert got_values[r, j] == all_values[r, list(all_ids[r]).index(g)]


def test_a_write_is_dealt_to_the_shards_by_global_id():
    codes = np.array([1], dtype=np.uint8)
    rows = np.arange(10, dtype=np.float32).reshape(5, 2)
    parts = routing.add_parts(first=7, n=5, shards=3, codes=codes, rows=rows, packed_texts=None, packed_meta=None)
    # global ids 7..11: shard 1 holds 7 and 10 (local 2, 3), shard 2 holds 8 and 11, shard 0 holds 9
    assert {s: (h["first"], h["n"], a["vectors"][:, 0].tolist()) for s, (h, a) in parts.items()} == {
        0: (3, 1, [4.0]), 1: (2, 2, [0.0, 6.0]), 2: (2, 2, [2.0, 8.0])}
    assert routing.sizes_dealt(12, 3) == [4, 4, 4] and routing.sizes_dealt(7, 3) == [3, 2, 2]
    edges = routing.edge_parts(np.array([4, 3, 1], dtype=np.uint32), np.array([0, 1, 2], dtype=np.uint32),
                               np.array([2], dtype=np.uint8), 3)
    assert {s: (a["sources"].tolist(), a["targets"].tolist()) for s, (_, a) in edges.items()} == {
        0: ([3], [1]), 1: ([4, 1], [0, 2])}


def test_neighbours_of_each_rows_seeds_come_from_the_shard_that_owns_them():
    # Shard 0 (of 2) returned hits 0, 2, 4 with edges 0 -> 10, 11, 12 and 4 -> 40; shard 1
    # returned hits 1, 3 with edges 3 -> 30. Rows: a seed of each shard, one without edges,
    # none, one its shard did not return; then the same with a mask.
    out_edges = [
        (np.array([0, 2, 4]), np.array([0, 3, 3, 4], dtype=np.uint64), np.array([10, 11, 12, 40], dtype=np.uint32)),
        (np.array([1, 3]), np.array([0, 0, 1], dtype=np.uint64), np.array([30], dtype=np.uint32)),
    ]
    seed_rows = [np.array(r, dtype=np.uint32) for r in ([0, 3, 4], [1, 2], [], [6], [4, 0])]
    got = routing.neighbours_by_row(seed_rows, out_edges, 2)
    assert [sorted(n.tolist()) for n in got] == [[10, 11, 12, 30, 40], [], [], [], [10, 11, 12, 40]]
    mask = np.zeros(41, dtype=bool)
    mask[[11, 30]] = True
    got = routing.neighbours_by_row(seed_rows, out_edges, 2, mask)
    assert [sorted(n.tolist()) for n in got] == [[11, 30], [], [], [], [11]]
    assert routing.neighbours_by_row([], out_edges, 2) == []
