"""End to end: strategies on the host with the mod; get_indicator against pandas."""
import numpy as np
import pandas as pd
import pytest
from velotra.const import RUN_TYPE
from velotra.data import embedded_source
from velotra.runner import run
from velotra.utils.exception import VTInvalidArgument, VTPhaseError

MOD = "velotra_mod_morvex"
PINGAN, MOUTAI = "000001.XSHE", "600519.XSHG"
T = pd.Timestamp


def config(start, end, frequency="1d", run_type="backtest"):
    return {"base": {"start_date": start, "end_date": end, "frequency": frequency, "run_type": run_type},
            "mod": {MOD: {"enabled": True}}}


# --- independent computations, in pandas, from the raw bars and factors -------------------

def daily_post(oid):
    """Post-adjusted daily close and volume computed here from raw bars and factors."""
    d = embedded_source().instrument(oid).daily
    idx = pd.DatetimeIndex(d["datetime"])
    return pd.DataFrame({"close": d["close"] * d["adj_factor"], "volume": d["volume"] / d["adj_factor"],
                         "close_raw": d["close"]}, index=idx)


def sma(x, n, m=1):
    return x.ewm(alpha=m / n, adjust=False).mean()


def ema(x, n):
    return x.ewm(span=n, adjust=False).mean()


def rsi(close, n):
    move = close - close.shift(1)
    return sma(move.clip(lower=0), n) / sma(move.abs(), n) * 100


def macd_hist(close, short=12, long=26, m=9):
    dif = ema(close, short) - ema(close, long)
    return (dif - ema(dif, m)) * 2


DAILY_CASES = {
    "ma5": ("MA(CLOSE, 5)", lambda b: b["close"].rolling(5).mean()),
    "ema12": ("EMA(CLOSE, 12)", lambda b: ema(b["close"], 12)),
    "rsi6": ("RSI(6)", lambda b: rsi(b["close"], 6)),
    "macd": ("MACD(12, 26, 9, line='MACD')", lambda b: macd_hist(b["close"])),
    "zscore": ("(CLOSE - MA(CLOSE, 20)) / STD(CLOSE, 20)",
               lambda b: (b["close"] - b["close"].rolling(20).mean()) / b["close"].rolling(20).std()),
    "vol_ratio": ("VOL / MA(VOL, 10)", lambda b: b["volume"] / b["volume"].rolling(10).mean()),
}

READER = """
def init(context):
    context.read = []
{registrations}

def handle_bar(context, bar_dict):
    for oid in {ids!r}:
        for name in {names!r}:
            context.read.append((context.now, oid, name, get_indicator(oid, name)))
"""


def reader(cases, ids, freq=None):
    regs = "\n".join("    reg_indicator({!r}, {}{})".format(
        name, expr, ", freq={!r}".format(freq) if freq else "") for name, (expr, _) in cases.items())
    return READER.format(registrations=regs, ids=ids, names=list(cases))


@pytest.mark.parametrize("start, end", [("2023-06-01", "2023-06-30"),    # 000001.XSHE's dividend
                                        ("2024-06-03", "2024-06-28")])   # its split, 600519.XSHG's dividend
def test_daily_indicators_equal_pandas_on_the_previous_trading_date(start, end):
    result = run(source=reader(DAILY_CASES, [PINGAN, MOUTAI]), config=config(start, end))
    assert type(result.env.mods[0]._signal_deck).__name__ == "BTSignalDeck"
    calendar = embedded_source().calendar
    expected = {(oid, name): fn(daily_post(oid)) for oid in (PINGAN, MOUTAI)
                for name, (_, fn) in DAILY_CASES.items()}
    assert len(result.context.read) == len(result.portfolio_values) * 2 * len(DAILY_CASES)
    for now, oid, name, value in result.context.read:
        previous = calendar[calendar.searchsorted(now.normalize()) - 1]
        assert value == pytest.approx(expected[(oid, name)][previous], rel=1e-6), (now, oid, name)


MINUTE_CASES = {
    "ma12": ("MA(CLOSE, 12)", "post", lambda b: b["close"].rolling(12).mean()),
    "ma12_raw": ("MA(CLOSE_RAW, 12)", "none", lambda b: b["close"].rolling(12).mean()),
    "rsi6": ("RSI(6)", "post", lambda b: rsi(b["close"], 6)),
    "ema10_raw": ("EMA(CLOSE_RAW, 10)", "none", lambda b: ema(b["close"], 10)),
    "raw_over_post": ("CLOSE_RAW / CLOSE", "both", None),
    "range": ("HHV(HIGH, 6) - LLV(LOW, 6)", "post",
              lambda b: b["high"].rolling(6).max() - b["low"].rolling(6).min()),
}


def minute_frames(oid, n):
    """{adjust: n-minute bars by time, each as it stood at every minute (the forming bar included)}
    computed here from the raw 1-minute bars: a function of the time."""
    m = embedded_source().instrument(oid).minute
    ones = pd.DataFrame({"open": m["open"], "high": m["high"], "low": m["low"], "close": m["close"],
                         "factor": m["adj_factor"]}, index=pd.DatetimeIndex(m["datetime"]))

    def bars_at(t, adjust):
        upto = ones[ones.index <= t]
        day = upto.index.normalize()
        pos = upto.groupby(day).cumcount().values
        g = upto.groupby([day, pos // n], sort=True)
        out = pd.DataFrame({"open": g["open"].first(), "high": g["high"].max(), "low": g["low"].min(),
                            "close": g["close"].last(), "factor": g["factor"].last()})
        if adjust == "post":
            for f in ("open", "high", "low", "close"):
                out[f] = out[f] * out["factor"]
        return out.reset_index(drop=True)
    return bars_at


@pytest.mark.parametrize("freq", ["5m", "1m"])
def test_minute_indicators_equal_pandas_at_the_bars_time(freq):
    cases = {name: (expr, None) for name, (expr, _, _) in MINUTE_CASES.items()}
    source = "from morvex.interface import LeafFactor\nCLOSE_RAW = LeafFactor('close_unadjusted')\n" + \
        reader(cases, [PINGAN], freq=freq)
    # 2024-06-13 is 000001.XSHE's split: the raw and adjusted bars part there
    result = run(source=source, config=config("2024-06-12", "2024-06-13", frequency="1m"))
    bars_at = minute_frames(PINGAN, int(freq[:-1]))
    reads = pd.DataFrame(result.context.read, columns=["now", "oid", "name", "value"])
    assert len(reads) == 2 * 240 * len(MINUTE_CASES)
    times = sorted(set(reads["now"]))
    sample = times[::23] + [T("2024-06-13 09:31"), T("2024-06-13 09:35"), T("2024-06-13 15:00")]
    for t in sample:
        frames = {adjust: bars_at(t, adjust) for adjust in ("none", "post")}
        got = reads[reads["now"] == t].set_index("name")["value"]
        for name, (_, adjust, fn) in MINUTE_CASES.items():
            if adjust == "both":
                want = frames["none"]["close"].iloc[-1] / frames["post"]["close"].iloc[-1]
            else:
                want = fn(frames[adjust]).iloc[-1]
            assert got[name] == pytest.approx(want, rel=1e-6), (t, name)
    raw_ratio = reads[reads["name"] == "raw_over_post"].set_index("now")["value"]
    assert raw_ratio[T("2024-06-13 09:31")] == pytest.approx(raw_ratio[T("2024-06-12 15:00")] / 2)


def test_paper_trading_uses_a_new_paper_deck_each_trading_day():
    source = """
def init(context):
    reg_indicator("ma5", MA(CLOSE, 5))
    reg_indicator("rsi5m", RSI(6), freq="5m")

def handle_bar(context, bar_dict):
    if context.now.minute in (0, 30):
        plot("ma5", get_indicator("{oid}", "ma5"))
        plot("rsi5m", get_indicator("{oid}", "rsi5m"))
""".format(oid=PINGAN)
    paper = run(source=source, config=config("2024-06-11", "2024-06-14", frequency="1m", run_type="paper_trading"))
    back = run(source=source, config=config("2024-06-11", "2024-06-14", frequency="1m"))
    assert paper.run_type is RUN_TYPE.PAPER_TRADING and paper.sessions == 4
    deck = paper.env.mods[0]._signal_deck
    assert type(deck).__name__ == "PTSignalDeck"
    ma5 = daily_post(PINGAN)["close"].rolling(5).mean()
    readings = paper.plots["ma5"].series
    # each day's session computes the previous trading day's value once and keeps it for the day
    by_day = readings.groupby(readings.index.normalize())
    assert (by_day.nunique() == 1).all()
    assert list(by_day.first()) == pytest.approx(
        [ma5[T(d)] for d in ("2024-06-07", "2024-06-11", "2024-06-12", "2024-06-13")], rel=1e-9)
    assert deck._cache == {(PINGAN, "ma5"): readings.iloc[-1]}  # the last session's deck
    # the backtest deck gives the same daily values; minute values are the same on both
    assert list(readings) == list(back.plots["ma5"].series)
    assert list(paper.plots["rsi5m"].series) == list(back.plots["rsi5m"].series)


SUSPENDED = ("000002.XSHE", pd.bdate_range("2024-03-11", "2024-03-22"))
LISTED = ("600000.XSHG", T("2024-03-04"))
DELISTED = ("300750.XSHE", T("2024-04-19"))


@pytest.fixture(scope="module")
def edited_data(tmp_path_factory):
    """The embedded data exported and edited as a user would: ten days of one
    instrument deleted (a suspension), one listed later, one delisted."""
    from velotra.data.csv_loader import load_folder, write_folder
    folder = tmp_path_factory.mktemp("edited")
    write_folder(embedded_source(), str(folder))

    def edit(oid, keep):
        path = folder / "daily" / (oid + ".csv")
        frame = pd.read_csv(str(path), dtype=str)
        frame[keep(pd.DatetimeIndex(frame["datetime"]))].to_csv(str(path), index=False)
    edit(SUSPENDED[0], lambda d: ~d.isin(SUSPENDED[1]))
    edit(LISTED[0], lambda d: d >= LISTED[1])
    edit(DELISTED[0], lambda d: d <= DELISTED[1])
    (folder / "minute" / (DELISTED[0] + ".csv")).unlink()
    return load_folder(str(folder))


@pytest.mark.parametrize("run_type", ["backtest", "paper_trading"])
def test_days_without_a_bar_read_nan_on_both_decks(edited_data, run_type):
    ids = [PINGAN, SUSPENDED[0], LISTED[0], DELISTED[0]]
    source = """
def init(context):
    reg_indicator("ma5", MA(CLOSE, 5))

def handle_bar(context, bar_dict):
    for oid in {ids!r}:
        plot(oid, get_indicator(oid, "ma5"))
""".format(ids=ids)
    result = run(source=source, data=edited_data, config=config("2024-02-26", "2024-05-10", run_type=run_type))
    calendar = edited_data.calendar
    for oid in ids:
        own = edited_data.instrument(oid).daily_frame()["close"]
        expected = own.rolling(5).mean()  # over the instrument's own bars
        readings = result.plots[oid].series
        for now, value in readings.items():
            previous = calendar[calendar.searchsorted(now.normalize()) - 1]
            if previous in own.index and not np.isnan(expected[previous]):
                assert value == pytest.approx(expected[previous], rel=1e-9), (oid, now)
            else:
                assert np.isnan(value), (oid, now)
        missing = readings[readings.isna()].index.normalize()
        if oid == SUSPENDED[0]:
            assert list(missing) == list(calendar[calendar.searchsorted(SUSPENDED[1][0]) + 1:][:10])
        elif oid == LISTED[0]:
            assert missing[-1] == T("2024-03-08")  # MA5 needs five bars: 03-04 .. 03-08, read the day after
        elif oid == DELISTED[0]:
            assert missing[0] == T("2024-04-23") and missing[-1] == T("2024-05-10")  # 04-22 reads 04-19
        else:
            assert len(missing) == 0


def test_a_minute_indicator_without_minute_bars_says_so_in_one_line(edited_data):
    source = """
def init(context):
    reg_indicator("rsi5m", RSI(6), freq="5m")

def handle_bar(context, bar_dict):
    get_indicator("{}", "rsi5m")
"""
    with pytest.raises(VTInvalidArgument) as info:
        run(source=source.format(PINGAN), config=config("2024-05-06", "2024-05-06"))
    assert str(info.value) == ("no minute bars of 000001.XSHE up to 2024-05-06 15:00: its minute bars cover "
                               "2024-05-31 09:31 to 2024-06-28 15:00")
    with pytest.raises(VTInvalidArgument) as info:  # an instrument without a minute file
        run(source=source.format(DELISTED[0]), data=edited_data, config=config("2024-04-15", "2024-04-15"))
    assert str(info.value) == ("no minute bars of 300750.XSHE up to 2024-04-15 15:00: the data hold no minute "
                               "bars for it")


@pytest.mark.parametrize("where, call, error", [
    ("init", "get_indicator('000001.XSHE', 'ma5')", VTPhaseError),
    ("handle_bar", "reg_indicator('late', MA(CLOSE, 3))", VTPhaseError),
    ("handle_bar", "get_indicator('000001.XSHE', 'nope')", VTInvalidArgument),
    ("handle_bar", "get_indicator('999999.XSHE', 'ma5')", VTInvalidArgument),
    ("handle_bar", "get_indicator('999999.XSHE', 'ma5m')", VTInvalidArgument),
])
def test_refused_calls(where, call, error):
    source = """
def init(context):
    reg_indicator("ma5", MA(CLOSE, 5))
    reg_indicator("ma5m", MA(CLOSE, 5), freq="5m")
    {init}

def handle_bar(context, bar_dict):
    {bar}
""".format(init=call if where == "init" else "", bar=call if where == "handle_bar" else "pass")
    with pytest.raises(error):
        run(source=source, config=config("2024-06-12", "2024-06-12"))


# --- what the README says of days without a bar and of raw leaves -----------------------------

def readme_block(marker):
    """The README's python block that holds ``marker``, dedented."""
    import os
    import re
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, marker
    return found[0]


def gap_folder(root, volume_zero=False):
    """Two instruments over ten weekdays of 2024; 600000.XSHG has no bar on
    2024-01-08 (or, with ``volume_zero``, a flat bar of volume 0 there)."""
    (root / "daily").mkdir(parents=True)
    days = pd.bdate_range("2024-01-02", periods=10)
    for oid in ("600000.XSHG", "600519.XSHG"):
        rows, price = [], 10.0
        for day in days:
            if oid == "600000.XSHG" and day == T("2024-01-08"):
                if volume_zero:
                    rows.append("{},{p},{p},{p},{p},0,0".format(day.date(), p=price))
                continue
            price = round(price * 1.01, 2)
            rows.append("{},{p},{p},{p},{p},100,{t}".format(day.date(), p=price, t=round(price * 100, 2)))
        (root / "daily" / (oid + ".csv")).write_text(
            "datetime,open,high,low,close,volume,total_turnover\n" + "\n".join(rows) + "\n")
    from velotra.data.csv_loader import load_folder
    return load_folder(str(root))


def test_the_day_after_a_day_without_a_bar_reads_nan_and_the_readme_falls_back(tmp_path):
    fallback = readme_block("context.last_ma")
    source = """
def init(context):
    reg_indicator("ma20", MA(CLOSE, 3))
    context.last_ma = {}
    context.seen = []
def handle_bar(context, bar_dict):
    id = "600000.XSHG"
    raw = get_indicator(id, "ma20")
""" + "".join("    " + line + "\n" for line in fallback.splitlines()) + """
    context.seen.append((context.now.strftime("%m-%d"), is_suspended(id), raw, ma))
"""
    data = gap_folder(tmp_path / "bars")
    result = run(source=source, data=data,
                 config={"base": {"start_date": "2024-01-05", "end_date": "2024-01-10"}})
    (d5, s5, raw5, ma5), (d8, s8, raw8, ma8), (d9, s9, raw9, ma9), (d10, s10, raw10, ma10) = result.context.seen
    assert (d8, s8) == ("01-08", True) and raw8 == raw8       # no bar: the value as of the day before
    assert (d9, s9) == ("01-09", False) and raw9 != raw9      # trades again: NaN, as of the day without a bar
    assert ma9 == raw8                                         # the README's line: the last value read
    assert raw10 == raw10 and ma10 == raw10


def test_a_bar_of_volume_zero_enters_daily_indicators_as_a_bar(tmp_path):
    # as the manual says: a flat bar of volume 0 is a bar (its close counts, its volume is 0), not NaN
    source = """
def init(context):
    reg_indicator("ma", MA(CLOSE, 3))
    reg_indicator("vol", VOLUME)
    context.seen = []
def handle_bar(context, bar_dict):
    context.seen.append((is_suspended("600000.XSHG"), get_indicator("600000.XSHG", "ma"),
                         get_indicator("600000.XSHG", "vol")))
"""
    data = gap_folder(tmp_path / "bars", volume_zero=True)
    result = run(source=source, data=data, config={"base": {"start_date": "2024-01-08", "end_date": "2024-01-09"}})
    (suspended8, _, _), (suspended9, ma9, vol9) = result.context.seen
    closes = data.instrument("600000.XSHG").daily["close"]
    assert suspended8 and not suspended9
    assert ma9 == pytest.approx(closes[2:5].mean()) and vol9 == 0.0


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_the_readmes_raw_leaf_reads_raw_prices(frequency):
    block = readme_block("LeafFactor(")
    if frequency == "1m":
        block = block.replace("MA(CLOSE_RAW, 5))", "MA(CLOSE_RAW, 5), freq='1m')")
    source = "def init(context):\n" + "".join("    " + line + "\n" for line in block.splitlines()) + """
    context.reads = []
def handle_bar(context, bar_dict):
    daily = context.now.hour == 15 and context.now.minute == 0 and "{f}" == "1d"
    raw = history_bars("{oid}", 6, "{f}", "close", adjust_type="none")
    context.reads.append((get_indicator("{oid}", "raw_ma5"), (raw[:-1] if daily else raw[1:]).mean()))
""".format(oid=PINGAN, f=frequency)
    # 2024-06-14: the day after the 2-for-1 split, where raw and post-adjusted prices differ by 2x
    result = run(source=source, config=config("2024-06-14", "2024-06-14", frequency=frequency))
    assert result.context.reads
    for got, want in result.context.reads:
        assert got == pytest.approx(want, rel=1e-9)


STATEFUL = """
def init(context):
    reg_indicator("fast", MA(CLOSE, 5))
    reg_indicator("slow", MA(CLOSE, 20))
    if not hasattr(context, "entry"):
        context.entry = None      # post-adjusted close at the last buy
        context.cooldown = 0      # days to wait after a stop
def handle_bar(context, bar_dict):
    id = "{oid}"
    close = history_bars(id, 1, "1d", "close")[-1]
    if context.cooldown:
        context.cooldown -= 1
    elif context.entry is None and get_indicator(id, "fast") > get_indicator(id, "slow"):
        if order_target_percent(id, 0.5).status == "filled":
            context.entry = close
    elif context.entry is not None and (close < context.entry * 0.97 or close > context.entry * 1.05):
        if order_target_value(id, 0).status == "filled":
            context.entry, context.cooldown = None, 3
    plot("cooldown", context.cooldown)
""".format(oid=MOUTAI)


def test_a_stateful_strategy_trades_the_same_in_a_paper_run_as_in_a_backtest():
    paper = run(source=STATEFUL, config=config("2024-01-02", "2024-03-29", run_type="paper_trading"))
    back = run(source=STATEFUL, config=config("2024-01-02", "2024-03-29"))
    assert paper.sessions == len(paper.portfolio_values) > 50
    assert len(back.trades) >= 4 and max(back.plots["cooldown"].series) == 3
    assert [(t.datetime, t.side, t.quantity, t.price) for t in paper.trades] == \
        [(t.datetime, t.side, t.quantity, t.price) for t in back.trades]
    assert list(paper.plots["cooldown"].series) == list(back.plots["cooldown"].series)
    assert list(paper.portfolio_values) == list(back.portfolio_values)
