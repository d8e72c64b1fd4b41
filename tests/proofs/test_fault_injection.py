"""Every host and library operation of every entry point, made to fail.

For each scenario of worlds.py, over the watched fake host and over the fake
host of plain classes (the modules' fast paths), and each operation its call
makes (counted in a clean run), the operation raises a fresh exception: that very object
reaches the caller, the deck's registry and cache are exactly as before (or,
for an operation after the one store into them, as a clean call leaves them:
a daily read keeps the series it stored when the final subscript fails), and
the next call, with nothing failing, gives what the call gives in a world
where nothing failed.
"""
import pytest

from worlds import REFUSALS, SCENARIOS, Planted, run_once

ALL = dict(SCENARIOS, **REFUSALS)


def shape(state):
    """A registry/cache snapshot as keys and value types: comparable across worlds."""
    return [[(key, type(value).__name__) for key, value in items] for items in state]


def comparable(outcome):
    return outcome[:3]  # the value, or the exception's type and message


@pytest.mark.parametrize("plain", [False, True], ids=["watched host", "plain host"])
@pytest.mark.parametrize("name", list(ALL))
def test_each_operation_fails_cleanly(name, plain):
    scenario = ALL[name]
    clean = run_once(scenario, plain=plain)
    assert clean.operations > 0
    expected = comparable(clean.first)
    labels = clean.faults.labels[:clean.operations]
    stores = [i + 1 for i, label in enumerate(labels) if label.endswith(" setitem")]
    assert len(stores) <= 1
    for at in range(1, clean.operations + 1):
        run = run_once(scenario, arm_at=at, again=True, plain=plain)
        where = "{} at operation {} ({})".format(name, at, labels[at - 1])
        assert run.faults.raised is not None, where
        assert run.first[0] == "raised" and run.first[3] is run.faults.raised, where + ": {!r}".format(run.first)
        if stores and at > stores[0]:
            assert shape(run.after) == shape(clean.after), where
        else:
            assert run.after == run.before, where
        assert comparable(run.second) == expected, where


def test_refusals_are_refusals():
    from velotra.utils.exception import VTInvalidArgument
    for name, scenario in REFUSALS.items():
        first = run_once(scenario).first
        assert first[0] == "raised" and first[1] is VTInvalidArgument, (name, first)


def test_scenarios_succeed_when_nothing_fails():
    for name, scenario in SCENARIOS.items():
        for plain in (False, True):
            assert run_once(scenario, plain=plain).first[0] == "value", (name, plain)
