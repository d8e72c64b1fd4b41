"""The example strategies run on the embedded data, on their own and from the command line."""
import math
import os
import re
import subprocess
import sys

import pytest
from velotra.report import summary
from velotra.runner import run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
DAILY = os.path.join(EXAMPLES, "daily_ma_macd.py")
MINUTE = os.path.join(EXAMPLES, "minute_rsi_5m.py")


# what README's summary shows: a change of the numerics (a smoother, a window) or of the
# minute bars must not move a trade
@pytest.mark.parametrize("path, frequency, plots, run_type, final_value, trades", [
    (DAILY, "1d", ["MA10", "MA30", "MACD histogram", "RSI14"], "backtest", 994768.17, 42),
    (MINUTE, "1m", ["1h average", "RSI6 on 5m"], "backtest", 1036933.96, 13),
    (MINUTE, "1m", ["1h average", "RSI6 on 5m"], "paper_trading", 1036933.96, 13),
])
def test_example_trades_on_its_indicators(path, frequency, plots, run_type, final_value, trades):
    result = run(path, config={"base": {"run_type": run_type}})
    assert result.frequency == frequency
    assert round(result.final_value, 2) == final_value and len(result.trades) == trades
    assert list(result.plots) == plots
    for p in result.plots.values():
        values = p.series.dropna()
        assert len(values) == len(p.series) > 0, p.name  # no reading left undefined
        assert values.nunique() > 10, p.name
    assert result.trades and not result.rejected_orders
    assert all(math.isfinite(v) for v in result.portfolio_values)
    sides = [t.side for t in result.trades]
    assert sides.count("BUY") >= sides.count("SELL") >= 1
    assert_no_same_day_round_trip(result.ledger)
    assert all(t.quantity % 100 == 0 for t in result.trades if t.side == "BUY")
    assert all(q == int(q) for q in result.positions.values())


def assert_no_same_day_round_trip(ledger):
    """Each day's sells come out of what was held when the day began (bonus
    shares and splits included)."""
    held, at_open, day = {}, {}, None
    for e in ledger:
        if e.datetime.normalize() != day:
            day, at_open = e.datetime.normalize(), dict(held)
        change = {"BUY": e.quantity, "SELL": -e.quantity, "SHARES": e.quantity}.get(e.kind, 0)
        held[e.order_book_id] = held.get(e.order_book_id, 0) + change
        if e.kind == "SHARES":
            at_open[e.order_book_id] = at_open.get(e.order_book_id, 0) + change
        if e.kind == "SELL":
            at_open[e.order_book_id] = at_open.get(e.order_book_id, 0) - e.quantity
            assert at_open[e.order_book_id] >= 0, e


def test_a_six_month_paper_run_of_the_daily_example_trades_on_readings_that_move():
    # one session per trading day: each day's new deck reads that day's values
    paper = run(DAILY, config={"base": {"run_type": "paper_trading", "start_date": "2024-01-02"}})
    back = run(DAILY, config={"base": {"start_date": "2024-01-02"}})
    assert paper.sessions == len(paper.portfolio_values) == 123
    assert len(paper.trades) > 5
    for name, p in paper.plots.items():
        assert (p.series.diff().dropna() != 0).mean() > 0.9, name
        # smoothers warm up from a different first bar each day: equal to within 1e-6
        assert list(p.series) == pytest.approx(list(back.plots[name].series), rel=1e-6), name
    assert [(t.datetime, t.side, t.quantity) for t in paper.trades] == \
        [(t.datetime, t.side, t.quantity) for t in back.trades]


def test_the_daily_examples_summary_shows_whole_shares_and_cash_dividends():
    result = run(DAILY)
    text = summary(result)
    assert "cash dividends 3,087.60 credited (1 payment)" in text
    before, after = re.search(r"000001\.XSHE 2-for-1 split: ([\d,]+) shares become ([\d,]+)", text).groups()
    assert int(after.replace(",", "")) == 2 * int(before.replace(",", ""))
    assert not re.search(r"\d\.\d+ @", text)  # no fractional share counts in the trades
    assert all(t.quantity % 100 == 0 for t in result.trades)


@pytest.mark.no_sanitizer  # the backtests of test_example_trades_on_its_indicators again, then charts
def test_main_job_command_runs_both_examples(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg", VELOTRA_DEFAULT_STRATEGIES=os.pathsep.join([DAILY, MINUTE]))
    proc = subprocess.run([sys.executable, "-m", "velotra", "--out", str(tmp_path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr
    for name in ("daily_ma_macd", "minute_rsi_5m"):
        chart = tmp_path / (name + ".png")
        assert "chart: {}".format(chart) in proc.stdout
        assert chart.stat().st_size > 50000
    assert "daily_ma_macd (backtest, 1d bars, 2023-01-03 .. 2024-06-28" in proc.stdout
    assert "minute_rsi_5m (backtest, 1m bars, 2024-06-05 .. 2024-06-28" in proc.stdout
    assert proc.stdout.count("indicator readings (000001.XSHE)") == 2
    # the README shows these summaries: its figures are the run's
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
        readme = f.read()
    shown = readme.split("`scripts/run` prints a summary per example", 1)[1].split("```\n", 2)[1]
    for line in shown.splitlines():
        assert line.split("...")[0].rstrip(")").rstrip(", ") in proc.stdout, line
