"""The host's data: embedded bars, calendar, adjustment, minute aggregation, history_bars."""
import numpy as np
import pandas as pd
import pytest
from velotra.data import DataProxy, embedded_source
from velotra.data.bars import FIELDS
from velotra.data.generator import CORPORATE_ACTIONS, HOLIDAYS, generate
from velotra.utils.exception import VTInvalidArgument

T = pd.Timestamp
PINGAN, MOUTAI = "000001.XSHE", "600519.XSHG"
SPLIT_DAY, DIVIDEND_DAY = T("2024-06-13"), T("2024-06-19")


@pytest.fixture(scope="module")
def source():
    return embedded_source()


@pytest.fixture(scope="module")
def proxy(source):
    return DataProxy(source)


def frame(bars):
    return pd.DataFrame({f: bars[f] for f in bars.dtype.names})


# --- embedded data and calendar -------------------------------------------------------

def test_embedded_data_shape(source):
    assert len(source.order_book_ids) == 5 and PINGAN in source.order_book_ids
    cal = source.calendar
    assert cal[0] == T("2022-01-04") and cal[-1] == T("2024-06-28") and len(cal) > 480
    assert (cal.dayofweek < 5).all()
    assert not cal.isin(pd.DatetimeIndex(HOLIDAYS)).any()
    assert not cal.isin(pd.DatetimeIndex(["2023-01-02", "2024-01-01"])).any()  # New Year
    assert len(source.minute_calendar) == 20 and (source.minute_calendar == cal[-20:]).all()
    assert T("2024-06-10") > source.minute_calendar[0]  # a holiday inside the minute span
    for oid in source.order_book_ids:
        inst = source.instrument(oid)
        assert (inst.dates == cal).all()
        times = pd.DatetimeIndex(inst.minute["datetime"])
        assert len(times) == 20 * 240
        day = times[:240]
        assert [str(t.time()) for t in day[[0, 119, 120, 239]]] == ["09:31:00", "11:30:00", "13:01:00", "15:00:00"]


def test_generator_is_seeded_and_bars_are_sane():
    a, b = generate(), generate()
    for oid in a:
        for kind in ("daily", "minute"):
            for col, values in getattr(a[oid], kind).items():
                np.testing.assert_array_equal(values, getattr(b[oid], kind)[col])
        for kind in ("daily", "minute"):
            c = getattr(a[oid], kind)
            assert (c["high"] >= np.maximum(c["open"], c["close"])).all()
            assert (c["low"] <= np.minimum(c["open"], c["close"])).all()
            assert (c["low"] > 0).all() and (c["volume"] > 0).all() and (c["volume"] % 100 == 0).all()
            assert np.allclose(c["open"], np.round(c["open"], 2))


@pytest.mark.parametrize("dt, n, expected", [
    ("2024-06-12 10:00", 1, "2024-06-11"),
    ("2024-06-11 09:00", 1, "2024-06-07"),    # over the holiday
    ("2024-06-10", 1, "2024-06-07"),          # a holiday itself
    ("2024-06-09 12:00", 1, "2024-06-07"),    # a Sunday
    ("2024-02-19 15:00", 1, "2024-02-09"),    # over the holiday week
    ("2024-06-12", 3, "2024-06-06"),
    ("2022-01-05", 1, "2022-01-04"),
])
def test_previous_trading_date(proxy, dt, n, expected):
    for value in (dt, T(dt), T(dt).to_pydatetime(), np.datetime64(T(dt))):
        got = proxy.get_previous_trading_date(value, n)
        assert type(got) is pd.Timestamp and got == T(expected)


def test_previous_trading_date_remembered_per_clock_object_only(source):
    # the deck asks once per read with the bar's clock object; other dates and
    # other n in between must get their own answers, and equal but distinct
    # objects (or values of other types) are computed, never mistaken
    proxy = DataProxy(source)
    bar, other = T("2024-06-12 10:00"), T("2024-06-11 09:00")
    asks = [(bar, 1, "2024-06-11"), (bar, 1, "2024-06-11"), (other, 1, "2024-06-07"), (bar, 3, "2024-06-06"),
            (bar, 1, "2024-06-11"), (T("2024-06-12 10:00"), 1, "2024-06-11"), (bar, True, "2024-06-11"),
            (bar.to_pydatetime(), 1, "2024-06-11"), ("2024-06-11 09:00", 1, "2024-06-07"), (bar, 1, "2024-06-11")]
    for dt, n, expected in asks:
        assert proxy.get_previous_trading_date(dt, n) == T(expected), (dt, n)
    first = proxy.get_previous_trading_date(bar)
    assert proxy.get_previous_trading_date(bar) is first
    with pytest.raises(VTInvalidArgument, match="n must be a positive int"):
        proxy.get_previous_trading_date(bar, 0)
    assert proxy.get_previous_trading_date(bar) is first


def test_previous_trading_date_before_the_data(proxy):
    with pytest.raises(VTInvalidArgument, match="no trading date 1 day.* before 2022-01-04: the data start on"):
        proxy.get_previous_trading_date(T("2022-01-04 15:00"))
    with pytest.raises(VTInvalidArgument, match="not a date"):
        proxy.get_previous_trading_date("yesterday-ish")


def test_next_trading_date_and_trading_dates(proxy):
    assert proxy.get_next_trading_date("2024-06-07") == T("2024-06-11")
    assert list(proxy.get_trading_dates("2024-06-06", "2024-06-12").strftime("%m-%d")) == \
        ["06-06", "06-07", "06-11", "06-12"]
    assert proxy.is_trading_date("2024-06-11") and not proxy.is_trading_date("2024-06-10")


# --- history_bars ---------------------------------------------------------------------

def test_history_bars_counts_and_fields(proxy):
    dt = T("2024-06-14 15:00")
    bars = proxy.history_bars(PINGAN, 5, "1d", None, dt)
    assert bars.dtype.names == ("datetime",) + FIELDS and len(bars) == 5
    assert list(bars["datetime"]) == [20240607150000, 20240611150000, 20240612150000, 20240613150000,
                                      20240614150000]
    closes = proxy.history_bars(PINGAN, 5, "1d", "close", dt)
    assert closes.dtype == np.float64 and closes.ndim == 1
    np.testing.assert_array_equal(closes, bars["close"])
    two = proxy.history_bars(PINGAN, 5, "1d", ["close", "volume"], dt)
    assert two.dtype.names == ("close", "volume")
    np.testing.assert_array_equal(two["volume"], bars["volume"])
    # fewer bars than asked at the start of the data; a repeated field is served once
    assert len(proxy.history_bars(PINGAN, 10, "1d", None, T("2022-01-06 15:00"))) == 3
    assert len(proxy.history_bars(PINGAN, 10, "1d", None, T("2021-06-01"))) == 0
    same = proxy.history_bars(PINGAN, 3, "1d", ["close", "close"], dt)
    np.testing.assert_array_equal(same["close"], closes[-3:])
    with pytest.raises(ValueError):
        closes[0] = 1.0  # bars are read-only views of the source


def test_daily_bar_counts_from_the_close(proxy):
    day = T("2024-06-14")
    before = proxy.history_bars(PINGAN, 1, "1d", "datetime", day + pd.Timedelta("14:59:59"))
    after = proxy.history_bars(PINGAN, 1, "1d", "datetime", day + pd.Timedelta("15:00:00"))
    assert before[0] == 20240613150000 and after[0] == 20240614150000


@pytest.mark.parametrize("args, kwargs, message", [
    (("999999.XSHE", 5, "1d"), {}, "unknown instrument '999999.XSHE'"),
    ((PINGAN, 0, "1d"), {}, "bar_count must be a positive int"),
    ((PINGAN, 2.5, "1d"), {}, "bar_count must be a positive int"),
    ((PINGAN, True, "1d"), {}, "bar_count must be a positive int"),
    ((PINGAN, 5, "2d"), {}, "unknown frequency '2d'"),
    ((PINGAN, 5, "241m"), {}, "unknown frequency '241m'"),
    ((PINGAN, 5, "5min"), {}, "unknown frequency '5min'"),
    ((PINGAN, 5, "1d", "vwap"), {}, "unknown field 'vwap'"),
    ((PINGAN, 5, "1d", ["close", 3]), {}, "unknown field 3"),
    ((PINGAN, 5, "1d", 7), {}, "fields must be a str or a list"),
    ((PINGAN, 5, "1d"), {"adjust_type": "pre"}, "adjust_type must be"),
    ((PINGAN, 5, "1d", None, "not a time"), {}, "is not a date or time"),
    # a minute read with no minute bar up to the time: one line, not an index error later
    ((PINGAN, 10, "5m", None, T("2024-05-01")), {},
     "no minute bars of 000001.XSHE up to 2024-05-01 00:00: its minute bars cover 2024-05-31 09:31 to "
     "2024-06-28 15:00"),
    ((PINGAN, 10, "1m", None, T("2024-05-31 09:30")), {}, "no minute bars of 000001.XSHE up to 2024-05-31 09:30"),
])
def test_history_bars_refuses_bad_arguments(proxy, args, kwargs, message):
    if len(args) < 5:
        args = args + (None,) * (4 - len(args)) + (T("2024-06-14 15:00"),)
    with pytest.raises(VTInvalidArgument, match=message.replace("(", r"\(").replace("[", r"\[")):
        proxy.history_bars(*args, **kwargs)


# --- adjustment -------------------------------------------------------------------------

@pytest.mark.parametrize("oid, ex_day, cash, shares", [
    (PINGAN, "2023-06-14", 0.72, 1.0),
    (PINGAN, "2024-06-13", 0.0, 2.0),
    (MOUTAI, "2022-07-20", 0.0, 1.1),
    (MOUTAI, "2024-06-19", 30.876, 1.0),
])
def test_post_adjustment_around_splits_and_dividends(proxy, source, oid, ex_day, cash, shares):
    assert (ex_day, cash, shares) in CORPORATE_ACTIONS[oid]
    dt = T(ex_day) + pd.Timedelta(hours=15)
    raw = proxy.history_bars(oid, 2, "1d", None, dt, adjust_type="none")
    post = proxy.history_bars(oid, 2, "1d", None, dt, adjust_type="post")
    inst = source.instrument(oid)
    f_before, f_ex = inst.factor_on(T(ex_day) - pd.Timedelta(days=1)), inst.factor_on(T(ex_day))
    prev_close = raw["close"][0]
    assert f_ex / f_before == pytest.approx(prev_close * shares / (prev_close - cash))
    for field in ("open", "high", "low", "close"):
        np.testing.assert_allclose(post[field], raw[field] * [f_before, f_ex])
    np.testing.assert_allclose(post["volume"], raw["volume"] / [f_before, f_ex])
    np.testing.assert_array_equal(post["total_turnover"], raw["total_turnover"])
    # the raw series jumps by the factor step at the ex-date, the adjusted one does not
    raw_gap = raw["open"][1] / raw["close"][0]
    post_gap = post["open"][1] / post["close"][0]
    assert abs(np.log(post_gap)) < 0.05
    assert raw_gap == pytest.approx(post_gap * f_before / f_ex)


def test_adjust_types_agree_before_the_first_event(proxy):
    dt = T("2023-06-13 15:00")
    raw = proxy.history_bars(PINGAN, 100, "1d", None, dt, adjust_type="none")
    post = proxy.history_bars(PINGAN, 100, "1d", None, dt, adjust_type="post")
    np.testing.assert_array_equal(frame(raw).values, frame(post).values)


def test_minute_adjustment_at_the_split(proxy):
    dt = T("2024-06-13 09:33")
    raw = proxy.history_bars(PINGAN, 4, "1m", "close", dt, adjust_type="none")
    post = proxy.history_bars(PINGAN, 4, "1m", "close", dt, adjust_type="post")
    assert raw[0] / raw[1] > 1.8          # 15:00 of the day before, then the split
    assert 0.95 < post[0] / post[1] < 1.05
    np.testing.assert_allclose(post[1:] / raw[1:], post[1] / raw[1])


def test_daily_bars_frame_for_the_factor_library(proxy):
    df = proxy.daily_bars(MOUTAI)
    assert list(df.columns) == list(FIELDS) + [f + "_unadjusted" for f in FIELDS]
    assert isinstance(df.index, pd.DatetimeIndex) and (df.index == df.index.normalize()).all()
    assert (df.dtypes == np.float64).all()
    day = df.loc["2024-06-19"]
    bar = proxy.history_bars(MOUTAI, 1, "1d", None, T("2024-06-19 15:00"), adjust_type="post")[0]
    raw = proxy.history_bars(MOUTAI, 1, "1d", None, T("2024-06-19 15:00"), adjust_type="none")[0]
    for f in FIELDS:
        assert day[f] == bar[f] and day[f + "_unadjusted"] == raw[f]
    df.iloc[0, 0] = -1.0  # a copy: the source is not touched
    assert proxy.daily_bars(MOUTAI).iloc[0, 0] > 0
    with pytest.raises(VTInvalidArgument, match="unknown instrument"):
        proxy.daily_bars("AAA")


# --- minute aggregation ---------------------------------------------------------------------

def pandas_groups(ones, n):
    """N-minute bars by pandas: groups of n minutes counted from each day's first."""
    df = frame(ones)
    stamps = pd.to_datetime(df["datetime"].astype(str), format="%Y%m%d%H%M%S")
    day = stamps.dt.normalize()
    pos = df.groupby(day).cumcount()
    g = df.groupby([day, pos // n], sort=True)
    return pd.DataFrame({
        "datetime": g["datetime"].last(), "open": g["open"].first(), "high": g["high"].max(),
        "low": g["low"].min(), "close": g["close"].last(), "volume": g["volume"].sum(),
        "total_turnover": g["total_turnover"].sum(),
    }).reset_index(drop=True)


@pytest.mark.parametrize("adjust", ["none", "post"])
@pytest.mark.parametrize("n", [5, 15, 30, 7])
def test_minute_bars_aggregate_one_minute_bars(proxy, n, adjust):
    end = T("2024-06-14 15:00")
    ones = proxy.history_bars(PINGAN, 240 * 3, "1m", None, end, adjust_type=adjust)
    expected = pandas_groups(ones, n)
    got = proxy.history_bars(PINGAN, len(expected), "%dm" % n, None, end, adjust_type=adjust)
    pd.testing.assert_frame_equal(frame(got), expected, check_exact=False, rtol=1e-12)


@pytest.mark.parametrize("adjust", ["none", "post"])
@pytest.mark.parametrize("dt, minutes", [("2024-06-13 10:03", 3), ("2024-06-13 09:31", 1), ("2024-06-13 13:04", 4),
                                         ("2024-06-13 10:05", 0), ("2024-06-28 14:58", 3), ("2024-06-28 15:00", 0)])
def test_the_forming_bar_holds_the_minutes_up_to_now(proxy, dt, minutes, adjust):
    now = T(dt)
    got = proxy.history_bars(PINGAN, 3, "5m", None, now, adjust_type=adjust)
    ones = proxy.history_bars(PINGAN, 5, "1m", None, now, adjust_type=adjust)
    last = got[-1]
    assert last["datetime"] == int(now.strftime("%Y%m%d%H%M%S"))
    part = ones[-minutes:] if minutes else ones
    assert last["open"] == part["open"][0] and last["close"] == part["close"][-1]
    assert last["high"] == part["high"].max() and last["low"] == part["low"].min()
    assert last["volume"] == pytest.approx(part["volume"].sum())
    whole = proxy.history_bars(PINGAN, 100, "5m", None, now.normalize() + pd.Timedelta(hours=15), adjust_type=adjust)
    earlier = whole[whole["datetime"] < last["datetime"]][-2:]
    if minutes == 0:
        earlier = whole[whole["datetime"] <= last["datetime"]][-3:]
        np.testing.assert_array_equal(frame(got).values, frame(earlier).values)
    else:
        np.testing.assert_array_equal(frame(got[:-1]).values, frame(earlier).values)


@pytest.mark.parametrize("adjust", ["none", "post"])
def test_daily_bars_are_the_aggregate_of_the_minutes(proxy, source, adjust):
    for oid in source.order_book_ids:
        end = T("2024-06-28 15:00")
        days = proxy.history_bars(oid, 20, "1d", None, end, adjust_type=adjust)
        whole_days = proxy.history_bars(oid, 20, "240m", None, end, adjust_type=adjust)
        for f in FIELDS:
            np.testing.assert_allclose(days[f], whole_days[f], rtol=1e-12, err_msg="{} {}".format(oid, f))


def history_afresh(inst, count, n, t, adjust):
    """A minute history built from nothing at each request: the completed bars
    up to t, then the forming bar of the minutes so far (none when t ends a bar)."""
    ones = inst.series("1m", adjust)[1]
    end = inst.minute["datetime"].searchsorted(t.to_datetime64(), side="right")
    group_of, firsts = inst.minute_group_info(n)
    g = group_of[end - 1]
    completed = inst.series("%dm" % n, adjust)[1][:g + 1]
    if end == len(group_of) or group_of[end] != g:  # t ends a whole bar
        return completed[-count:]
    completed = completed[:-1]
    bar = ones[end - 1:end].copy()
    part = ones[firsts[g]:end]
    bar["open"], bar["high"], bar["low"] = part["open"][0], part["high"].max(), part["low"].min()
    bar["volume"], bar["total_turnover"] = part["volume"].sum(), part["total_turnover"].sum()
    return np.concatenate([completed, bar])[-count:]


def same_bars(got, want, fields):
    """got (as history_bars gave it for fields) holds exactly want's bars."""
    if got.dtype.names is None:
        np.testing.assert_array_equal(got, want[fields])
        return
    assert len(got) == len(want)
    for name in got.dtype.names:
        np.testing.assert_array_equal(got[name], want[name])


def test_minute_history_from_kept_bars_is_the_history_built_afresh(source):
    """Requests in random order (frequencies, counts, fields, both adjustments,
    times back and forth over three sessions and the split): each answer
    equals one built from nothing, is read-only, and stays what it was while
    later requests reuse what is kept."""
    proxy = DataProxy(source)
    rng = np.random.RandomState(7)
    times = list(pd.DatetimeIndex(source.instrument(PINGAN).minute["datetime"][240 * 6:240 * 9]))
    fields_choices = [None, "close", ["low", "high", "close"], ["close"], ("volume", "open"), "iterator"]
    answers = []
    t = times[0]
    for _ in range(1500):
        oid = (PINGAN, MOUTAI)[rng.randint(2)]
        if rng.randint(3):  # else the same time object again, as the reads of one bar ask
            t = times[rng.randint(len(times))]
        n = int(rng.choice([2, 5, 7, 15, 30, 240]))
        count = int(rng.choice([1, 3, 20, 139, 5000]))
        adjust = ("none", "post")[rng.randint(2)]
        fields = fields_choices[rng.randint(len(fields_choices))]
        asked = iter(["high", "low"]) if fields == "iterator" else fields  # an iterator is read once
        got = proxy.history_bars(oid, count, "%dm" % n, asked, t, adjust_type=adjust)
        if fields == "iterator":
            assert got.dtype.names == ("high", "low")
        want = history_afresh(source.instrument(oid), count, n, t, adjust)
        assert not got.flags.writeable
        answers.append((got, want, fields))
        for earlier in answers[-3:] + [answers[rng.randint(len(answers))]]:
            same_bars(*earlier)
