"""The example strategies run on the embedded data, on their own and from the command line."""
import math
import os
import subprocess
import sys

import pytest
from velotra.runner import run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
DAILY = os.path.join(EXAMPLES, "daily_ma_macd.py")
MINUTE = os.path.join(EXAMPLES, "minute_rsi_5m.py")


@pytest.mark.parametrize("path, frequency, plots, run_type", [
    (DAILY, "1d", ["MA10", "MA30", "MACD histogram", "RSI14"], "backtest"),
    (MINUTE, "1m", ["1h average (raw)", "RSI6 on 5m"], "backtest"),
    (MINUTE, "1m", ["1h average (raw)", "RSI6 on 5m"], "paper_trading"),
])
def test_example_trades_on_its_indicators(path, frequency, plots, run_type):
    result = run(path, config={"base": {"run_type": run_type}})
    assert result.frequency == frequency
    assert list(result.plots) == plots
    for p in result.plots.values():
        values = p.series.dropna()
        assert len(values) == len(p.series) > 0, p.name  # no reading left undefined
        assert values.nunique() > 10, p.name
    assert result.trades and not result.rejected_orders
    assert all(math.isfinite(v) for v in result.portfolio_values)
    sides = [t.side for t in result.trades]
    assert sides.count("BUY") >= sides.count("SELL") >= 1


def test_daily_example_in_paper_trading_reads_the_paper_decks_first_values():
    # the paper deck computes a daily indicator once, for the day before its first
    # request, and keeps that value: over a run of many days the readings stand still
    result = run(DAILY, config={"base": {"run_type": "paper_trading", "start_date": "2024-06-03"}})
    back = run(DAILY, config={"base": {"start_date": "2024-06-03"}})
    for name, p in result.plots.items():
        assert p.series.nunique() == 1 and p.series.iloc[0] == back.plots[name].series.iloc[0], name


def test_minute_example_is_flat_at_every_close():
    result = run(MINUTE)
    held = {}
    for t in result.trades:
        held[t.datetime.normalize()] = held.get(t.datetime.normalize(), 0) + (
            t.quantity if t.side == "BUY" else -t.quantity)
    assert held and all(abs(q) < 1e-6 for q in held.values())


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
    assert "indicator readings (000001.XSHE)" in proc.stdout and "indicator readings (600519.XSHG)" in proc.stdout
