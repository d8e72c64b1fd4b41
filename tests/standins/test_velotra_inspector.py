"""The indicator inspector (--show): its values are a strategy's readings,
its refusals a strategy's, its NaNs say why, its files have safe names."""
import os
import re
import textwrap

import numpy as np
import pandas as pd
import pytest
from velotra.data.csv_loader import load_folder
from velotra.inspector import NO_MINUTE_BAR, UNDEFINED, WARM_UP, file_stem, inspect
from velotra.runner import run
from velotra.utils.exception import VTConfigError

import cli_runs

HEADER = "datetime,open,high,low,close,volume,total_turnover"

# what a strategy author writes to look at an expression: register it, read it at every bar
RECORDER = textwrap.dedent("""
    def init(context):
        context.seen = []
        for i, text in enumerate(EXPRESSIONS):
            reg_indicator(i, eval(text), freq=FREQ)

    def handle_bar(context, bar_dict):
        context.seen.append([context.now] + [get_indicator(oid, i) for oid in IDS for i in range(len(EXPRESSIONS))])
""")


def recorded(expressions, ids, freq, start, end, data=None):
    source = "EXPRESSIONS = {!r}\nIDS = {!r}\nFREQ = {!r}\n".format(expressions, ids, freq) + RECORDER
    result = run(source=source, data=data, config={"base": {
        "start_date": start, "end_date": end, "frequency": "1d" if freq == "1d" else "1m"}})
    rows = result.context.seen
    return pd.DataFrame([r[1:] for r in rows], index=pd.DatetimeIndex([r[0] for r in rows]), dtype=float)


@pytest.mark.parametrize("expressions, ids, freq, start, end, rows", [
    # a year of daily values, two instruments (one splits, one pays a dividend inside it)
    (["MA(CLOSE, 5)", 'KDJ(line="K")', "RSI(6)"], ["000001.XSHE", "600519.XSHG"], "1d", "2023-06-01", "2024-06-28",
     270),
    # minute expressions, each minute bar of three days around the split
    (['KDJ(line="K")', "BOLL(20, 2, line='upper')"], ["000001.XSHE"], "15m", "2024-06-12", "2024-06-14", 720),
    (["MA(CLOSE, 3)"], ["600000.XSHG", "300750.XSHE"], "1m", "2024-06-27", "2024-06-28", 480),
])
def test_the_inspector_reads_what_a_strategy_reads_cell_for_cell(expressions, ids, freq, start, end, rows):
    ins = inspect(expressions, ids, freq=freq, start=start, end=end)
    theirs = recorded(expressions, ids, freq, start, end)
    assert len(ins.table) == rows
    assert list(ins.table.index) == list(theirs.index)
    mine = ins.table.values
    assert mine.shape == theirs.values.shape
    # the same floats: equal where numbers, NaN in the same cells
    assert np.array_equal(mine, theirs.values, equal_nan=True)
    assert not np.isnan(mine).all()


def test_a_minute_row_is_each_minute_and_a_daily_one_each_day():
    minute = inspect(["CLOSE"], ["000001.XSHE"], freq="5m", start="2024-06-12", end="2024-06-12")
    assert [t.strftime("%H:%M") for t in minute.table.index[[0, 119, 120, -1]]] == ["09:31", "11:30", "13:01", "15:00"]
    daily = inspect(["CLOSE"], ["000001.XSHE"], start="2024-06-03", end="2024-06-14")
    # a holiday (06-10) is no row; a daily value is as of the trading day before
    assert [t.day for t in daily.table.index] == [3, 4, 5, 6, 7, 11, 12, 13, 14]
    closes = daily.prices["000001.XSHE"]
    assert daily.table["CLOSE"].iloc[1:].tolist() == closes.iloc[:-1].tolist()


# --- refusals: a strategy's own ------------------------------------------------------------

@pytest.mark.parametrize("expression, freq", [
    ("MA(CLOSE)", "1d"),                 # a formula called wrongly
    ("MAA(CLOSE, 5)", "1d"),             # a name that is not there
    ("MA(CLOSE, 5", "1d"),               # not an expression
    ("MA(CLOSE, 5)", "1h"),              # the plug-in's refusal, with its hint
    ("MA(CLOSE, 5)", "0m"),              # the host's, with the same hint
    ("FIX(CLOSE)", "5m"),                # a minute factor the plug-in refuses
    ("MA(CLOSE, 5) + _FREQ", "1d"),      # the inspector's own names are not a strategy's
])
def test_the_inspector_refuses_what_a_strategy_is_refused(expression, freq):
    source = "def init(context):\n    reg_indicator('x', {}, freq={!r})\n".format(expression, freq)
    with pytest.raises(Exception) as theirs:
        run(source=source, config={"base": {"start_date": "2024-06-12", "end_date": "2024-06-14",
                                            "frequency": "1d" if freq == "1d" else "1m"}})
    with pytest.raises(Exception) as mine:
        inspect([expression], ["000001.XSHE"], freq=freq, start="2024-06-12", end="2024-06-14")
    assert type(mine.value) is type(theirs.value)
    if not isinstance(mine.value, SyntaxError):
        assert str(mine.value) == str(theirs.value).replace("'x'", repr(expression))
    assert getattr(mine.value, "__notes__", None) == getattr(theirs.value, "__notes__", None)


@pytest.mark.parametrize("kwargs, message", [
    ({"order_book_ids": ["601318.XSHG"]}, "601318.XSHG is not an instrument of the embedded data"),
    ({"start": "2020-01-02"}, "--start 2020-01-02 is outside the data"),
    ({"freq": "5m", "start": "2024-01-02"}, "--start 2024-01-02 is outside the data: the minute bars cover"),
    ({"start": "2022-01-04", "end": "2022-01-04"}, "the range must start after the data's first trading date"),
    ({"expressions": []}, "needs at least one expression"),
])
def test_a_range_or_instrument_the_data_lack_is_one_clear_error(kwargs, message):
    args = dict(expressions=["CLOSE"], order_book_ids=["000001.XSHE"])
    args.update(kwargs)
    with pytest.raises(VTConfigError, match=re.escape(message)):
        inspect(args.pop("expressions"), args.pop("order_book_ids"), **args)


# --- NaN and why ---------------------------------------------------------------------------

DAYS = pd.bdate_range("2024-03-04", periods=12)


def folder(root):
    """AAA trades every day but 03-11 (suspended); BBB lists on 03-08, its minute bars start 03-13;
    CCC's volume is 0 on 03-14, so VOL / VOL there divides 0 by 0."""
    for kind in ("daily", "minute"):
        (root / kind).mkdir(parents=True)
    spans = {"600000.XSHG": [d for d in DAYS if d.day != 11], "600001.XSHG": [d for d in DAYS if d.day >= 8],
             "600002.XSHG": list(DAYS)}
    for oid, days in spans.items():
        rows = ["{:%Y-%m-%d},10,10,10,10,{},{}".format(d, 0 if (oid == "600002.XSHG" and d.day == 14) else 100,
                                                         0 if (oid == "600002.XSHG" and d.day == 14) else 1000)
                for d in days]
        (root / "daily" / (oid + ".csv")).write_text(HEADER + "\n" + "\n".join(rows) + "\n")
        minutes = [d for d in days if d.day >= (13 if oid == "600001.XSHG" else 1)]
        (root / "minute" / (oid + ".csv")).write_text(HEADER + "\n" + "".join(
            "{:%Y-%m-%d} {},10,10,10,10,{},{}\n".format(d, t, *((0, 0) if (oid == "600002.XSHG" and d.day == 14)
                                                             else (50, 500)))
            for d in minutes for t in ("09:31", "09:32")))
    (root / "instruments.csv").write_text("order_book_id,listed_date\n600001.XSHG,2024-03-08\n")
    return load_folder(str(root))


def test_each_nan_says_why(tmp_path):
    data = folder(tmp_path)
    ins = inspect(["MA(CLOSE, 3)", "VOL / VOL"], ["600000.XSHG", "600001.XSHG", "600002.XSHG"],
                  start="2024-03-05", end="2024-03-19", data=data)
    why = ins.reasons
    days = [t.strftime("%m-%d") for t in ins.table.index]

    def reasons(column):
        return {d: r for d, r in zip(days, why[column]) if r}

    # (a read is as of the day before: 03-05 and 03-06 see one and two bars)
    assert reasons("600000.XSHG MA(CLOSE, 3)") == {"03-05": WARM_UP, "03-06": WARM_UP,
                                                   "03-12": "no bar on 2024-03-11"}
    assert reasons("600001.XSHG MA(CLOSE, 3)") == {
        "03-05": "no bar on 2024-03-04", "03-06": "no bar on 2024-03-05", "03-07": "no bar on 2024-03-06",
        "03-08": "no bar on 2024-03-07", "03-11": WARM_UP, "03-12": WARM_UP}
    assert reasons("600002.XSHG VOL / VOL") == {"03-15": UNDEFINED}
    for column in ins.table.columns:  # a reason exactly where the value is NaN
        assert list(ins.table[column].isna()) == [bool(r) for r in why[column]], column

    minute = inspect(["CLOSE"], ["600001.XSHG"], freq="1m", start="2024-03-12", end="2024-03-13", data=data)
    assert list(minute.reasons["CLOSE"]) == [NO_MINUTE_BAR] * 2 + [""] * 2
    assert minute.table["CLOSE"].tolist()[2:] == [10.0, 10.0]


# --- the command line ------------------------------------------------------------------------

def test_the_command_prints_the_table_and_writes_it_and_its_chart(tmp_path):
    out = tmp_path / "out"
    proc = cli_runs.velotra("--show", 'KDJ(line="K")', "000001.XSHE", "--freq", "15m", "--start", "2024-06-12",
                            "--end", "2024-06-14", "--out", str(out))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == 'KDJ(line="K") of 000001.XSHE, 15m, 2024-06-12 09:31 .. 2024-06-14 15:00 (720 rows)'
    assert re.match(r"^2024-06-12 09:31 +\d+\.\d{4}$", lines[2]), lines[2]
    assert re.match(r"^2024-06-14 15:00 +\d+\.\d{4}$", lines[721]), lines[721]
    ins = inspect(['KDJ(line="K")'], ["000001.XSHE"], freq="15m", start="2024-06-12", end="2024-06-14")
    csv = out / (file_stem(ins) + ".csv")
    assert "  table: {}".format(csv) in proc.stdout
    table = pd.read_csv(str(csv), index_col="datetime", float_precision="round_trip")
    assert table.index[0] == "2024-06-12 09:31" and len(table) == 720
    assert np.array_equal(table['KDJ(line="K")'].values, ins.table['KDJ(line="K")'].values)
    chart = out / (file_stem(ins) + ".png")
    assert "  chart: {}".format(chart) in proc.stdout
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert re.search(r"read in \d+\.\d\d s", proc.stdout)


def test_several_expressions_and_instruments_are_columns_and_nans_are_marked(tmp_path):
    folder(tmp_path / "bars")
    proc = cli_runs.velotra("--show", "MA(CLOSE, 3)", "--show", "CLOSE", "600000.XSHG", "600001.XSHG",
                            "--start", "2024-03-05", "--data", str(tmp_path / "bars"), "--out", str(tmp_path / "o"),
                            "--no-chart")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[1].split() == ["time", "600000.XSHG", "MA(CLOSE,", "3)", "600000.XSHG", "CLOSE",
                                "600001.XSHG", "MA(CLOSE,", "3)", "600001.XSHG", "CLOSE"]
    assert lines[2].startswith("2024-03-05") and lines[2].endswith(
        "(600000.XSHG MA(CLOSE, 3): warm-up; 600001.XSHG MA(CLOSE, 3): no bar on 2024-03-04; "
        "600001.XSHG CLOSE: no bar on 2024-03-04)")
    assert not list((tmp_path / "o").glob("*.png"))


@pytest.mark.parametrize("args, status, message", [
    (["--show", "MAA(CLOSE, 5)", "000001.XSHE"], 1, "error: --show: NameError: name 'MAA' is not defined"),
    (["--show", "MA(CLOSE, 5)", "000001.XSHE", "--freq", "1h"], 1,
     'error: --show: freq: invalid value, use 1d or 1m (a minute frequency is "<N>m", as "15m" '
     '(an hour is "60m", not "1h"); a day is "1d")'),
    (["--show", "CLOSE"], 2, "error: --show needs an instrument"),
    (["--show", "CLOSE", "000001.XSHE", "--data", "/nonexistent/bars"], 2,
     "error: data folder /nonexistent/bars does not exist"),
    (["--show", "CLOSE", "601318.XSHG"], 2, "error: 601318.XSHG is not an instrument of the embedded data"),
    (["--show", "CLOSE", "examples/daily_ma_macd.py"], 2, "error: --show reads instruments, not strategy files"),
    (["--freq", "5m", "examples/daily_ma_macd.py"], 2, "--freq is the inspector's (with --show)"),
])
def test_the_command_says_what_is_wrong_in_one_line(tmp_path, args, status, message):
    proc = cli_runs.velotra(*(args + ["--out", str(tmp_path)]))
    assert proc.returncode == status
    assert message in proc.stderr.splitlines()[-1], proc.stderr
    assert "Traceback" not in proc.stderr


class _Request(object):
    def __init__(self, expressions, ids=("000001.XSHE",), freq="1d"):
        self.expressions, self.order_book_ids, self.freq = list(expressions), list(ids), freq


@pytest.mark.parametrize("expressions", [
    ["../../etc/passwd"], ["/tmp/x"], ["..\\..\\x"], [".hidden"], ["MA(CLOSE, 5) $(rm -rf ~)"], ["a\x00b"],
    ["CLOSE;rm"], ["'" * 300], ["\u4e2d\u6587"], ["-rf"],
])
def test_file_names_from_expressions_are_safe(tmp_path, expressions):
    stem = file_stem(_Request(expressions))
    assert re.match(r"^show-[A-Za-z0-9][A-Za-z0-9._-]*$", stem), stem
    assert ".." not in stem and len(stem) < 120
    path = tmp_path / (stem + ".csv")
    path.write_text("x")  # a plain file name in the folder, nothing else
    assert os.listdir(str(tmp_path)) == [stem + ".csv"]


def test_different_requests_get_different_files():
    stems = [file_stem(_Request(e, ids, f)) for e, ids, f in [
        (["MA(C,5)"], ["000001.XSHE"], "1d"), (["MA(C_5)"], ["000001.XSHE"], "1d"),
        (["MA(C,5)"], ["000001.XSHE"], "5m"),
        (["MA(C,5)"], ["600000.XSHG"], "1d"), (["MA(C,5)", "CLOSE"], ["000001.XSHE"], "1d"),
        (["X" * 200 + "a"], ["000001.XSHE"], "1d"), (["X" * 200 + "b"], ["000001.XSHE"], "1d")]]
    assert len(set(stems)) == len(stems)
    assert file_stem(_Request(["CLOSE"])) == "show-CLOSE_000001.XSHE_1d"  # nothing to change: no hash
