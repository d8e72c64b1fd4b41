"""The extension modules and their plain-Python reference (bench/pyimpl.py)
take the same steps.

For each scenario of worlds.py on a hot path, both run in the same world:
they ask the host and the library for the same operations in the same order
and give the same value or the same error; and with each of those operations
failing in turn, the same again, leaving the registry and cache alike, and the
next call alike too. The reference is what the fuzzer and the benchmarks
compare against: this keeps it honest.
"""
import pytest
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext

import worlds
from test_signal_deck import Falsy, Lengthless
from worlds import HOT_PATHS, NATIVE, REFUSALS, SCENARIOS, reference, run_once

CLOSE = LeafFactor("close")

ALL = dict(SCENARIOS, **REFUSALS)


def steps(result):
    """What a run did, comparable across worlds: the operations, the outcome of
    the call (value, or exception type and message), the registry and cache
    after it as keys and value types, and the outcome of a second call."""
    def shape(state):
        if state is None:
            return None
        return [[(key, type(value).__name__) for key, value in items] for items in state]

    second = result.second[:3] if result.second else None
    return result.faults.labels, result.first[:3], shape(result.after), second


@pytest.mark.parametrize("host", [False, True], ids=["watched host", "plain host"])
@pytest.mark.parametrize("name", HOT_PATHS)
def test_reference_takes_the_same_steps(name, host):
    scenario, plain = ALL[name], reference()
    clean = run_once(scenario, plain=host)
    assert steps(run_once(scenario, impl=plain, plain=host)) == steps(clean)
    for at in range(1, clean.operations + 1):
        ours = run_once(scenario, arm_at=at, again=True, plain=host)
        theirs = run_once(scenario, arm_at=at, again=True, impl=plain, plain=host)
        assert steps(theirs) == steps(ours), "{} at operation {} ({})".format(name, at, clean.faults.labels[at - 1])


# --- cases the worlds do not reach -----------------------------------------------------

class OddLast(str):
    def __getitem__(self, index):
        return "m" if index == -1 else str.__getitem__(self, index)


def outcome(call):
    return worlds.outcome(call)[:3]


def both(host, monkeypatch):
    """The deck modules of both implementations, the reference's with the fake host."""
    plain = reference().signal_deck
    monkeypatch.setattr(plain, "Environment", host.Environment)
    return [NATIVE.signal_deck, plain]


FREQS = ["1d", "1m", "5m", "m", "60m", "", "1D", "d", "1h", 1, None, b"1m", ["1m"],
         Falsy("5m"), Falsy(""), Falsy("1d"), Lengthless("1m"), Lengthless(""), OddLast("1d")]


@pytest.mark.parametrize("freq", FREQS, ids=["{}({!r})".format(type(f).__name__, f) for f in FREQS])
def test_reference_judges_frequencies_alike(host, monkeypatch, freq):
    results = []
    for module in both(host, monkeypatch):
        deck = module.BTSignalDeck()
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            results.append((outcome(lambda: deck.reg_indicator("x", CLOSE, freq)), deck._factors))
    assert results[1] == results[0]


# what the registry holds under a name: made afresh for each implementation
ENTRIES = {
    "one item": lambda: ("only one",), "three items": lambda: (CLOSE, "1d", "extra"), "empty": lambda: (),
    "None": lambda: None, "int": lambda: 5, "short list": lambda: [CLOSE], "short iterator": lambda: iter([CLOSE]),
    "long iterator": lambda: iter([CLOSE, "1d", 3]), "empty freq": lambda: (CLOSE, ""),
    "bytes freq": lambda: (CLOSE, b"1d"), "int freq": lambda: (CLOSE, 1),
}


@pytest.mark.parametrize("entry", list(ENTRIES))
@pytest.mark.parametrize("deck_name", ["BTSignalDeck", "PTSignalDeck"])
def test_reference_reads_malformed_registry_entries_alike(host, monkeypatch, deck_name, entry):
    results = []
    for module in both(host, monkeypatch):
        deck = getattr(module, deck_name)()
        deck._factors["bad"] = ENTRIES[entry]()
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            results.append([outcome(lambda: deck.get_indicator("A", name)) for name in ("bad", "missing")])
    assert results[1] == results[0]
