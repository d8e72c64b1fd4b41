"""A failing run keeps what it did: its tables, a summary marked as failed
with the error and the bar, its chart up to the last completed bar."""
import pandas as pd
import pytest
from velotra.report import summary
from velotra.runner import run

import cli_runs

# buys on the first day, sells on the second, fails on the fourth
FAILS_ON_DAY_4 = """
__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-28", "frequency": FREQUENCY}}

def init(context):
    context.bars = 0
    context.ordered = set()
    reg_indicator("ma", MA(CLOSE, 5))

def handle_bar(context, bar_dict):
    context.bars += 1
    plot("ma", get_indicator("000002.XSHE", "ma"), panel="price")
    day = context.now.day
    if day in (3, 4) and day not in context.ordered:
        context.ordered.add(day)
        order_shares("000002.XSHE", 1000 if day == 3 else -500)
    if day == 6 and context.now.hour == 15:
        order_shares("000002.XSHE", 100)
        {}["missing"]
"""

CASES = [  # frequency, days completed, bars completed, the failing bar
    ("1d", 3, 3, "2024-06-06 15:00:00"),
    ("1m", 3, 3 * 240 + 239, "2024-06-06 15:00:00"),
]


@pytest.mark.parametrize("frequency, days, bars, failed_at", CASES)
def test_a_failed_run_returns_what_it_did_when_asked(frequency, days, bars, failed_at):
    source = FAILS_ON_DAY_4.replace("FREQUENCY", repr(frequency))
    with pytest.raises(KeyError):
        run(source=source)  # by default the exception, unchanged
    result = run(source=source, keep_failed=True)
    assert result.failed and isinstance(result.error, KeyError)
    assert result.failed_at == pd.Timestamp(failed_at)
    assert len(result.portfolio_values) == days and result.end_date == pd.Timestamp("2024-06-05")
    assert result.context.bars == bars + 1
    assert [(t.side, t.quantity) for t in result.trades] == [("BUY", 1000), ("SELL", 500), ("BUY", 100)]
    assert len(result.plots["ma"].series) == bars + 1
    text = summary(result)
    assert "FAILED at {}: KeyError: 'missing'; the figures cover the 3 trading day(s) completed before it".format(
        failed_at) in text
    assert "trades 3 (2 buys, 1 sell" in text


@pytest.mark.parametrize("frequency, days, bars, failed_at", CASES)
def test_the_command_writes_the_tables_summary_and_chart_of_a_failed_run(tmp_path, frequency, days, bars, failed_at):
    path = tmp_path / "fails.py"
    path.write_text(FAILS_ON_DAY_4.replace("FREQUENCY", repr(frequency)))
    out = tmp_path / "out"
    proc = cli_runs.velotra(str(path), "--out", str(out))
    assert proc.returncode == 1
    line = FAILS_ON_DAY_4.splitlines().index('        {}["missing"]') + 1
    assert proc.stderr.splitlines() == [
        "error: {}:{} in handle_bar (at {}): KeyError: 'missing'".format(path, line, failed_at)]
    assert "fails (backtest, {} bars, 2024-06-03 .. 2024-06-05, 3 trading days".format(frequency) in proc.stdout
    assert "  FAILED at {}: KeyError: 'missing'".format(failed_at) in proc.stdout
    trades = pd.read_csv(str(out / "fails" / "trades.csv"))
    assert trades["quantity"].tolist() == [1000, 500, 100]  # the failing bar's own order too
    portfolio = pd.read_csv(str(out / "fails" / "portfolio.csv"))
    assert portfolio["date"].tolist() == ["2024-06-03", "2024-06-04", "2024-06-05"]
    assert (out / "fails.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert proc.stdout.rstrip().endswith("1 failed: {}".format(path))


def test_the_chart_of_a_failed_run_ends_at_its_last_completed_bar():
    from velotra.report import figure
    result = run(source=FAILS_ON_DAY_4.replace("FREQUENCY", "'1m'"), keep_failed=True)
    import matplotlib.pyplot as plt
    fig = figure(result)
    try:
        assert len(fig.axes[0].lines[0].get_xdata()) == 3 * 240 + 239  # 06-03 .. 06-06 14:59
    finally:
        plt.close(fig)


def test_a_run_that_fails_before_its_first_bar_writes_nothing_but_its_error(tmp_path):
    path = tmp_path / "early.py"
    path.write_text("def init(context):\n    raise RuntimeError('no')\n")
    proc = cli_runs.velotra(str(path), "--start", "2024-06-03", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == ["error: {}:2 in init (at 2024-06-03 09:00:00): RuntimeError: no".format(path)]
    assert not (tmp_path / "out").exists()
    result = run(str(path), config={"base": {"start_date": "2024-06-03"}}, keep_failed=True)
    assert result.failed and len(result.portfolio_values) == 0 and result.last_bar is None
    assert "no trading day was completed" in summary(result)


def test_a_run_that_fails_on_its_first_bar_keeps_that_bar_s_order(tmp_path):
    path = tmp_path / "first.py"
    path.write_text("def handle_bar(context, bar_dict):\n    order_shares('000001.XSHE', 100)\n    1 / 0\n")
    out = tmp_path / "out"
    proc = cli_runs.velotra(str(path), "--start", "2024-06-03", "--out", str(out))
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "error: {}:3 in handle_bar (at 2024-06-03 15:00:00): ZeroDivisionError: division by zero".format(path)]
    assert pd.read_csv(str(out / "first" / "trades.csv"))["quantity"].tolist() == [100]
    assert pd.read_csv(str(out / "first" / "portfolio.csv")).empty
    assert "no trading day was completed" in proc.stdout and "trades 1, rejected orders 0" in proc.stdout
    assert not (out / "first.png").exists()  # no completed day to draw
