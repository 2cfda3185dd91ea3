"""morvalen.distributed.coalescer without Ray: concurrent calls of one kind go out together,
each caller gets its own answer (or the batch's error), and kinds never mix."""

import threading

import pytest

from morvalen.distributed.coalescer import Coalescer


def test_calls_queued_behind_a_batch_in_flight_go_out_as_the_next_batch():
    batches = []
    first_in, release = threading.Event(), threading.Event()

    def run(payloads):
        batches.append(list(payloads))
        if payloads == ["lone"]:
            first_in.set()
            release.wait(20)
        if "bad" in payloads:
            raise ValueError("a batch with bad in it")
        return [p.upper() for p in payloads]

    c = Coalescer(in_flight=1)
    answers, errors = {}, {}

    def call(key, payload):
        try:
            answers[payload] = c.run(key, payload, run)
        except ValueError as exc:
            errors[payload] = str(exc)

    lone = threading.Thread(target=call, args=("q", "lone"))
    lone.start()
    assert first_in.wait(20)
    waiting = [threading.Thread(target=call, args=("q", p)) for p in ("a", "b", "c")]
    other_kind = threading.Thread(target=call, args=("other", "x"))
    for t in [*waiting, other_kind]:
        t.start()
    other_kind.join(20)  # another kind does not wait for the batch in flight
    assert answers == {"x": "X"}
    while len(c._queued.get("q", [])) < 3:
        threading.Event().wait(0.01)
    release.set()
    for t in [lone, *waiting]:
        t.join(20)
    assert answers == {"lone": "LONE", "a": "A", "b": "B", "c": "C", "x": "X"}
    assert sorted(map(sorted, batches)) == [["a", "b", "c"], ["lone"], ["x"]]

    failing = [threading.Thread(target=call, args=("q", p)) for p in ("bad", "d")]
    first_in.clear()
    release.clear()
    lone = threading.Thread(target=call, args=("q", "lone"))
    lone.start()
    assert first_in.wait(20)
    for t in failing:
        t.start()
    while len(c._queued.get("q", [])) < 2:
        threading.Event().wait(0.01)
    release.set()
    for t in [lone, *failing]:
        t.join(20)
    assert errors == {"bad": "a batch with bad in it", "d": "a batch with bad in it"}


def test_a_lone_call_runs_at_once_and_its_error_is_its_own():
    c = Coalescer()
    assert c.run("k", 2, lambda ps: [p * 10 for p in ps]) == 20
    with pytest.raises(KeyError):
        c.run("k", 3, lambda ps: [{}[p] for p in ps])
    assert c.run("k", 4, lambda ps: [p * 10 for p in ps]) == 40
