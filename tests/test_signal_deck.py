"""The indicator registry and the two decks that answer reads."""
import functools
import gc
import os
import textwrap
import weakref

import pandas as pd
import pytest
from morvex.fix import FixedFactor
from morvex import COUNT, HHV, LLV, MA, REF, SUM
from morvex.interface import CombinedFactor, LeafFactor, UserDefinedLeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext
from velotra.utils.exception import VTInvalidArgument, VTPhaseError

from velotra_mod_morvex import signal_deck as sd
from velotra_mod_morvex.signal_deck import BTSignalDeck, PTSignalDeck, SignalDeck

from fake_host import FakeHost

CLOSE = LeafFactor("close")
OPEN = LeafFactor("open")
CLOSE_RAW = LeafFactor("close_unadjusted")
READ_PHASES = (P.BEFORE_TRADING, P.ON_BAR, P.ON_TICK, P.OPEN_AUCTION, P.SCHEDULED)


def combine(*args):
    return CombinedFactor(lambda *a: a[0], args)


def register(deck, *args, **kwargs):
    with ExecutionContext(P.ON_INIT):
        return deck.reg_indicator(*args, **kwargs)


def read(deck, *args, **kwargs):
    with ExecutionContext(P.ON_BAR):
        return deck.get_indicator(*args, **kwargs)


def message(info):
    assert type(info.value) is VTInvalidArgument
    assert len(info.value.args) == 1
    return info.value.args[0]


# --- module and classes -----------------------------------------------------------

def test_module_namespace_and_classes(run_python):
    out = run_python("""
        from velotra_mod_morvex import signal_deck as sd
        print([n for n in vars(sd) if not n.startswith("__")])
        print(sd.__doc__)
        for cls in (sd.SignalDeck, sd.BTSignalDeck, sd.PTSignalDeck):
            print(cls.__module__, cls.__qualname__, cls.__bases__[0].__name__, cls.__doc__,
                  [n for n in vars(cls) if not n.startswith("__") or n == "__init__"])
    """).stdout.splitlines()
    assert out == [
        str(["Callable", "AbstractFactor", "UserDefinedLeafFactor", "FixedFactor", "execute_factor",
             "PRICING_FACTORS", "is_cross_sectional", "get_leaves", "VTInvalidArgument", "Environment",
             "ExecutionContext", "EXECUTION_PHASE", "exec_intraday_factor", "SignalDeck", "BTSignalDeck",
             "PTSignalDeck"]),
        "None",
        "velotra_mod_morvex.signal_deck SignalDeck object None "
        "['__init__', 'reg_indicator', 'get_indicator', '_get_indicator']",
        "velotra_mod_morvex.signal_deck BTSignalDeck SignalDeck None ['_get_indicator']",
        "velotra_mod_morvex.signal_deck PTSignalDeck SignalDeck None ['_get_indicator']",
    ]


@pytest.mark.parametrize("function, qualname, documented", [
    (SignalDeck.__init__, "SignalDeck.__init__", False),
    (SignalDeck.reg_indicator, "SignalDeck.reg_indicator", True),
    (SignalDeck.get_indicator, "SignalDeck.get_indicator", True),
    (SignalDeck._get_indicator, "SignalDeck._get_indicator", False),
    (BTSignalDeck._get_indicator, "BTSignalDeck._get_indicator", False),
    (PTSignalDeck._get_indicator, "PTSignalDeck._get_indicator", False),
])
def test_functions_are_named_like_python_ones(function, qualname, documented):
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.split(".")[1]
    assert function.__module__ == "velotra_mod_morvex.signal_deck"
    # the two a strategy calls explain themselves (tests/test_docs.py reads them); the rest have none
    assert (function.__doc__ is not None) is documented
    if documented:  # the decorator copied it from the method object
        assert function.__doc__ is function.__wrapped__.__doc__


def test_phases_are_enforced_by_the_host_decorator():
    assert SignalDeck.reg_indicator.allowed_phases == (P.ON_INIT,)
    assert SignalDeck.get_indicator.allowed_phases == READ_PHASES
    assert SignalDeck.reg_indicator.__wrapped__.__qualname__ == "SignalDeck.reg_indicator"
    deck = BTSignalDeck()
    with pytest.raises(VTPhaseError):
        deck.reg_indicator("x", CLOSE)
    for phase in set(P) - {P.ON_INIT}:
        with ExecutionContext(phase), pytest.raises(VTPhaseError):
            deck.reg_indicator("x", CLOSE)
    for phase in set(P) - set(READ_PHASES):
        with ExecutionContext(phase), pytest.raises(VTPhaseError):
            deck.get_indicator("A", "x")
    assert deck._factors == {}


def test_decorators_are_built_with_phases_in_order(run_python):
    out = run_python("""
        import velotra.execution_context as ec
        calls = []
        def enforce_phase(*phases):
            calls.append([p.name for p in phases])
            return lambda f: f
        ec.ExecutionContext.enforce_phase = staticmethod(enforce_phase)
        from velotra_mod_morvex import signal_deck
        print(calls)
        print(type(signal_deck.SignalDeck.__dict__["reg_indicator"]).__name__)
    """).stdout.splitlines()
    assert out == [str([["ON_INIT"], ["BEFORE_TRADING", "ON_BAR", "ON_TICK", "OPEN_AUCTION", "SCHEDULED"]]),
                   "function"]


def test_method_objects_bind_wrap_and_are_collected():
    deck = PTSignalDeck()
    impl = PTSignalDeck.__dict__["_get_indicator"]
    assert impl.__get__(None, PTSignalDeck) is impl
    bound = deck._get_indicator
    assert bound.__self__ is deck and bound.__func__ is impl

    @functools.wraps(impl)
    def wrapper(*args):
        return impl(*args)

    assert wrapper.__qualname__ == "PTSignalDeck._get_indicator" and wrapper.__wrapped__ is impl
    impl.note = "kept"
    assert impl.__dict__["note"] == "kept"
    del impl.note
    with pytest.raises(TypeError):
        impl.__name__ = 3

    ref = weakref.ref(deck)
    deck._factors["self"] = (deck, "1d")  # a cycle through the registry
    del deck, bound
    gc.collect()
    assert ref() is None


# --- __init__ and reg_indicator -------------------------------------------------

def test_init_creates_two_empty_dicts_and_takes_no_arguments():
    deck = SignalDeck()
    assert list(vars(deck)) == ["_factors", "_cache"]
    assert deck._factors == {} and deck._cache == {}
    with pytest.raises(TypeError):
        SignalDeck(1)


class Freq(str):
    pass


@pytest.mark.parametrize("freq", ["1d", "1m", "5m", "m", "60m", Freq("15m")])
def test_accepted_frequencies_are_stored_as_passed(freq):
    deck = SignalDeck()
    assert register(deck, "x", CLOSE, freq) is None
    stored = deck._factors["x"]
    assert type(stored) is tuple and stored[0] is CLOSE and stored[1] is freq


@pytest.mark.parametrize("freq", ["1D", "60s", "1h", "d", "", 1, None, b"1m", ["1m"]])
def test_refused_frequencies(freq):
    deck = SignalDeck()
    called = []
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "x", lambda: called.append(1) or CLOSE, freq)
    assert message(info) == "freq: invalid value, use 1d or 1m"
    assert called == [] and deck._factors == {}


# The test is isinstance(freq, str), freq != "1d" and freq[-1] != "m": never truth or length.
class Falsy(str):
    def __bool__(self):
        return False


class Lengthless(str):
    def __len__(self):
        return 0


@pytest.mark.parametrize("freq", ["", Falsy(""), Lengthless("")], ids=["empty", "falsy-empty", "lengthless-empty"])
def test_empty_frequency_is_refused_like_any_bad_one(freq):
    deck = SignalDeck()
    called = []
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "x", lambda: called.append(1) or CLOSE, freq)
    assert info.value.args == ("freq: invalid value, use 1d or 1m",)
    assert called == [] and deck._factors == {}


@pytest.mark.parametrize("freq", [Falsy("5m"), Lengthless("1m"), Falsy("1d")], ids=["falsy", "lengthless", "daily"])
def test_truth_and_length_of_a_str_subclass_are_not_consulted(freq):
    deck = SignalDeck()
    register(deck, "x", CLOSE, freq)
    assert deck._factors["x"][1] is freq


def test_defaults_keywords_and_win_size():
    deck = SignalDeck()
    register(deck, "a", CLOSE)
    register(deck, name="b", factor=CLOSE, freq="5m", win_size=20)
    register(deck, "c", CLOSE, "1d", 20)
    assert deck._factors == {"a": (CLOSE, "1d"), "b": (CLOSE, "5m"), "c": (CLOSE, "1d")}
    with pytest.raises(TypeError):
        register(deck, "d")
    with pytest.raises(TypeError):
        register(deck, "d", CLOSE, colour="red")


class CallableFactor(LeafFactor):
    def __call__(self):
        raise AssertionError("a factor that is also callable is called")


@pytest.mark.parametrize("factor, shown", [
    (lambda: None, "None"),
    (42, "42"),
    ("close", "'close'"),
    (lambda: "x", "'x'"),
])
def test_non_factors_are_refused_with_their_repr(factor, shown):
    deck = SignalDeck()
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "x", factor)
    assert message(info) == "factor: expect a function returns a factor or a factor, got " + shown


def test_callables_are_called_once_and_their_errors_propagate():
    deck = SignalDeck()
    calls = []

    def make():
        calls.append(1)
        return CLOSE

    register(deck, "a", make)
    assert calls == [1] and deck._factors["a"] == (CLOSE, "1d")

    class Maker(object):
        def __call__(self):
            return OPEN

    register(deck, "b", Maker())
    assert deck._factors["b"][0] is OPEN

    boom = ZeroDivisionError("in the factor function")

    def failing():
        raise boom

    with pytest.raises(ZeroDivisionError) as info:
        register(deck, "c", failing)
    assert info.value is boom and "c" not in deck._factors


def test_name_conflict_comes_after_calling_the_callable():
    deck = SignalDeck()
    register(deck, "a", CLOSE)
    calls = []
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "a", lambda: calls.append(1) or OPEN, "5m")
    assert message(info) == "name: conflict, factor with the same name (a) exists"
    assert calls == [1] and deck._factors == {"a": (CLOSE, "1d")}
    with pytest.raises(TypeError):
        register(deck, ["unhashable"], CLOSE)


def test_cross_sectional_is_refused_with_the_indicator_name(monkeypatch):
    deck = SignalDeck()
    monkeypatch.setattr(sd, "is_cross_sectional", lambda factor: factor is OPEN)
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "ranked", OPEN)
    assert message(info) == "cross sectional factor is not supported: ranked"
    register(deck, "plain", CLOSE)


USER_LEAF = UserDefinedLeafFactor("mine", lambda oid, dates: dates)
FIXED = FixedFactor(CLOSE)
NON_PRICING = LeafFactor("pe_ratio")


class PricingUserLeaf(UserDefinedLeafFactor):
    """A user-defined leaf that the pricing collection also contains."""


@pytest.mark.parametrize("leaves, expected", [
    ([USER_LEAF], "UserDefinedLeafFactor is not supported: ind"),
    ([FIXED], "FIX operator is not supported yet with minute freq"),
    ([NON_PRICING], "only pricing factors (OHLC volume total_turnover) are supported in minute level factor, "
                    "a non-pricing factor found in factor ind"),
    ([CLOSE, FIXED, USER_LEAF], "FIX operator is not supported yet with minute freq"),
    ([CLOSE, NON_PRICING, FIXED], "only pricing factors (OHLC volume total_turnover) are supported in minute "
                                  "level factor, a non-pricing factor found in factor ind"),
])
def test_minute_leaf_checks_in_order(monkeypatch, leaves, expected):
    monkeypatch.setattr(sd, "get_leaves", lambda factor: iter(leaves))
    deck = SignalDeck()
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "ind", CLOSE, "1m")
    assert message(info) == expected
    assert deck._factors == {}
    register(deck, "daily", CLOSE, "1d")  # no leaf checks at daily frequency
    assert "daily" in deck._factors


def test_leaf_tests_per_leaf_and_stop_at_the_first_failure(monkeypatch):
    tested = []

    class Pricing(object):
        def __contains__(self, leaf):
            tested.append(leaf)
            return leaf is not NON_PRICING

    monkeypatch.setattr(sd, "PRICING_FACTORS", Pricing())
    monkeypatch.setattr(sd, "get_leaves", lambda factor: [CLOSE, NON_PRICING, OPEN])
    with pytest.raises(VTInvalidArgument):
        register(SignalDeck(), "ind", CLOSE, "1m")
    assert tested == [CLOSE, NON_PRICING]

    both = PricingUserLeaf("close", None)
    monkeypatch.setattr(sd, "get_leaves", lambda factor: [both])
    with pytest.raises(VTInvalidArgument) as info:
        register(SignalDeck(), "ind", CLOSE, "1m")
    assert message(info) == "UserDefinedLeafFactor is not supported: ind"


def test_minute_factor_with_no_leaves_or_pricing_leaves_is_accepted(monkeypatch):
    deck = SignalDeck()
    register(deck, "mixed", combine(CLOSE, CLOSE_RAW, OPEN), "1m")
    monkeypatch.setattr(sd, "get_leaves", lambda factor: [])
    register(deck, "none", CLOSE, "5m")
    assert set(deck._factors) == {"mixed", "none"}


# Minute factors see factor.shift + 1 bars: an operator that reads N=0 as
# every bar so far would silently see only the current bar there.
def whole_history_message(operator, name="ind"):
    return ("{0}(..., 0) is not supported in minute level factor {1}: N=0 means every bar so far, and a minute "
            "factor sees only the bars of its window; give N a number of bars, e.g. {0}(..., 240) for a day of "
            "1m bars".format(operator, name))


def deep(factor, levels):
    for _ in range(levels):
        factor = factor + 1
    return factor


def doubled(factor, times):
    """A tree of 2**times paths over one shared node per level."""
    for _ in range(times):
        factor = factor + factor
    return factor


WHOLE_HISTORY = [
    ("SUM", lambda: SUM(CLOSE, 0)),
    ("COUNT", lambda: COUNT(CLOSE > OPEN, 0)),
    ("HHV", lambda: HHV(CLOSE, 0)),
    ("LLV", lambda: LLV(CLOSE, 0)),
    ("SUM", lambda: MA(SUM(CLOSE, 0), 5) / 2),  # nested
    ("HHV", lambda: HHV(CLOSE, 0) - LLV(CLOSE, 0)),  # the first, left to right
    ("LLV", lambda: LLV(CLOSE, 5) - LLV(CLOSE, 0)),
    ("COUNT", lambda: deep(COUNT(CLOSE > 1, 0), 100000)),  # deeper than any C recursion could go
    ("SUM", lambda: doubled(MA(CLOSE, 3) + SUM(CLOSE, 0), 64)),  # each shared node once
]


@pytest.mark.parametrize("operator, build", WHOLE_HISTORY, ids=["{}-{}".format(i, c[0]) for i, c in
                                                                  enumerate(WHOLE_HISTORY)])
def test_minute_whole_history_operators_are_refused_by_name(operator, build):
    deck = SignalDeck()
    factor = build()
    for freq in ("1m", "5m", "m"):
        with pytest.raises(VTInvalidArgument) as info:
            register(deck, "ind", factor, freq)
        assert message(info) == whole_history_message(operator)
    assert deck._factors == {}
    register(deck, "ind", factor, "1d")  # daily N=0 runs over the whole history
    assert deck._factors == {"ind": (factor, "1d")}


@pytest.mark.parametrize("build", [
    lambda: SUM(CLOSE, 1) + COUNT(CLOSE > OPEN, 3) + HHV(CLOSE, 5) - LLV(CLOSE, 240),
    lambda: REF(CLOSE, 0),  # N=0 is the current bar: its window is right
    lambda: combine(CLOSE, 0),  # another kernel's argument 0 is no window
    lambda: doubled(MA(CLOSE, 3), 64),
    lambda: deep(SUM(CLOSE, 2), 100000),
], ids=["windows", "REF-0", "other-kernel", "shared", "deep"])
def test_minute_factors_with_windows_are_accepted(build):
    deck = SignalDeck()
    factor = build()
    register(deck, "ind", factor, "5m")
    assert deck._factors == {"ind": (factor, "5m")}


def test_whole_history_check_comes_after_the_leaf_checks_and_formats_the_name():
    deck = SignalDeck()
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, "ind", SUM(NON_PRICING, 0), "1m")
    assert message(info).startswith("only pricing factors")
    with pytest.raises(VTInvalidArgument) as info:
        register(deck, ("a", 1), SUM(CLOSE, 0), "1m")
    assert message(info) == whole_history_message("SUM", "('a', 1)")
    assert deck._factors == {}


# The kernels in the nodes are no promise of the library: each operator is
# asked at import what it builds with N=0. A library whose operators answer
# otherwise imports all the same, and only a recognisable answer is checked;
# the extension module and the reference agree on every registration.
ODD_LIBRARIES = {  # name: (what the library's operators are made to be, what the seven registrations give)
    "odd operators": ("""
        from morvex.interface import CombinedFactor
        def rolling_max(n, x):
            raise AssertionError("never evaluated")
        def refused(X, N):
            raise ValueError("N=0 is not supported")
        morvex.SUM = lambda X, N: refused(X, N) if N == 0 else SUM(X, N)
        morvex.COUNT = lambda X, N: X  # no node: a leaf's expr is the leaf
        morvex.HHV = lambda X, N: CombinedFactor(rolling_max, (N, X))  # N first
        morvex.LLV = lambda X, N: CombinedFactor(LLV(X, N).expr[0], (X, N, 0))  # which 0 is N?
    """, ["4 VTInvalidArgument HHV(", "True [0, 1, 2, 3, 5, 6]"]),
    "no Pricing": ("del morvex.Pricing", ["True [0, 1, 2, 3, 4, 5, 6]"]),
    "operators missing": ("""
        del morvex.SUM, morvex.COUNT, morvex.LLV
        morvex.HHV = HHV
    """, ["2 VTInvalidArgument HHV(", "4 VTInvalidArgument HHV(", "True [0, 1, 3, 5, 6]"]),
}

REGISTER_UNDER_ODD_LIBRARY = """
import importlib.util
import morvex
from morvex import COUNT, HHV, LLV, SUM, Pricing
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext
{}
from velotra_mod_morvex import signal_deck
spec = importlib.util.spec_from_file_location("pyimpl", {!r})
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)

C = Pricing.close
factors = [SUM(C, 0), COUNT(C > 1, 0), HHV(C, 0), LLV(C, 0), morvex.HHV(C, 0), morvex.HHV(C, 5) + 1, LLV(C, 0) + 1]
for module in (signal_deck, reference):
    deck = module.SignalDeck()
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        for i, factor in enumerate(factors):
            try:
                deck.reg_indicator(i, factor, "5m")
            except Exception as e:
                print(i, type(e).__name__, e.args[0][:4])
    print(module is signal_deck, sorted(deck._factors))
"""


@pytest.mark.parametrize("library", list(ODD_LIBRARIES))
def test_operators_whose_nodes_differ_are_not_checked(run_python, library):
    change, expected = ODD_LIBRARIES[library]
    pyimpl = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "pyimpl.py")
    lines = run_python(REGISTER_UNDER_ODD_LIBRARY.format(textwrap.dedent(change), pyimpl)).stdout.splitlines()
    native, plain = lines[:len(lines) // 2], lines[len(lines) // 2:]
    assert native == expected
    assert plain == expected[:-1] + [expected[-1].replace("True", "False")]


def test_an_interrupt_while_asking_the_operators_is_not_swallowed(run_python):
    out = run_python("""
        import morvex
        def interrupted(X, N):
            raise KeyboardInterrupt
        morvex.COUNT = interrupted
        try:
            from velotra_mod_morvex import signal_deck
        except KeyboardInterrupt:
            print("interrupted")
    """).stdout
    assert out == "interrupted\n"


def test_library_errors_propagate_unchanged(monkeypatch):
    boom = LookupError("library")

    def fail(*args):
        raise boom

    for attr in ("is_cross_sectional", "get_leaves"):
        with monkeypatch.context() as m:
            m.setattr(sd, attr, fail)
            with pytest.raises(LookupError) as info:
                register(SignalDeck(), "x", CLOSE, "1m")
            assert info.value is boom


def test_rebound_module_names_take_effect(monkeypatch):
    class Refused(Exception):
        pass

    monkeypatch.setattr(sd, "VTInvalidArgument", Refused)
    with pytest.raises(Refused):
        register(SignalDeck(), "x", CLOSE, "1h")
    monkeypatch.setattr(sd, "AbstractFactor", str)
    register(SignalDeck(), "x", "not a factor")
    monkeypatch.setattr(sd, "Callable", int)  # nothing is "callable" any more
    deck = SignalDeck()
    register(deck, "x", "lambda")
    assert deck._factors["x"] == ("lambda", "1d")


# --- get_indicator ------------------------------------------------------------

def test_get_indicator_dispatches_to_the_instance():
    deck = SignalDeck()
    seen = []
    deck._get_indicator = lambda *args: seen.append(args) or "value"
    assert read(deck, "A", "x") == "value"
    assert read(deck, name="y", order_book_id="B") == "value"
    assert seen == [("A", "x"), ("B", "y")]
    with pytest.raises(NotImplementedError) as info:
        read(SignalDeck(), "A", "anything")
    assert info.value.args == ()


# --- the decks ------------------------------------------------------------------

def daily_frame(factor, ids, start, end):
    """execute_factor's answer: one column per instrument, 0, 1, 2... by day (B from 100)."""
    index = pd.date_range(start, end)
    return pd.DataFrame({oid: [float(i) + 100 * (oid == "B") for i in range(len(index))] for oid in ids}, index=index)


@pytest.fixture
def deck_host(host, monkeypatch):
    """The fake host on a pandas clock, with the factor library's two entry
    points answering through it: their calls go to the host's log too."""
    host.trading_dt = pd.Timestamp("2024-03-05 10:00")
    host.calendar_dt = pd.Timestamp("2024-03-05 10:00:30")
    host.end_date = pd.Timestamp("2024-03-08")
    host.answers.update(get_previous_trading_date=lambda dt: dt.normalize() - pd.Timedelta(days=1),
                        execute_factor=daily_frame,
                        exec_intraday_factor=lambda factor, freq, order_book_id, dt: "minute value")
    monkeypatch.setattr(sd, "execute_factor", host.function("execute_factor"))
    monkeypatch.setattr(sd, "exec_intraday_factor", host.function("exec_intraday_factor"))
    return host


def looked_up(host):
    """What every read asks of the host first: the environment, then the previous trading date."""
    return [("get_instance",), "env.trading_dt", ("get_previous_trading_date", host.trading_dt)]


@pytest.fixture(params=[BTSignalDeck, PTSignalDeck])
def deck(request):
    deck = request.param()
    register(deck, "daily", CLOSE)
    register(deck, "minute", CLOSE, "5m")
    return deck


def test_backtest_daily_series_is_computed_once_and_read_by_date(deck_host):
    deck = BTSignalDeck()
    register(deck, "daily", CLOSE)
    assert read(deck, "A", "daily") == 0.0
    assert deck_host.log == looked_up(deck_host) + [
        "base.end_date", ("execute_factor", CLOSE, ["A"], pd.Timestamp("2024-03-04"), deck_host.end_date)]
    series = deck._cache[("A", "daily")]
    assert list(series.index) == list(pd.date_range("2024-03-04", "2024-03-08"))

    deck_host.log.clear()
    deck_host.trading_dt = pd.Timestamp("2024-03-07 10:00")
    assert read(deck, "A", "daily") == 2.0  # 03-06 in the stored series
    assert deck_host.log == looked_up(deck_host)
    assert deck._cache[("A", "daily")] is series


def test_paper_daily_value_is_computed_once_for_one_day(deck_host):
    deck = PTSignalDeck()
    register(deck, "daily", CLOSE)
    assert read(deck, "B", "daily") == 100.0
    day = pd.Timestamp("2024-03-04")
    assert deck_host.log == looked_up(deck_host) + [("execute_factor", CLOSE, ["B"], day, day)]
    assert deck._cache == {("B", "daily"): 100.0}
    deck_host.log.clear()
    deck_host.trading_dt = pd.Timestamp("2024-03-07 10:00")
    assert read(deck, "B", "daily") == 100.0
    assert deck_host.log == looked_up(deck_host)


def test_pairs_are_cached_separately(deck_host, deck):
    register(deck, "daily2", OPEN)
    for oid, name in [("A", "daily"), ("B", "daily"), ("A", "daily2"), ("A", "daily")]:
        read(deck, oid, name)
    assert [c[2] for c in deck_host.calls("execute_factor")] == [["A"], ["B"], ["A"]]
    assert set(deck._cache) == {("A", "daily"), ("B", "daily"), ("A", "daily2")}


def test_minute_indicators_go_to_the_intraday_evaluation_every_time(deck_host, deck):
    assert read(deck, "A", "minute") == "minute value"
    assert read(deck, "A", "minute") == "minute value"
    minute = ["env.calendar_dt", ("exec_intraday_factor", CLOSE, "5m", "A", deck_host.calendar_dt)]
    assert deck_host.log == (looked_up(deck_host) + minute) * 2
    assert deck._cache == {}


def test_unknown_name_is_refused_with_the_key_error_as_context(deck_host, deck):
    with pytest.raises(VTInvalidArgument) as info:
        read(deck, "A", "nope")
    assert message(info) == "indicator nope not found"
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None and info.value.__suppress_context__ is False
    assert deck_host.log == looked_up(deck_host)


def test_unknown_name_inside_an_outer_handler_keeps_the_chain(deck_host, deck):
    outer = RuntimeError("outer")
    try:
        raise outer
    except RuntimeError:
        with pytest.raises(VTInvalidArgument) as info:
            read(deck, "A", ("tuple", "name"))
    assert message(info) == "indicator ('tuple', 'name') not found"
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__context__.__context__ is outer


# --- hints in the exception's notes: the message stays as it is --------------------------------------

FREQ_NOTE = 'a minute frequency is "<N>m", as "15m" (an hour is "60m", not "1h"); a day is "1d"'


@pytest.mark.parametrize("freq", ["1h", "15min", "15M", "2d"])
def test_a_refused_frequency_notes_the_minute_form(freq):
    with pytest.raises(VTInvalidArgument) as info:
        register(SignalDeck(), "x", CLOSE, freq)
    assert str(info.value) == "freq: invalid value, use 1d or 1m"
    assert info.value.__notes__ == [FREQ_NOTE]


# (registered names, the name asked for) -> the note
NOT_FOUND_NOTES = [
    ("a typo", ["fast", "slow", "rsi"], "fsat", "registered indicators: 'fast', 'slow', 'rsi'; did you mean 'fast'?"),
    ("nothing close", ["fast", "slow"], "macd", "registered indicators: 'fast', 'slow'"),
    ("names that are no str", [("ma", 5), 7, "ma10"], "ma01",
     "registered indicators: ('ma', 5), 7, 'ma10'; did you mean 'ma10'?"),
    ("a name that is no str", ["fast"], ("fast",), "registered indicators: 'fast'"),
    ("none registered", [], "fast", "no indicator is registered: reg_indicator(name, factor) in init registers one"),
]


@pytest.mark.parametrize("names, asked, note", [c[1:] for c in NOT_FOUND_NOTES], ids=[c[0] for c in NOT_FOUND_NOTES])
@pytest.mark.parametrize("kind", [BTSignalDeck, PTSignalDeck], ids=["backtest", "paper"])
def test_an_unknown_indicator_notes_the_registered_names_and_the_closest(deck_host, kind, names, asked, note):
    deck = kind()
    for name in names:
        register(deck, name, CLOSE)
    with pytest.raises(VTInvalidArgument) as info:
        read(deck, "A", asked)
    assert str(info.value) == "indicator {} not found".format(asked)
    assert info.value.__notes__ == [note]
    assert isinstance(info.value.__context__, KeyError)


class BadRepr(object):
    def __repr__(self):
        raise RuntimeError("no repr")


class NotesNotAList(VTInvalidArgument):
    __notes__ = "not a list"


def test_a_failing_hint_leaves_the_error_as_it_was(deck_host, deck, monkeypatch):
    # a name whose repr fails: the error comes without a note, and no other error is left set
    deck._factors[BadRepr()] = (CLOSE, "1d")
    with pytest.raises(VTInvalidArgument) as info:
        read(deck, "A", "nope")
    assert str(info.value) == "indicator nope not found" and not hasattr(info.value, "__notes__")
    assert isinstance(info.value.__context__, KeyError)
    # an exception class whose __notes__ is no list: add_note refuses, the error stands
    monkeypatch.setitem(vars(sd), "VTInvalidArgument", NotesNotAList)
    with pytest.raises(NotesNotAList) as info:
        register(SignalDeck(), "x", CLOSE, "1h")
    assert str(info.value) == "freq: invalid value, use 1d or 1m" and info.value.__notes__ == "not a list"


def test_the_hint_imports_difflib_only_on_the_error_path(run_python):
    # the library or its dependencies may import difflib themselves: after they are in,
    # any import of difflib fails, so only the module's own import can trip
    out = run_python("""
        import sys
        import morvex, velotra.api
        sys.modules["difflib"] = None
        from velotra_mod_morvex import signal_deck
        print("imported")
    """).stdout.split()
    assert out == ["imported"]


class CyclingFactors(dict):
    """A registry whose KeyError already carries a context chain that loops (a -> b -> a)."""

    def __getitem__(self, key):
        a, b = RuntimeError("a"), RuntimeError("b")
        a.__context__, b.__context__ = b, a
        error = KeyError(key)
        error.__context__ = a
        raise error


def test_unknown_name_with_a_looping_context_chain_is_refused(deck_host, deck):
    # the chaining stops at the loop, as Python's own does from 3.10 (3.7-3.9
    # loop forever there, so nothing may raise while the refusal is handled)
    deck._factors = CyclingFactors()
    try:
        read(deck, "A", "nope")
    except VTInvalidArgument as refusal:
        error = refusal
    a = error.__context__.__context__
    assert isinstance(error.__context__, KeyError) and str(a) == "a" and a.__context__.__context__ is a


def test_unknown_name_in_a_generator_leaves_its_exception_state_alone(monkeypatch, deck):
    # The refusal chains to the KeyError without touching the handled
    # exception of any frame: afterwards the generator has none of its own.
    # (A host of plain Python: pandas' compiled code has this very fault on 3.7.)
    import sys

    monkeypatch.setattr(sd, "Environment", FakeHost(plain=True).Environment)

    def gen():
        try:
            read(deck, "A", "nope")
        except VTInvalidArgument as error:
            assert isinstance(error.__context__, KeyError)
        yield
        yield sys.exc_info()[1]

    try:
        raise ValueError("outer")
    except ValueError:
        g = gen()
        next(g)
    assert next(g) is None


def test_host_failures_come_before_the_registry(deck_host, deck):
    boom = OSError("host down")
    deck_host.fail["get_previous_trading_date()"] = boom
    with pytest.raises(OSError) as info:
        read(deck, "A", "nope")
    assert info.value is boom


@pytest.mark.parametrize("entry, error", [
    (("only one",), ValueError),
    ((CLOSE, "1d", "extra"), ValueError),
    (None, TypeError),
])
def test_malformed_registry_entries_propagate(deck_host, deck, entry, error):
    deck._factors["bad"] = entry
    with pytest.raises(error):
        read(deck, "A", "bad")


@pytest.mark.parametrize("where", ["get_instance()", "execute_factor()"])
def test_failed_daily_computations_are_not_cached(deck_host, deck, where):
    boom = RuntimeError(where)
    deck_host.fail[where] = boom
    with pytest.raises(RuntimeError) as info:
        read(deck, "A", "daily")
    assert info.value is boom and deck._cache == {}
    del deck_host.fail[where]
    read(deck, "A", "daily")
    assert list(deck._cache) == [("A", "daily")]


def test_missing_column_is_not_cached(deck_host, deck, monkeypatch):
    monkeypatch.setattr(sd, "execute_factor", lambda *args: pd.DataFrame({"other": [1.0]}))
    with pytest.raises(KeyError):
        read(deck, "A", "daily")
    assert deck._cache == {}


def test_backtest_keeps_the_series_when_the_date_is_missing(deck_host, monkeypatch):
    deck = BTSignalDeck()
    register(deck, "daily", CLOSE)
    monkeypatch.setattr(sd, "execute_factor",
                        lambda f, ids, start, end: pd.DataFrame({"A": [1.0]}, index=[pd.Timestamp("2000-01-01")]))
    with pytest.raises(KeyError):
        read(deck, "A", "daily")
    assert list(deck._cache) == [("A", "daily")]


def test_paper_deck_with_an_empty_column_stores_nothing(deck_host, monkeypatch):
    deck = PTSignalDeck()
    register(deck, "daily", CLOSE)
    monkeypatch.setattr(sd, "execute_factor", lambda *args: pd.DataFrame({"A": []}, dtype=float))
    with pytest.raises(IndexError):
        read(deck, "A", "daily")
    assert deck._cache == {}


def test_minute_failures_propagate_unchanged(deck_host, deck):
    boom = ValueError("bars")
    deck_host.fail["exec_intraday_factor()"] = boom
    with pytest.raises(ValueError) as info:
        read(deck, "A", "minute")
    assert info.value is boom


def test_frequency_test_uses_the_last_item(deck_host, deck):
    class Weird(str):
        def __getitem__(self, index):
            return "m" if index == -1 else str.__getitem__(self, index)

    deck._factors["odd"] = (CLOSE, Weird("1d"))
    assert read(deck, "A", "odd") == "minute value"


def test_decks_take_arguments_by_keyword(deck_host, deck):
    assert type(deck)._get_indicator(deck, order_book_id="A", name="minute") == "minute value"
    with pytest.raises(TypeError):
        deck._get_indicator("A")
