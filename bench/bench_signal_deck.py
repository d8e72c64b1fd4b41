"""The decks: a daily cache hit, a minute-factor registration, cache memory."""
import collections
import functools
import gc
import itertools
import operator
import tracemalloc

from morvex.engine_v2.exec_context import PRICING_FACTORS
from morvex.fix import FixedFactor
from morvex.interface import AbstractFactor, LeafFactor, UserDefinedLeafFactor
from morvex.utils import get_leaves, is_cross_sectional
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext

import cython_impl
import floor as floors
import pyimpl
import stubs
from common import Case
from velotra_mod_morvex import signal_deck

pycy = cython_impl.load()

READ_PHASES = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
               EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)


def install_host(series):
    """Cheap host and library stubs in both decks' module namespaces."""
    date = "2024-03-04"
    proxy = stubs.Namespace(get_previous_trading_date={"2024-03-05 10:00": date}.__getitem__)
    env = stubs.Namespace(data_proxy=proxy, trading_dt="2024-03-05 10:00", calendar_dt="2024-03-05 10:00",
                          config=stubs.Namespace(base=stubs.Namespace(end_date="2024-12-31")))
    environment = stubs.environment(env)
    execute = lambda factor, ids, start, end: {ids[0]: series}  # noqa: E731
    for module in (signal_deck, pyimpl, pycy):
        module.Environment = environment
        module.execute_factor = execute
    return environment


def enter(phase):
    ExecutionContext._stack.append(phase)


def cache_hit_cases():
    series = stubs.Series({"2024-03-04": 1.5})
    environment = install_host(series)
    enter(EXECUTION_PHASE.ON_BAR)
    leaf = LeafFactor("close")
    # several pairs cached, read in turn (an instrument and an indicator name per read)
    pairs = [("I{:03d}".format(i), name) for i in range(4) for name in ("fast", "slow")]
    for ours_class, plain_class, cython_class in (
            (signal_deck.BTSignalDeck, pyimpl.BTSignalDeck, pycy.BTSignalDeck),
            (signal_deck.PTSignalDeck, pyimpl.PTSignalDeck, pycy.PTSignalDeck)):
        decks = []
        for cls in (ours_class, plain_class, cython_class):
            deck = cls()
            deck._factors["fast"] = (leaf, "1d")
            deck._factors["slow"] = (leaf, "1d")
            deck._get_indicator("AAA", "fast")  # computed and cached
            for pair in pairs:
                deck._get_indicator(*pair)
            decks.append(deck)
        ours, plain, compiled = decks
        backtest = ours_class is signal_deck.BTSignalDeck
        floor = floors.daily_hit(backtest, ours, environment, "AAA", "fast")
        decorated_floor = floors.daily_hit_decorated(backtest, ours, environment, "AAA", "fast",
                                                     ExecutionContext.enforce_phase(*READ_PHASES))
        assert (ours.get_indicator("AAA", "fast") == plain.get_indicator("AAA", "fast")
                == compiled.get_indicator("AAA", "fast"))
        floor(), decorated_floor()
        label = "{} daily cache hit".format(ours_class.__name__)
        yield Case(label + ", get_indicator (phase decorator)",
                   floors.read(ours, "get_indicator", "AAA", "fast"),
                   floors.read(plain, "get_indicator", "AAA", "fast"),
                   decorated_floor, target_overhead=0.2, target_floor=1.0,
                   cython=floors.read(compiled, "get_indicator", "AAA", "fast"))
        yield Case(label + ", _get_indicator (no decorator)",
                   floors.read(ours, "_get_indicator", "AAA", "fast"),
                   floors.read(plain, "_get_indicator", "AAA", "fast"),
                   floor, target_overhead=0.2, target_floor=1.0,
                   cython=floors.read(compiled, "_get_indicator", "AAA", "fast"))

        # the floor reads the pairs in the same turn, inline
        rotation_floor = floors.Inline(
            "for order_book_id, name in islice(turn, {}):\n".format(len(pairs))
            + "\n".join("    " + line for line in (floors.BACKTEST_HIT if backtest else floors.PAPER_HIT).split("\n")),
            {"Environment": environment, "deck": ours, "turn": itertools.cycle(pairs), "islice": itertools.islice})
        yield Case(label + ", _get_indicator, {} pairs in turn".format(len(pairs)),
                   floors.reads_in_turn(ours, "_get_indicator", pairs),
                   floors.reads_in_turn(plain, "_get_indicator", pairs), rotation_floor,
                   per=len(pairs), target_overhead=0.2, target_floor=1.0,
                   cython=floors.reads_in_turn(compiled, "_get_indicator", pairs))


def registration_case():
    enter(EXECUTION_PHASE.ON_INIT)
    fields = ["open", "high", "low", "close", "volume", "total_turnover"]
    leaves = [LeafFactor(f) for f in fields] + [LeafFactor(f + "_unadjusted") for f in fields[:4]]
    factor = functools.reduce(operator.add, leaves)
    assert len(get_leaves(factor)) == 10
    pyimpl.get_leaves = pycy.get_leaves = get_leaves  # the minute-read bench stubbed it
    ours, plain, compiled = signal_deck.BTSignalDeck(), pyimpl.BTSignalDeck(), pycy.BTSignalDeck()
    names = map(str, itertools.count())

    def floor_body(name, factor, freq):
        isinstance(factor, AbstractFactor)
        is_cross_sectional(factor)
        for leaf in get_leaves(factor):
            isinstance(leaf, UserDefinedLeafFactor)
            isinstance(leaf, FixedFactor)
            leaf in PRICING_FACTORS

    floor = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)(floor_body)
    yield Case("reg_indicator, minute factor of 10 leaves",
               lambda: ours.reg_indicator(next(names), factor, "1m"),
               lambda: plain.reg_indicator(next(names), factor, "1m"),
               lambda: floor(next(names), factor, "1m"),  # measured; no target: the library's walks dominate
               cython=lambda: compiled.reg_indicator(next(names), factor, "1m"))


def bytes_per_pair(deck_class, pairs=20000):
    """Memory a deck holds per cached (instrument, indicator) pair."""
    deck = deck_class()
    deck._factors["fast"] = (LeafFactor("close"), "1d")
    ids = ["I{:06d}".format(i) for i in range(pairs)]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for oid in ids:
        deck._get_indicator(oid, "fast")
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return float(held) / pairs


def memory_cases():
    install_host(stubs.Series({"2024-03-04": 1.5}))
    for ours_class, plain_class, cython_class in (
            (signal_deck.BTSignalDeck, pyimpl.BTSignalDeck, pycy.BTSignalDeck),
            (signal_deck.PTSignalDeck, pyimpl.PTSignalDeck, pycy.PTSignalDeck)):
        # the stored series or value is shared: the floor holds nothing per pair
        yield Case("{} memory per cached pair".format(ours_class.__name__),
                   lambda c=ours_class: bytes_per_pair(c), lambda c=plain_class: bytes_per_pair(c), lambda: 0.0,
                   unit="bytes/pair", metric="bytes", cython=lambda c=cython_class: bytes_per_pair(c))


def cases():
    yield from cache_hit_cases()
    yield from registration_case()
    yield from memory_cases()
