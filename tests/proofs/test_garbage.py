"""Decks, mods and the published methods go away when the host drops them,
also when a strategy's factors hold on to the deck (a reference cycle)."""
import gc
import weakref

from morvex.interface import CombinedFactor, LeafFactor
from velotra import api
from velotra.const import EXECUTION_PHASE, RUN_TYPE
from velotra.execution_context import ExecutionContext

from fake_host import FakeHost
from velotra_mod_morvex import load_mod


def start_strategy(run_type):
    """A mod started through the stand-in host's publication, and a strategy
    whose factors call back into the deck: weak references to all of it."""
    api.clear_exported()
    mod = load_mod()
    mod.start_up(FakeHost(plain=True, run_type=run_type).env, {})
    published = api.exported()
    reg, get = published["reg_indicator"], published["get_indicator"]

    def peek(series):  # an operator that reads another indicator: factor -> deck
        return get("AAA", "plain")

    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        reg("plain", LeafFactor("close"))
        reg("cyclic", CombinedFactor(peek, (LeafFactor("close"),)))
        reg("lazy", lambda: CombinedFactor(peek, (LeafFactor("open"),)), "5m")
    refs = [weakref.ref(x) for x in (mod, mod._signal_deck, reg, get, peek)]
    return refs


def test_everything_goes_when_the_host_drops_the_mod():
    for run_type in (RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING):
        refs = start_strategy(run_type)
        gc.collect()
        assert refs[1]() is not None  # the host still publishes the deck's methods
        api.clear_exported()
        gc.collect()
        assert [r() for r in refs] == [None] * len(refs), run_type


def test_repeated_runs_leave_nothing_behind():
    def objects():
        gc.collect()
        return len(gc.get_objects())

    for _ in range(20):  # warm-up: caches of the interpreter and the ABCs fill
        start_strategy(RUN_TYPE.BACKTEST)
        api.clear_exported()
    before = objects()
    for _ in range(200):
        start_strategy(RUN_TYPE.BACKTEST)
        api.clear_exported()
    assert objects() - before < 50  # ~40 objects per run would leave 8000
