"""The backtest deck answers `s[date]` from its own index of the series it
stored, only when that gives what pandas gives: every read here is compared
with `s[date]` itself (value and type, or the error's type and message), over
random series and dates and over series changed after they were stored."""
import datetime
import warnings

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
    indexable = kind in ("float", "float NaN", "int", "bool", "float32", "uint8", "unsorted")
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
    # the index answers a present exact Timestamp or datetime with the one
    # scalar it keeps (pandas makes a new one per read): it is in use
    if indexable and len(series):
        date = series.index[int(rng.integers(0, len(series)))]
        assert reader.read(date) is reader.read(date)


@pytest.mark.parametrize("kind", ["Timestamp", "datetime"])
def test_present_exact_dates_come_from_the_index(host, monkeypatch, kind):
    series = pd.Series([1.5, np.nan, 3.0], index=pd.date_range("2024-03-01", periods=3))
    reader = Reader(host, monkeypatch, series)
    for day in series.index:
        date = day if kind == "Timestamp" else day.to_pydatetime()
        got = same_as_pandas(reader, date)
        assert reader.read(date) is reader.read(date), got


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
