"""The daily engine of the morvex stand-in: execute_factor over a registered
daily bars source."""
import datetime
import traceback

import numpy as np
import pandas as pd
import pytest
from morvex import COUNT, EMA, HHV, LLV, MA, SUM, Pricing, UserDefinedLeafFactor
from morvex.cross_section import RANK
from morvex.engine_v2 import (DMA_WARMUP, UnknownInstrumentError, execute_factor, get_daily_bars_source,
                              get_trading_calendar, set_daily_bars_source, set_trading_calendar)
from morvex.fix import FIX
from morvex.indicators import MACD
from morvex.interface import LeafFactor

from morvex_samples import evaluate, random_bars

C = Pricing.close
SUSPENDED = pd.bdate_range("2021-06-01", "2021-06-04")


def _history():
    aaa = random_bars(400, seed=1, split_at=200)
    bbb = random_bars(400, seed=2)
    bbb = bbb.drop(SUSPENDED)
    new = random_bars(30, seed=3, start="2022-03-01")
    gone = random_bars(100, seed=4)  # delisted after 2021-05-21
    return {"AAA": aaa, "BBB": bbb, "NEW": new, "GONE": gone}


HISTORY = _history()


class Source(object):
    def __init__(self, frames):
        self.frames = frames
        self.asked = []

    def __call__(self, order_book_id):
        self.asked.append(order_book_id)
        return self.frames[order_book_id]


@pytest.fixture
def source():
    src = Source(HISTORY)
    previous = set_daily_bars_source(src)
    previous_calendar = set_trading_calendar(None)  # a host's run leaves its own registered
    yield src
    set_daily_bars_source(previous)
    set_trading_calendar(previous_calendar)


def whole_history(factor, oid):
    bars = HISTORY[oid]
    return pd.Series(evaluate(factor, bars), index=bars.index)


def test_without_a_source_the_error_says_how_to_register_one(source):
    set_daily_bars_source(None)
    with pytest.raises(RuntimeError) as info:
        execute_factor(C, ["AAA"], "2021-06-01", "2021-06-30")
    assert "set_daily_bars_source" in str(info.value)


def test_source_registration(source):
    assert get_daily_bars_source() is source
    other = Source({})
    assert set_daily_bars_source(other) is source
    assert get_daily_bars_source() is other
    with pytest.raises(TypeError):
        set_daily_bars_source("not callable")
    assert get_daily_bars_source() is other


def test_frame_dates_by_instruments_with_warm_up_before_start(source):
    factor = MA(C, 5)
    df = execute_factor(factor, ["BBB", "AAA", "BBB"], "2021-05-24", "2021-06-15")
    assert list(df.columns) == ["BBB", "AAA"]
    assert isinstance(df.index, pd.DatetimeIndex)
    assert (df.index == df.index.normalize()).all()
    assert list(df.index) == list(pd.bdate_range("2021-05-24", "2021-06-15"))
    # each instrument over its own bars: suspended days are no bars
    assert df.loc[SUSPENDED, "BBB"].isna().all()
    bbb = whole_history(factor, "BBB")
    pd.testing.assert_series_equal(df["BBB"].dropna(), bbb["2021-05-24":"2021-06-15"], check_names=False,
                                   check_freq=False)
    assert df.loc["2021-06-07", "BBB"] == pytest.approx(
        HISTORY["BBB"]["close"]["2021-05-26":"2021-06-07"].mean())
    np.testing.assert_allclose(df["AAA"], whole_history(factor, "AAA")["2021-05-24":"2021-06-15"])
    assert df.notna().sum().tolist() == [len(df) - len(SUSPENDED), len(df)]


@pytest.mark.parametrize("start, end", [
    ("2021-03-01", "2021-03-05"),
    (datetime.date(2021, 3, 1), datetime.date(2021, 3, 5)),
    (datetime.datetime(2021, 3, 1, 9, 30), datetime.datetime(2021, 3, 5, 15, 0)),
    (pd.Timestamp("2021-03-01"), pd.Timestamp("2021-03-05 23:59")),
    (np.datetime64("2021-03-01"), np.datetime64("2021-03-05")),
    ("2021-02-27", "2021-03-06"),  # a Saturday to a Saturday
], ids=["str", "date", "datetime", "timestamp", "datetime64", "weekend"])
def test_any_date_form_both_ends_included(source, start, end):
    df = execute_factor(C, ["AAA"], start, end)
    assert list(df.index) == list(pd.bdate_range("2021-03-01", "2021-03-05"))
    np.testing.assert_array_equal(df["AAA"], HISTORY["AAA"]["close"]["2021-03-01":"2021-03-05"])


def test_one_day_range_as_a_paper_deck_asks(source):
    df = execute_factor(MA(C, 10), ["AAA"], "2021-07-07", "2021-07-07")
    assert df.shape == (1, 1)
    assert df["AAA"].iloc[0] == pytest.approx(HISTORY["AAA"]["close"][:"2021-07-07"][-10:].mean())
    assert df["AAA"][pd.Timestamp("2021-07-07")] == df["AAA"].iloc[0]


def test_start_at_the_beginning_of_history_leaves_the_warm_up_nan(source):
    df = execute_factor(MA(C, 5), ["AAA"], "2020-12-01", "2021-01-12")
    assert df.index[0] == pd.Timestamp("2021-01-04")
    assert df["AAA"].isna().tolist() == [True] * 4 + [False] * 3


@pytest.mark.parametrize("factor, rows_before", [
    (lambda u: u, 0),
    (lambda u: MA(u, 5), 4),
    (lambda u: EMA(u, 5), 4 + DMA_WARMUP),
])
def test_warm_up_rows_are_shift_plus_generous_for_smoothers(source, factor, rows_before):
    seen = []

    def values(oid, dates):
        seen.append((oid, dates))
        return np.arange(len(dates), dtype=float)

    execute_factor(factor(UserDefinedLeafFactor("u", values)), ["AAA"], "2022-06-01", "2022-06-03")
    [(oid, dates)] = seen
    assert oid == "AAA" and isinstance(dates, pd.DatetimeIndex)
    assert dates[-1] == pd.Timestamp("2022-06-03")
    assert len(dates) == rows_before + 3


def test_smoothers_agree_with_the_whole_history(source):
    df = execute_factor(MACD(line="MACD"), ["AAA"], "2021-11-01", "2021-11-30")
    np.testing.assert_allclose(df["AAA"], whole_history(MACD(line="MACD"), "AAA")["2021-11-01":"2021-11-30"],
                               rtol=1e-6)


def test_unknown_instrument_error_names_it_and_stays_shallow(source):
    with pytest.raises(KeyError) as info:
        execute_factor(MA(C, 5), ["AAA", "ZZZ.XSHE"], "2021-06-01", "2021-06-30")
    error = info.value
    assert isinstance(error, UnknownInstrumentError) and error.order_book_id == "ZZZ.XSHE"
    assert str(error) == "unknown instrument 'ZZZ.XSHE': the daily bars source has no history for it"
    assert error.__cause__ is None and error.__suppress_context__
    frames = traceback.extract_tb(info.tb)
    assert not [f for f in frames if "numpy" in f.filename or "pandas" in f.filename]


def test_source_must_give_a_data_frame(source):
    source.frames = {"AAA": HISTORY["AAA"]["close"]}
    with pytest.raises(TypeError) as info:
        execute_factor(C, ["AAA"], "2021-06-01", "2021-06-30")
    assert "'AAA'" in str(info.value) and "Series" in str(info.value)


def test_leaf_without_daily_data_is_named(source):
    with pytest.raises(KeyError) as info:
        execute_factor(MA(LeafFactor("pe_ratio"), 3), ["AAA"], "2021-06-01", "2021-06-30")
    assert "'pe_ratio'" in str(info.value) and "'AAA'" in str(info.value)


def test_unadjusted_leaves_read_the_raw_columns(source):
    raw = LeafFactor("close_unadjusted")
    df = execute_factor(raw / C, ["AAA"], HISTORY["AAA"].index[195], HISTORY["AAA"].index[204])
    assert df["AAA"].tolist() == [2.0] * 5 + [1.0] * 5


def test_source_dates_with_a_time_of_day_become_midnight(source):
    bars = HISTORY["AAA"].copy()
    bars.index = bars.index + pd.Timedelta(hours=15)
    source.frames = {"AAA": bars.iloc[::-1]}  # unsorted too
    df = execute_factor(MA(C, 3), ["AAA"], "2021-06-01", "2021-06-03")
    assert list(df.index) == list(pd.bdate_range("2021-06-01", "2021-06-03"))
    np.testing.assert_allclose(df["AAA"], whole_history(MA(C, 3), "AAA")["2021-06-01":"2021-06-03"])


@pytest.mark.parametrize("result", [
    lambda dates: np.arange(len(dates), dtype=float),
    lambda dates: list(range(len(dates))),
    lambda dates: pd.Series(np.arange(len(dates), dtype=float), index=dates).iloc[::-1],
], ids=["array", "list", "series-by-date"])
def test_user_defined_leaf(source, result):
    leaf = UserDefinedLeafFactor("rownum", lambda oid, dates: result(dates))
    df = execute_factor(MA(leaf, 2) + leaf, ["AAA", "NEW"], "2022-03-01", "2022-03-03")
    assert np.isnan(df["NEW"].iloc[0])
    assert df["NEW"].tolist()[1:] == [0.5 + 1, 1.5 + 2]
    assert df["AAA"].diff().dropna().tolist() == [2.0, 2.0]


def test_user_defined_leaf_with_a_wrong_length_is_named(source):
    leaf = UserDefinedLeafFactor("short", lambda oid, dates: [1.0])
    with pytest.raises(ValueError) as info:
        execute_factor(leaf, ["AAA"], "2021-06-01", "2021-06-30")
    assert "'short'" in str(info.value) and "'AAA'" in str(info.value)


def test_fixed_factor_holds_the_value_of_the_first_date(source):
    close = HISTORY["AAA"]["close"]
    df = execute_factor(C - FIX(C), ["AAA"], "2021-06-05", "2021-06-15")  # starts on a Saturday
    np.testing.assert_allclose(df["AAA"], close["2021-06-07":"2021-06-15"] - close["2021-06-07"])
    fixed_ma = execute_factor(FIX(MA(C, 5)), ["AAA", "NEW"], "2021-06-07", "2021-06-15")
    assert fixed_ma["AAA"].nunique() == 1
    assert fixed_ma["AAA"].iloc[0] == pytest.approx(close[:"2021-06-07"][-5:].mean())
    assert fixed_ma["NEW"].isna().all()  # not listed yet
    assert source.asked == ["AAA", "AAA", "NEW"]  # one load per instrument and call


def test_rank_across_instruments(source):
    df = execute_factor(RANK(C), ["AAA", "BBB"], "2021-05-28", "2021-06-08")
    closes = pd.DataFrame({oid: HISTORY[oid]["close"] for oid in ("AAA", "BBB")})["2021-05-28":"2021-06-08"]
    pd.testing.assert_frame_equal(df, closes.rank(axis=1, pct=True), check_names=False, check_freq=False)
    assert (df.loc[SUSPENDED, "AAA"] == 1.0).all()


@pytest.mark.parametrize("start, end", [
    ("2021-06-30", "2021-06-01"),  # reversed
    ("2030-01-01", "2030-02-01"),  # after every history
    ("2021-06-05", "2021-06-06"),  # a weekend
])
def test_ranges_without_trading_dates_give_an_empty_frame(source, start, end):
    df = execute_factor(MA(C, 3), ["AAA", "BBB"], start, end)
    assert df.empty and list(df.columns) == ["AAA", "BBB"] and isinstance(df.index, pd.DatetimeIndex)


def test_instrument_without_bars_in_range_is_a_nan_column(source):
    df = execute_factor(C, ["AAA", "NEW"], "2022-02-24", "2022-03-02")
    assert df["NEW"].isna().tolist() == [True, True, True, False, False]
    assert df["AAA"].notna().all()


def test_argument_checks(source):
    with pytest.raises(TypeError):
        execute_factor(3, ["AAA"], "2021-06-01", "2021-06-30")
    with pytest.raises(TypeError):
        execute_factor(C, "AAA", "2021-06-01", "2021-06-30")
    with pytest.raises(ValueError):
        execute_factor(C, ["AAA"], None, "2021-06-30")


# --- operators over every bar (N=0) ------------------------------------------------------

@pytest.fixture
def counting(source):
    """AAA's close made 1, 2, 3, ...: easy sums."""
    bars = HISTORY["AAA"].copy()
    bars["close"] = np.arange(1.0, len(bars) + 1)
    source.frames = dict(HISTORY, AAA=bars)
    return bars


def test_sum_over_every_bar_starts_at_the_first_bar_not_at_the_start_date(counting):
    days = counting.index
    df = execute_factor(SUM(C, 0), ["AAA"], days[5], days[7])
    assert df["AAA"].tolist() == [21.0, 28.0, 36.0]


@pytest.mark.parametrize("factor", [SUM(C, 0), COUNT(C > MA(C, 3), 0), HHV(C, 0), LLV(Pricing.low, 0),
                                    MA(SUM(Pricing.volume, 0), 5), SUM(C, 0) - SUM(C, 0) + HHV(C, 0)],
                         ids=["SUM", "COUNT", "HHV", "LLV", "inside MA", "twice"])
def test_operators_over_every_bar_do_not_depend_on_the_start_date(source, factor):
    whole = whole_history(factor, "AAA")
    for start in ("2021-03-01", "2021-09-01", "2022-05-02"):
        df = execute_factor(factor, ["AAA"], start, "2022-05-31")
        np.testing.assert_allclose(df["AAA"], whole[start:"2022-05-31"], rtol=1e-12)


# --- the trading calendar --------------------------------------------------------------------

@pytest.fixture
def calendar(source):
    dates = pd.bdate_range("2021-01-04", "2022-12-30")
    previous = set_trading_calendar(dates)
    yield dates
    set_trading_calendar(previous)


def test_calendar_registration(calendar):
    assert (get_trading_calendar() == calendar).all()
    stamps = [pd.Timestamp("2021-01-05 15:00"), "2021-01-04", pd.Timestamp("2021-01-05")]
    set_trading_calendar(stamps)
    assert list(get_trading_calendar()) == [pd.Timestamp("2021-01-04"), pd.Timestamp("2021-01-05")]
    assert set_trading_calendar(None) is not None and get_trading_calendar() is None


@pytest.mark.parametrize("oid, start, end, missing", [
    ("BBB", "2021-05-24", "2021-06-15", SUSPENDED),                                       # suspended
    ("NEW", "2022-02-14", "2022-03-10", pd.bdate_range("2022-02-14", "2022-02-28")),    # listed later
    ("GONE", "2021-05-10", "2021-06-04", pd.bdate_range("2021-05-24", "2021-06-04")),   # delisted
    ("BBB", "2021-06-02", "2021-06-02", SUSPENDED[1:2]),  # one day, as the paper deck asks
    ("GONE", "2021-06-02", "2021-06-02", pd.DatetimeIndex(["2021-06-02"])),
])
def test_one_row_per_trading_date_nan_where_the_instrument_has_no_bar(calendar, oid, start, end, missing):
    factor = C / 2
    df = execute_factor(factor, [oid, "AAA"], start, end)
    assert list(df.index) == list(calendar[(calendar >= start) & (calendar <= end)])
    assert list(df.index[df[oid].isna()]) == list(missing)
    assert df["AAA"].notna().all()
    own = whole_history(factor, oid)
    present = df[oid].dropna()
    np.testing.assert_allclose(present, own[present.index], rtol=1e-12)
    assert np.isnan(df[oid][missing[0]])  # what a deck's s[date] gives


def test_a_span_without_trading_dates_in_the_calendar_is_an_empty_frame(calendar):
    df = execute_factor(C, ["AAA"], "2021-06-05", "2021-06-06")
    assert df.empty and list(df.columns) == ["AAA"]


@pytest.fixture
def host_env(host):
    """The fake host on AAA's calendar."""

    def previous_trading_date(dt):
        index = HISTORY["AAA"].index
        return index[index.searchsorted(pd.Timestamp(dt).normalize()) - 1].to_pydatetime()

    host.trading_dt = datetime.datetime(2021, 6, 8, 9, 31)
    host.end_date = datetime.date(2021, 7, 30)
    host.answers["get_previous_trading_date"] = previous_trading_date
    return host


@pytest.mark.parametrize("deck_name", ["BTSignalDeck", "PTSignalDeck"])
def test_both_decks_read_their_daily_values_from_the_engine(source, host_env, deck_name):
    from velotra.const import EXECUTION_PHASE
    from velotra.execution_context import ExecutionContext
    from velotra_mod_morvex import signal_deck

    deck = getattr(signal_deck, deck_name)()
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        deck.reg_indicator("macd", MACD(line="MACD"))
    expected = whole_history(MACD(line="MACD"), "AAA")
    for day in ("2021-06-08", "2021-06-09"):
        host_env.trading_dt = pd.Timestamp(day + " 09:31").to_pydatetime()
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            value = deck.get_indicator("AAA", "macd")
        # the paper deck keeps the value of its first request
        asked = "2021-06-07" if deck_name == "PTSignalDeck" else pd.Timestamp(day) - pd.offsets.BDay(1)
        assert value == pytest.approx(expected[asked], rel=1e-6)
