"""The host's command line: summaries, charts, progress, and plain error messages."""
import os

import pytest

import cli_runs

STRATEGY = """
__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-28"},
              "mod": {"velotra_mod_morvex": {"enabled": False}}}

def handle_bar(context, bar_dict):
    closes = history_bars("000002.XSHE", 5, "1d", "close")
    plot("mean5", closes.mean(), panel="price")
    plot("spread", closes[-1] - closes.mean(), panel="spread")
    if closes[-1] < closes.mean():
        order_target_percent("000002.XSHE", 0.5)
    else:
        order_target_percent("000002.XSHE", 0)
"""


def velotra(*args, cwd=None):
    return cli_runs.velotra(*args, cwd=cwd)


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_a_run_prints_a_summary_and_writes_a_chart(tmp_path, frequency):
    path = tmp_path / "mean_revert.py"
    path.write_text(STRATEGY)
    out = tmp_path / "charts"
    proc = velotra(str(path), "--out", str(out), "--frequency", frequency, "--start", "2024-06-12")
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    assert "mean_revert (backtest, {} bars, 2024-06-12 .. 2024-06-28, 13 trading days".format(frequency) in text
    assert "final value" in text and "trades" in text and "indicator readings (000002.XSHE)" in text
    assert "mean5" in text and "spread" in text and "2024-06-28" in text
    chart = out / "mean_revert.png"
    assert "chart: {}".format(chart) in text
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and chart.stat().st_size > 20000
    assert "\r" not in proc.stderr  # no progress frames off a terminal


@pytest.mark.parametrize("args, status, message", [
    # bad options: status 2 before anything runs; the strategy fails: status 1
    (["--start", "2020-01-01"], 2, "error: --start 2020-01-01 is outside the data: the daily bars of the embedded "
                                   "data cover 2022-01-04 to 2024-06-28"),
    (["--end", "24-06-28"], 2, "error: --end '24-06-28' is not a date (use YYYY-MM-DD)"),
    (["--start", "2024-06-20", "--end", "2024-06-03"], 2, "error: --start 2024-06-20 is after --end 2024-06-03"),
    (["--data", "/nonexistent/bars"], 2, "error: data folder /nonexistent/bars does not exist"),
    (["--frequency", "1m", "--start", "2024-01-02"], 2, "error: --start 2024-01-02 is outside the data: "
                                                         "the minute bars of the embedded data cover 2024-05-31"),
    (["--benchmark", "601318.XSHG"], 2, "error: --benchmark 601318.XSHG is not an instrument of the embedded "
                                        "data; it has 000001.XSHE, 000002.XSHE"),
    # the run's own start (the fourth day with minute bars) is inside, the one asked for is not
    (["--frequency", "1m", "--end", "2024-06-03"], 1, "error: {s}: start date 2024-06-05 is after end date"),
])
def test_bad_input_gets_one_line_not_a_traceback(tmp_path, args, status, message):
    path = tmp_path / "s.py"
    path.write_text(STRATEGY.replace('"start_date": "2024-06-03", ', ""))
    proc = velotra(str(path), "--no-chart", "--out", str(tmp_path / "out"), *args)
    assert proc.returncode == status, proc.stderr
    assert message.format(s=path) in proc.stderr and "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1
    if status == 2:  # nothing ran
        assert proc.stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize("config, message", [
    # checked as the strategy starts, not after its run: no summary, the next file still runs
    ('{"extra": {"chart_instrument": "601318.XSHG"}}', "{s}: extra.chart_instrument '601318.XSHG' is not an "
                                                       "instrument of the embedded data"),
    ('{"extra": {"benchmark": "000003.XSHE"}}', "{s}: extra.benchmark '000003.XSHE' is not an instrument"),
    # the file is named once
    ('{"base": {"frequncy": "1d"}}', "error: {s}: __config__: unknown config key base.frequncy: did you mean "
                                     "base.frequency?"),
])
def test_a_strategy_config_is_checked_before_its_run(tmp_path, config, message):
    bad = tmp_path / "bad.py"
    bad.write_text("__config__ = {}\ndef handle_bar(context, bar_dict):\n    order_shares('000002.XSHE', 100)\n"
                   .format(config))
    good = tmp_path / "good.py"
    good.write_text(STRATEGY)
    proc = velotra(str(bad), str(good), "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert proc.stderr.count(str(bad)) == 1 and len(proc.stderr.splitlines()) == 1
    assert message.format(s=bad) in proc.stderr and "(at " not in proc.stderr
    assert "bad (backtest" not in proc.stdout and "good (backtest" in proc.stdout


def test_missing_strategy_and_unknown_instrument(tmp_path):
    proc = velotra(str(tmp_path / "nope.py"), "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1 and "strategy file {} does not exist".format(tmp_path / "nope.py") in proc.stderr
    path = tmp_path / "s.py"
    path.write_text(STRATEGY.replace("000002.XSHE", "000003.XSHE"))
    proc = velotra(str(path), "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert "s.py:6 in handle_bar (at 2024-06-03 15:00:00): unknown instrument '000003.XSHE'" in proc.stderr


def test_export_data_then_run_on_it(tmp_path):
    proc = velotra("--export-data", str(tmp_path / "bars"))
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(str(tmp_path / "bars"))) == ["actions", "daily", "minute"]
    path = tmp_path / "s.py"
    path.write_text(STRATEGY)
    proc = velotra(str(path), "--no-chart", "--data", str(tmp_path / "bars"), "--out", str(tmp_path / "out"))
    assert proc.returncode == 0, proc.stderr
    assert "s (backtest, 1d bars, 2024-06-03 .. 2024-06-28" in proc.stdout
    proc = velotra(str(path), "--no-chart", "--data", str(tmp_path / "bars"), "--out", str(tmp_path / "out"),
                   "--frequency", "1m", "--start", "2024-05-02")
    assert proc.returncode == 2
    assert "the minute bars of the data folder {} cover 2024-05-31 to 2024-06-28".format(
        tmp_path / "bars") in proc.stderr


def test_the_help_says_how_paper_trading_runs():
    proc = velotra("--help")
    assert proc.returncode == 0
    text = " ".join(proc.stdout.split())
    assert "one session per trading day" in text
    assert "each session builds a new environment, loads the mods again" in text
    assert "cash, positions, orders and the ledger carry over, and so do the strategy's context attributes " \
           "(pickled each evening, restored after init)" in text


def test_options_are_checked_against_the_data_a_strategy_names(tmp_path):
    # a strategy's own base.data_dir, not the embedded data, decides which instruments exist
    (tmp_path / "bars" / "daily").mkdir(parents=True)
    (tmp_path / "bars" / "daily" / "688001.XSHG.csv").write_text(
        "datetime,open,high,low,close,volume,total_turnover\n2024-03-04,10,10,10,10,1,10\n2024-03-05,10,10,10,10,1,10\n")
    path = tmp_path / "own.py"
    path.write_text('__config__ = {{"base": {{"data_dir": {!r}, "start_date": "2024-03-05"}}, '
                    '"mod": {{"velotra_mod_morvex": {{"enabled": False}}}}}}\n'
                    'def handle_bar(context, bar_dict):\n    pass\n'.format(str(tmp_path / "bars")))
    proc = velotra(str(path), "--no-chart", "--out", str(tmp_path / "out"), "--benchmark", "688001.XSHG")
    assert proc.returncode == 0, proc.stderr
    assert "benchmark 688001.XSHG buy and hold" in proc.stdout
    proc = velotra(str(path), "--no-chart", "--out", str(tmp_path / "out"), "--benchmark", "000001.XSHE")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == "error: --benchmark 000001.XSHE is not an instrument of the data folder {}; it has " \
                          "688001.XSHG\n".format(tmp_path / "bars")
