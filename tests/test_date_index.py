"""The backtest deck answers `s[date]` from its own index of the series it
stored, only when that gives what pandas gives: every read here is compared
with `s[date]` itself (value and type, or the error's type and message), over
random series and dates and over series changed after they were stored."""
import datetime
import gc
import sys
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext

from velotra_mod_morvex import signal_deck as sd
from velotra_mod_morvex.signal_deck import BTSignalDeck

CLOSE = LeafFactor("close")


class Reader(object):
    """A backtest deck over one stored series: `execute_factor` hands it over,
    the host's previous trading date is whatever `read(date)` asks for."""

    def __init__(self, host, monkeypatch, series):
        self.series = series
        self.date = None
        host.answers["get_previous_trading_date"] = lambda dt: self.date
        monkeypatch.setattr(sd, "execute_factor", lambda factor, ids, start, end: {ids[0]: self.series})
        self.deck = BTSignalDeck()
        with ExecutionContext(P.ON_INIT):
            self.deck.reg_indicator("x", CLOSE)

    def read(self, date):
        self.date = date
        with ExecutionContext(P.ON_BAR):
            return self.deck.get_indicator("A", "x")


# where the index answers at all: it rests on dict versions (3.7-3.13; with a
# dict watcher on 3.12 and 3.13)
INDEXED = sys.version_info < (3, 14)


def pandas_calls(fn):
    """The pandas functions Python runs while fn() runs."""
    called = []

    def hook(frame, event, arg):
        if event == "call" and "pandas" in frame.f_code.co_filename:
            called.append(frame.f_code.co_name)

    sys.setprofile(hook)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return called


def answered_by_the_index(reader, date):
    """Whether the deck read `date` without running any of pandas' code."""
    return not pandas_calls(lambda: reader.read(date))


def outcome(fn):
    """("value", type, value) or ("error", type, message) of fn(), warnings silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            value = fn()
        except Exception as exc:  # noqa: BLE001 - any error, compared below
            return ("error", type(exc), str(exc))
    if isinstance(value, (pd.Series, pd.DataFrame)):
        return ("value", type(value), repr(value))
    return ("value", type(value), repr(value))


def same_as_pandas(reader, date):
    want = outcome(lambda: reader.series[date])
    got = outcome(lambda: reader.read(date))
    assert got == want, (date, got, want)
    return got


def random_series(rng):
    """A series of a random kind, and whether the deck may index it."""
    n = int(rng.integers(1, 40))
    start = pd.Timestamp("2023-01-02") + pd.Timedelta(int(rng.integers(0, 10 ** 9)), "ns")
    step = pd.Timedelta(int(rng.choice([1, 1000, 86400 * 10 ** 9])), "ns")
    dates = pd.DatetimeIndex([start + i * step for i in range(n)])
    kind = rng.choice(["float", "float NaN", "int", "bool", "float32", "uint8", "duplicates", "tz-aware",
                       "integer index", "str index", "period index", "object", "datetime values", "category",
                       "subclass", "unsorted", "empty"])
    values = rng.normal(size=n)
    indexable = kind in ("float", "float NaN", "int", "bool", "float32", "uint8")
    if kind == "float NaN":
        values[rng.random(n) < 0.5] = np.nan
    elif kind == "int":
        values = rng.integers(-5, 5, n)
    elif kind == "bool":
        values = rng.random(n) < 0.5
    elif kind == "float32":
        values = values.astype(np.float32)
    elif kind == "uint8":
        values = rng.integers(0, 255, n).astype(np.uint8)
    elif kind == "duplicates" and n > 1:
        dates = pd.DatetimeIndex(list(dates[:-1]) + [dates[0]])
    elif kind == "tz-aware":
        dates = dates.tz_localize("Asia/Shanghai")
    elif kind == "integer index":
        dates = pd.Index(np.arange(n) * 3)
    elif kind == "str index":
        dates = pd.Index([str(d.date()) + " " + str(i) for i, d in enumerate(dates)])
    elif kind == "period index":
        dates = pd.period_range("2023-01-02", periods=n, freq="D")
    elif kind == "object":
        values = np.array([float(v) for v in values], dtype=object)
    elif kind == "datetime values":
        values = np.array(dates, dtype="datetime64[ns]") if isinstance(dates, pd.DatetimeIndex) else values
    elif kind == "unsorted":
        dates = dates[rng.permutation(n)]
    elif kind == "empty":
        dates, values = dates[:0], values[:0]
    if kind == "category":
        series = pd.Series(pd.Categorical(rng.choice(["a", "b"], n)), index=dates)
    elif kind == "subclass":
        series = type("Sub", (pd.Series,), {})(values, index=dates)
    else:
        series = pd.Series(values, index=dates)
    if kind == "duplicates" and n == 1:
        indexable = True
    return series, indexable


def random_dates(rng, series):
    """Dates present and missing, of every key type a host might hand over."""
    index = series.index
    picks = []
    if len(index):
        for _ in range(4):
            d = index[int(rng.integers(0, len(index)))]
            picks.append(d)
            if isinstance(d, pd.Timestamp):
                if d.tzinfo is None and d.nanosecond == 0:
                    picks.append(d.to_pydatetime())
                picks += [d + pd.Timedelta(1, "ns"), d - pd.Timedelta(1, "D"), d.normalize(), str(d),
                          str(d.date()), d.to_datetime64(), d.date()]
                picks.append(d.tz_localize("UTC") if d.tzinfo is None else d.tz_localize(None))
    picks += [pd.Timestamp("2030-01-01"), datetime.datetime(2030, 1, 1), "2023-01-02", 0, 3, None, pd.NaT]
    return picks


@pytest.mark.parametrize("seed", range(150))
def test_reads_are_what_pandas_answers(host, monkeypatch, seed):
    rng = np.random.default_rng(seed)
    series, indexable = random_series(rng)
    reader = Reader(host, monkeypatch, series)
    for date in random_dates(rng, series):
        same_as_pandas(reader, date)
    # a present exact Timestamp is answered without pandas: the index is in use
    if indexable and len(series) and INDEXED:
        assert answered_by_the_index(reader, series.index[int(rng.integers(0, len(series)))])


@pytest.mark.parametrize("kind", ["Timestamp", "datetime"])
def test_present_exact_dates_come_from_the_index(host, monkeypatch, kind):
    series = pd.Series([1.5, np.nan, 3.0], index=pd.date_range("2024-03-01", periods=3))
    reader = Reader(host, monkeypatch, series)
    for day in series.index:
        date = day if kind == "Timestamp" else day.to_pydatetime()
        got = same_as_pandas(reader, date)
        assert answered_by_the_index(reader, date) or not INDEXED, got


def _write_in_place(s):
    s.iloc[1] = 99.0


def _write_by_date(s):
    s[s.index[1]] = -1.0


CHANGES = [
    ("iloc write", _write_in_place),
    ("write by date", _write_by_date),
    ("index reassigned", lambda s: setattr(s, "index", s.index + pd.Timedelta(days=1))),
    ("index reassigned, same dates", lambda s: setattr(s, "index", pd.DatetimeIndex(list(s.index)))),
    ("in-place add", lambda s: s.__iadd__(1.0)),
    ("fillna in place", lambda s: s.fillna(0.0, inplace=True)),
    ("dtype changed by a write", lambda s: s.__setitem__(s.index[1], "text")),
    ("sort in place", lambda s: s.sort_index(ascending=False, inplace=True)),
    ("drop in place", lambda s: s.drop(s.index[1], inplace=True)),
    ("class changed", lambda s: setattr(s, "__class__", type("Other", (pd.Series,), {}))),
]


@pytest.mark.parametrize("change", [c[1] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_series_changed_after_it_was_stored_is_never_answered_stale(host, monkeypatch, change):
    series = pd.Series([1.0, 2.0, np.nan, 4.0], index=pd.date_range("2024-03-01", periods=4))
    reader = Reader(host, monkeypatch, series)
    for day in series.index:
        same_as_pandas(reader, day)  # stored and indexed
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            change(series)
    except (ValueError, TypeError):
        pass  # refused by pandas (a read-only array, an unorderable change): nothing changed
    assert reader.deck._cache[("A", "x")] is series
    for day in list(pd.date_range("2024-03-01", periods=5)) + [d.to_pydatetime() for d in series.index]:
        same_as_pandas(reader, day)


def test_a_value_written_through_a_view_or_the_base_is_seen(host, monkeypatch):
    frame = pd.DataFrame({"A": [1.0, 2.0, 3.0], "B": [4.0, 5.0, 6.0]}, index=pd.date_range("2024-03-01", periods=3))
    series = frame["A"]  # a view of the frame's block (where the pandas version makes one)
    reader = Reader(host, monkeypatch, series)
    day = series.index[1]
    same_as_pandas(reader, day)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame.iloc[1, 0] = 42.0
    same_as_pandas(reader, day)
    raw = series.to_numpy()  # the series' own array where it is writable
    if raw.flags.writeable:
        raw[1] = 43.0
    same_as_pandas(reader, day)


def test_getitem_rebound_on_the_class_is_asked(host, monkeypatch):
    series = pd.Series([1.0, 2.0], index=pd.date_range("2024-03-01", periods=2))
    reader = Reader(host, monkeypatch, series)
    day = series.index[0]
    assert reader.read(day) == 1.0
    original = pd.Series.__getitem__
    monkeypatch.setattr(pd.Series, "__getitem__", lambda self, key: ("patched", original(self, key)))
    assert reader.read(day) == ("patched", 1.0)


def test_a_series_only_the_index_holds_is_let_go(host, monkeypatch):
    import gc
    import weakref

    first = pd.Series([1.0], index=pd.date_range("2024-03-01", periods=1))
    reader = Reader(host, monkeypatch, first)
    assert reader.read(first.index[0]) == 1.0
    gone = weakref.ref(first)
    reader.deck._cache.clear()
    del first
    reader.series = pd.Series([2.0], index=pd.date_range("2024-03-01", periods=1))
    assert reader.read(reader.series.index[0]) == 2.0  # a store drops what only the index held
    gc.collect()
    assert gone() is None


def test_series_of_other_objects_are_read_as_before(host, monkeypatch):
    # not a pandas Series: the host's series answers itself, errors included
    calls = []

    class Odd(object):
        def __getitem__(self, key):
            calls.append(key)
            if key == "missing":
                raise KeyError(key)
            return ("odd", key)

    reader = Reader(host, monkeypatch, Odd())
    day = pd.Timestamp("2024-03-01")
    assert reader.read(day) == ("odd", day)
    assert reader.read(day) == ("odd", day)
    with pytest.raises(KeyError):
        reader.read("missing")
    assert calls == [day, day, "missing"]


# --- what plain `s[date]` survives --------------------------------------------------------
#
# Each attack changes a stored, indexed series (or pandas itself) behind the
# deck's back; every read afterwards must still be what `s[date]` gives.

LONG = 5000  # big enough that numpy hands its bytes back to the allocator


def _values(series):
    return series._mgr.blocks[0].values  # the array `s._values` is


def _resize(series):
    _values(series).resize(LONG * 3, refcheck=False)  # realloc: the old bytes are freed


def _replace_data(series):
    fresh = np.arange(LONG, dtype=np.float64)[::-1].copy()
    _values(series).data = fresh.data  # the old bytes are freed; `fresh` lives on as the base


def _reinterpret(**changes):
    def attack(series):
        values = _values(series)
        for name, value in changes.items():
            setattr(values, name, value(values) if callable(value) else value)
    return attack


def _patch(owner, name, make):
    def attack(series, monkeypatch):
        cls = owner(series)
        monkeypatch.setattr(cls, name, make(getattr(cls, name)))
    return attack


ATTACKS = [
    # numpy moves or frees the bytes without asking anyone
    ("values resized in place", _resize),
    ("values' data replaced", _replace_data),
    # the same bytes read as something else
    ("dtype int64 over float64", _reinterpret(dtype=np.int64)),
    ("dtype float32 halves", _reinterpret(dtype=np.float32)),
    ("strides zero", _reinterpret(strides=(0,))),
    ("shape (n, 1)", _reinterpret(shape=lambda v: (len(v), 1))),
    # methods on pandas' lookup path patched while the series is stored
    ("DatetimeIndex.get_loc", _patch(lambda s: type(s.index), "get_loc",
                                     lambda f: lambda self, key, *a, **k: f(self, key, *a, **k) + 1)),
    ("Series._get_value", _patch(lambda s: type(s), "_get_value",
                                 lambda f: lambda self, label, *a, **k: ("patched", f(self, label, *a, **k)))),
    ("Index.get_loc, which DatetimeIndex.get_loc calls", _patch(lambda s: pd.Index, "get_loc",
                                                                 lambda f: lambda self, key, *a, **k: 0)),
    ("DatetimeIndex.__iter__", _patch(lambda s: type(s.index), "__iter__",
                                      lambda f: lambda self: iter(list(f(self))[::-1]))),
    ("block manager's internal_values", _patch(lambda s: type(s._mgr), "internal_values",
                                               lambda f: lambda self: f(self)[::-1])),
    ("Timestamp.__new__", _patch(lambda s: pd.Timestamp, "__new__",
                                 lambda f: lambda cls, *a, **k: f(cls, "2030-01-01"))),
]


@pytest.mark.parametrize("attack", [a[1] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_a_stored_series_changed_behind_the_decks_back_reads_as_pandas_does(host, monkeypatch, attack):
    values = np.linspace(1.0, 2.0, LONG).copy()  # owns its bytes (linspace gives a view): numpy may free them
    series = pd.Series(values, index=pd.date_range("2001-01-01", periods=LONG))
    assert _values(series).flags.owndata
    reader = Reader(host, monkeypatch, series)
    days = [series.index[i] for i in (0, 1, LONG // 2, LONG - 1)]
    for day in days:
        same_as_pandas(reader, day)
    if INDEXED:
        assert answered_by_the_index(reader, days[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            attack(series, monkeypatch) if attack.__code__.co_argcount == 2 else attack(series)
        except (AttributeError, ValueError, TypeError):
            pass  # refused by this numpy: nothing changed
    for day in days + [d.to_pydatetime() for d in days]:
        same_as_pandas(reader, day)
    gc.collect()
    for day in days:
        same_as_pandas(reader, day)


def test_a_method_patched_and_put_back_is_trusted_again_for_new_series(host, monkeypatch):
    first = pd.Series([1.0, 2.0], index=pd.date_range("2024-03-01", periods=2))
    reader = Reader(host, monkeypatch, first)
    day = first.index[1]
    same_as_pandas(reader, day)
    original = pd.DatetimeIndex.get_loc
    pd.DatetimeIndex.get_loc = lambda self, key, *a, **k: 0
    try:
        same_as_pandas(reader, day)
        reader.deck._cache.clear()
        reader.series = pd.Series([3.0, 4.0], index=first.index)
        same_as_pandas(reader, day)  # stored while patched: never indexed
        same_as_pandas(reader, day)
    finally:
        pd.DatetimeIndex.get_loc = original
    same_as_pandas(reader, day)
    reader.deck._cache.clear()
    reader.series = pd.Series([5.0, 6.0], index=first.index)
    same_as_pandas(reader, day)
    if INDEXED:
        assert answered_by_the_index(reader, day)


class Rewriter(object):
    """A profiler hook that writes `value` over element 1 of the values when
    pandas first runs its function `name`; `restore()` puts the old one back."""

    def __init__(self, series, name, value):
        self.values, self.name, self.value, self.saved = _values(series), name, value, []

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if event == "call" and not self.saved and code.co_name == self.name and "pandas" in code.co_filename:
            self.saved.append(self.values[1])
            self.values[1] = self.value

    def restore(self):
        if self.saved:
            self.values[1] = self.saved.pop()


@pytest.mark.parametrize("name", ["__iter__", "is_unique", "tz", "__getitem__", "get_loc"])
def test_values_changed_while_the_series_is_stored_and_restored_after(host, monkeypatch, name):
    series = pd.Series([1.0, 2.0, 3.0], index=pd.date_range("2024-03-01", periods=3))
    reader = Reader(host, monkeypatch, series)
    rewriter = Rewriter(series, name, 99.0)
    sys.setprofile(rewriter)
    try:
        reader.read(series.index[0])  # the store, and the index's build
    finally:
        sys.setprofile(None)
        rewriter.restore()
    assert series.iloc[1] == 2.0
    for day in list(series.index) + [d.to_pydatetime() for d in series.index]:
        same_as_pandas(reader, day)


def test_a_stored_series_in_a_cycle_goes_with_the_decks_last_reference(host, monkeypatch):
    series = pd.Series([1.0, 2.0], index=pd.date_range("2024-03-01", periods=2))
    series.attrs["self"] = series  # a cycle: only the collector frees it
    reader = Reader(host, monkeypatch, series)
    same_as_pandas(reader, series.index[0])
    gone, values_gone = weakref.ref(series), weakref.ref(_values(series))
    reader.deck._cache.clear()
    reader.series = None
    del series
    gc.collect()
    assert gone() is None
    assert values_gone() is None  # what the index held of it went too


FIRST_STORE_UNDER_A_PATCH = r"""
import sys
sys.path[:0] = sys.argv[1:]
import pandas as pd
original = pd.DatetimeIndex.get_loc
pd.DatetimeIndex.get_loc = lambda self, key, *a, **k: (original(self, key, *a, **k) + 1) % len(self)
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext
from velotra_mod_morvex import signal_deck as sd
import fake_host

series = pd.Series([1.0, 2.0, 3.0], index=pd.date_range("2024-03-01", periods=3))
day = [None]
host = fake_host.host_classes(env_config=fake_host.Namespace(base=fake_host.Namespace(end_date="E")))
proxy = host.Proxy(dates={})
proxy.get_previous_trading_date = lambda dt: day[0]
sd.Environment = host.Environment(env=host.Env(data_proxy=proxy, trading_dt="t", calendar_dt="c"))
sd.execute_factor = lambda factor, ids, start, end: {ids[0]: series}
deck = sd.BTSignalDeck()
with ExecutionContext(P.ON_INIT):
    deck.reg_indicator("x", LeafFactor("close"))
pairs = []
for day[0] in list(series.index) * 2:
    with ExecutionContext(P.ON_BAR):
        pairs.append((float(deck.get_indicator("A", "x")), float(series[day[0]])))
print(pairs)
"""


def test_a_method_patched_before_the_first_store_is_never_taken_for_pandas_own():
    """The classes are stamped when first seen: a patch already in place then
    (a function from outside pandas) is not taken for pandas' own. In a fresh
    interpreter, so that nothing was seen before."""
    import ast
    import os
    import subprocess
    tests = os.path.dirname(os.path.abspath(__file__))
    paths = [tests] + [p for p in sys.path if p.endswith("standins")]
    proc = subprocess.run([sys.executable, "-c", FIRST_STORE_UNDER_A_PATCH] + paths, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    pairs = ast.literal_eval(proc.stdout)
    assert len(pairs) == 6 and all(ours == theirs for ours, theirs in pairs), pairs
