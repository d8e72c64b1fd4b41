"""The command line's report, error lines and progress output, as a user meets them."""
import collections
import contextlib
import io
import os
import re
import subprocess
import sys

import pandas as pd
import pytest
from velotra.cli import Progress
from velotra.report import metrics
from velotra.runner import run

import cli_runs

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TRADER = """
__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-28"}}

def init(context):
    reg_indicator("fast", MA(CLOSE, 3))
    reg_indicator("slow", MA(CLOSE, 8))

def handle_bar(context, bar_dict):
    for stock in ("000002.XSHE", "600000.XSHG"):
        if get_indicator(stock, "fast") > get_indicator(stock, "slow"):
            order_target_percent(stock, 0.4)
        else:
            order_target_percent(stock, 0)
    if context.now.day == 5:
        order_shares("600519.XSHG", -100)   # nothing held: refused
"""


def velotra_cli(*args, cwd=None):
    return cli_runs.velotra(*args, cwd=cwd)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def figure(text, pattern):
    return re.search(pattern, text).group(1).replace(",", "")


# --- the CSV files and the summary ---------------------------------------------------

def test_csv_files_read_back_to_the_summary(tmp_path):
    path = write(tmp_path, "trader.py", TRADER)
    proc = velotra_cli(path, "--out", str(tmp_path / "out"), "--no-chart")
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    folder = tmp_path / "out" / "trader"
    assert "tables: {}".format(folder / "{trades,orders,portfolio,positions}.csv") in text
    trades = pd.read_csv(str(folder / "trades.csv"), parse_dates=["datetime"], dtype={"order_book_id": str})
    orders = pd.read_csv(str(folder / "orders.csv"), parse_dates=["datetime"], keep_default_na=False)
    portfolio = pd.read_csv(str(folder / "portfolio.csv"), parse_dates=["date"], index_col="date")
    positions = pd.read_csv(str(folder / "positions.csv"), parse_dates=["date"])

    assert float(figure(text, r"final value ([\d,.]+)")) == pytest.approx(portfolio["total_value"].iloc[-1], abs=0.005)
    assert len(portfolio) == int(figure(text, r"(\d+) trading days"))
    assert (portfolio["cash"] + portfolio["market_value"]).values == pytest.approx(portfolio["total_value"].values)
    assert len(trades) == int(figure(text, r"trades (\d+) \(")) > 2
    assert trades["value"].values == pytest.approx((trades["quantity"] * trades["price"]).values)
    costs = trades[["commission", "tax", "transfer_fee", "dividend_tax"]].values.sum()
    assert trades["tax"].sum() > 0  # stamp duty on the sells
    assert float(figure(text, r"total costs ([\d,.]+)")) == pytest.approx(costs, abs=0.005)
    rejected = orders[orders["status"] == "rejected"]
    assert len(rejected) == int(figure(text, r"rejected orders (\d+)")) == 1
    assert rejected["reason"].tolist() == ["only 0 shares held"]
    assert len(orders[orders["status"] == "filled"]) == len(trades)

    # the figures again, from the files alone
    Trade = collections.namedtuple("Trade", list(trades.columns))
    m = metrics(portfolio["total_value"], 1000000.0, [Trade(*row) for row in trades.itertuples(index=False)])
    assert "annualised return {:.2%}, volatility {:.2%}, Sharpe ratio {:.2f}".format(
        m.annual_return, m.volatility, m.sharpe) in text
    assert "max drawdown {:.2%}".format(m.max_drawdown) in text
    if m.max_drawdown < 0:
        assert "(peak {}, trough {},".format(m.drawdown_peak.date(), m.drawdown_trough.date()) in text
    assert "win rate {:.2%} ({} of {} sells), turnover {:.2f}x (traded {:,.2f})".format(
        m.win_rate, m.winning_sells, m.sells, m.turnover, m.traded_value) in text

    last = positions[positions["date"] == portfolio.index[-1]]
    holding = dict(zip(last["order_book_id"], last["quantity"]))
    for oid, quantity in holding.items():
        assert "{} {:,.0f}".format(oid, quantity) in text
    assert (last["market_value"].sum() == pytest.approx(portfolio["market_value"].iloc[-1]))


def test_benchmark_is_a_buy_and_hold_of_the_configured_instrument(tmp_path):
    path = write(tmp_path, "trader.py", TRADER)
    result = run(path, config={"extra": {"benchmark": "600519.XSHG"}})
    from velotra.report import benchmark_values, tables
    bench = benchmark_values(result)
    proxy = result.env.data_proxy
    closes = proxy.history_bars("600519.XSHG", len(bench), "1d", "close", result.end_date + pd.Timedelta(hours=15))
    assert bench.values == pytest.approx(1000000.0 * closes / closes[0])  # post-adjusted: across its dividend
    assert tables(result)["portfolio"]["benchmark_value"].tolist() == pytest.approx(bench.tolist())
    assert benchmark_values(run(path, config={"extra": {"benchmark": None}})) is None

    proc = velotra_cli(path, "--out", str(tmp_path / "out"), "--no-chart", "--benchmark", "000001.XSHE")
    assert "benchmark 000001.XSHE buy and hold" in proc.stdout
    proc = velotra_cli(path, "--out", str(tmp_path / "out"), "--no-chart", "--benchmark", "none")
    assert "buy and hold" not in proc.stdout
    assert "benchmark_value" not in (tmp_path / "out" / "trader" / "portfolio.csv").read_text()


def test_without_a_named_benchmark_an_index_or_the_universe_equal_weighted(tmp_path):
    from velotra.data import embedded_source
    from velotra.data.csv_loader import load_folder, write_folder
    from velotra.report import benchmark_values, summary
    path = write(tmp_path, "trader.py", TRADER)
    # the embedded data hold no index: every instrument, an equal share of the cash, held
    result = run(path)
    bench = benchmark_values(result)
    end = result.end_date + pd.Timedelta(hours=15)
    ids = result.data.order_book_ids
    closes = pd.DataFrame({oid: result.env.data_proxy.history_bars(oid, len(bench), "1d", "close", end)
                           for oid in ids})
    assert bench.values == pytest.approx((1000000.0 * closes / closes.iloc[0]).mean(axis=1).values)
    assert bench.name == "benchmark the universe equal-weighted (5 instruments)"
    assert "  benchmark the universe equal-weighted (5 instruments) buy and hold " in summary(result)
    # an index in the data is the benchmark
    folder = tmp_path / "bars"
    write_folder(embedded_source(), str(folder))
    frame = pd.read_csv(str(folder / "daily" / "600519.XSHG.csv"))
    frame.drop(columns=["adj_factor"]).to_csv(str(folder / "daily" / "000300.XSHG.csv"), index=False)
    result = run(path, data=load_folder(str(folder)))
    bench = benchmark_values(result)
    assert bench.name == "benchmark 000300.XSHG"
    assert "  benchmark 000300.XSHG buy and hold " in summary(result)


def test_the_chart_marks_refused_orders_and_says_its_readings_are_as_read(tmp_path):
    from velotra.report import AS_READ, figure
    source = TRADER + "    plot('fast', get_indicator('600000.XSHG', 'fast'), panel='price')\n"
    result = run(write(tmp_path, "trader.py", source), config={"extra": {"chart_instrument": "600519.XSHG"}})
    fig = figure(result)
    labels = [c.get_label() for c in fig.axes[0].collections]
    assert "refused (1)" in labels
    refused = fig.axes[0].collections[labels.index("refused (1)")]
    (x, y), = refused.get_offsets()
    day = pd.Timestamp("2024-06-05")
    post = result.env.data_proxy.history_bars("600519.XSHG", 1, "1d", "close", day + pd.Timedelta(hours=15))[0]
    assert y == pytest.approx(post)  # at that day's close
    assert AS_READ in [t.get_text() for t in fig.texts]
    assert AS_READ.startswith("plotted as read")
    import matplotlib.pyplot as plt
    plt.close(fig)


def test_chart_all_draws_one_chart_per_traded_instrument(tmp_path):
    path = write(tmp_path, "trader.py", TRADER)
    proc = velotra_cli(path, "--out", str(tmp_path / "out"), "--chart", "all")
    assert proc.returncode == 0, proc.stderr
    traded = set(pd.read_csv(str(tmp_path / "out" / "trader" / "trades.csv"), dtype=str)["order_book_id"])
    assert traded == {"000002.XSHE", "600000.XSHG"}
    pngs = sorted(p.name for p in (tmp_path / "out" / "trader").iterdir() if p.suffix == ".png")
    assert pngs == sorted(oid + ".png" for oid in traded)
    for name in pngs + ["../trader.png"]:
        assert (tmp_path / "out" / "trader" / name).read_bytes()[:4] == b"\x89PNG"


# --- errors: one line naming the file, line, function and simulated time ------------

HEADER = '__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-28"}}\n'
FAILURES = [
    # body after the header line, expected line, function, simulated time, message
    ("def init(context):\n    reg_indicator('fast', MAA(CLOSE, 5))\n",
     3, "init", "2024-06-03 09:00:00", "NameError: name 'MAA' is not defined"),
    ("def init(context):\n    reg_indicator('fast', MA(CLOSE, 5), freq='2d')\n",
     3, "init", "2024-06-03 09:00:00", "freq: invalid value, use 1d or 1m"),
    ("def init(context):\n    reg_indicator('fast', KDJ(9, lin='K'))\n",
     3, "init", "2024-06-03 09:00:00", "TypeError: KDJ() got an unexpected keyword argument 'lin'"),
    ("def ratio(x):\n    return 1 / x\n\ndef handle_bar(context, bar_dict):\n"
     "    ratio(0 if context.now.day == 12 else 1)\n",
     3, "ratio", "2024-06-12 15:00:00", "ZeroDivisionError: division by zero"),
    ("def handle_bar(context, bar_dict):\n    history_bars('000003.XSHE', 5, '1d', 'close')\n",
     3, "handle_bar", "2024-06-03 15:00:00", "unknown instrument '000003.XSHE'"),
    ("x = [1, 2\n", 2, "<module>", None, "SyntaxError: "),
    # the hint of the exception's notes, in brackets after the message
    ("def init(context):\n    reg_indicator('fast', MA(CLOSE, 5), freq='1h')\n",
     3, "init", "2024-06-03 09:00:00", 'freq: invalid value, use 1d or 1m (a minute frequency is "<N>m", as "15m" '
     '(an hour is "60m", not "1h"); a day is "1d")'),
    ("def init(context):\n    reg_indicator('fast', MA(CLOSE, 5))\n    reg_indicator('slow', MA(CLOSE, 9))\n"
     "def handle_bar(context, bar_dict):\n    get_indicator('000001.XSHE', 'fsat')\n",
     6, "handle_bar", "2024-06-03 15:00:00",
     "indicator fsat not found (registered indicators: 'fast', 'slow'; did you mean 'fast'?)"),
]


@pytest.mark.parametrize("body, line, function, when, message", FAILURES)
def test_a_failing_strategy_is_reported_in_one_line(tmp_path, body, line, function, when, message):
    path = write(tmp_path, "broken.py", HEADER + body)
    proc = velotra_cli(path, "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    errors = proc.stderr.splitlines()
    assert len(errors) == 1, proc.stderr
    where = "error: {}:{} in {}{}: ".format(path, line, function, " (at {})".format(when) if when else "")
    assert errors[0].startswith(where + message), errors[0]

    proc = velotra_cli(path, "--no-chart", "--traceback", "--out", str(tmp_path / "out"))
    assert proc.stderr.splitlines()[-1] == errors[0]
    if function != "<module>" or "SyntaxError" not in message:
        # (an unknown indicator's traceback opens with the KeyError it was raised while handling)
        assert proc.stderr.startswith(("Traceback (most recent call last):", "KeyError"))
    assert 'File "{}", line {}'.format(path, line) in proc.stderr
    if message.startswith(("freq", "indicator")) and " (" in message:  # the note: under the exception's line, on every version
        lines = proc.stderr.splitlines()
        at = next(i for i, text in enumerate(lines) if text.startswith("velotra.utils.exception.VTInvalidArgument:"))
        assert lines[at + 1] == message[message.index(" (") + 2:-1]


def test_the_other_strategies_still_run_after_one_fails(tmp_path):
    broken = write(tmp_path, "broken.py", HEADER + FAILURES[0][0])
    good = write(tmp_path, "trader.py", TRADER)
    missing = str(tmp_path / "missing.py")
    proc = velotra_cli(broken, missing, good, "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "error: {}:3 in init (at 2024-06-03 09:00:00): NameError: name 'MAA' is not defined".format(broken),
        "error: {}: strategy file {} does not exist".format(missing, missing)]
    assert "trader (backtest, 1d bars, 2024-06-03 .. 2024-06-28" in proc.stdout
    assert (tmp_path / "out" / "trader" / "trades.csv").is_file()
    assert not (tmp_path / "out" / "broken").exists()
    assert proc.stdout.rstrip().splitlines()[-1].startswith("3 run(s) in ")
    assert proc.stdout.rstrip().endswith(", 2 failed: {}, {}".format(broken, missing))


# --- progress ---------------------------------------------------------------------------

def test_a_run_off_a_terminal_writes_no_progress_frames(tmp_path):
    path = write(tmp_path, "talker.py", HEADER + "def handle_bar(context, bar_dict):\n    print('day', context.now)\n")
    proc = velotra_cli(path, "--no-chart", "--frequency", "1m", "--start", "2024-06-27",
                       "--out", str(tmp_path / "out"))
    assert proc.returncode == 0, proc.stderr
    assert "\r" not in proc.stderr and "\r" not in proc.stdout
    assert proc.stderr == ""
    printed = [line for line in proc.stdout.splitlines() if line.startswith("day ")]
    assert len(printed) == 480 and printed[0] == "day 2024-06-27 09:31:00"


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_on_a_terminal_strategy_output_gets_lines_of_its_own(tmp_path):
    screen = Terminal()  # stdout and stderr on one terminal, as a user sees them
    source = HEADER + "def handle_bar(context, bar_dict):\n    print('day', context.now.date(), end='')\n    print()\n"
    progress = Progress("talker", stream=screen)
    with progress.output(stdout=screen):
        run(source=source, progress=progress)
    text = screen.getvalue()
    assert "100%" in text and "19/19" in text  # the bar, drawn by tqdm
    days = [m.start() for m in re.finditer(r"day 2024-06-\d\d\n", text)]
    assert len(days) == 19
    # each printed line starts a line: after a newline or after the bar was wiped with \r
    assert all(text[i - 1] in "\r\n" for i in days), text[:400]


@pytest.mark.parametrize("fails", [False, True])
def test_a_finished_bar_stays_and_a_failed_one_is_wiped(fails):
    screen = Terminal()
    progress = Progress("run", stream=screen)
    with pytest.raises(ZeroDivisionError) if fails else contextlib.suppress():
        with progress.output(stdout=screen):
            for done in range(1, 6):
                progress(done, 10)
            if fails:
                1 / 0
    last = screen.getvalue().split("\r")[-1]
    if fails:
        assert last.strip() == ""  # the error line that follows starts on a clean line
    else:
        assert "5/10" in last and last.endswith("\n")


def test_progress_stays_quiet_off_a_terminal():
    stream = io.StringIO()
    progress = Progress("quiet", stream=stream)
    with progress.output():
        for done in range(1, 11):
            progress(done, 10)
    assert stream.getvalue() == ""


# --- the argument parser without third-party packages ----------------------------------

def test_help_needs_no_third_party_package():
    # -S: no site-packages, so numpy, pandas, matplotlib and tqdm cannot be imported
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "standins"))
    proc = subprocess.run([sys.executable, "-S", "-m", "velotra", "--help"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert "--traceback" in proc.stdout and "--chart {one,all,none}" in proc.stdout
    code = ("import sys, velotra.cli; velotra.cli.parser(); "
            "print(sorted({m.split('.')[0] for m in sys.modules} & {'numpy', 'pandas', 'matplotlib', 'tqdm'}))")
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, universal_newlines=True,
                          timeout=60, env=env)
    assert proc.stdout.strip() == "[]"
