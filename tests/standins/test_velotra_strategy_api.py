"""The host's strategy API: is_suspended, the typed `from velotra.api import *`,
and the warning on a short run's annualised figures."""
import os
import textwrap

import pytest
from mypy import api as mypy_api
from velotra.data.csv_loader import load_folder
from velotra.report import summary
from velotra.runner import run
from velotra.strategy_api import HOST_API

import velotra.api

NO_MORVEX = {"velotra_mod_morvex": {"enabled": False}}
HEADER = "datetime,open,high,low,close,volume,total_turnover"
DAYS = ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"]


def bars(root, suspended):
    """Two instruments with a daily and a minute bar a day; 600001.XSHG has none on ``suspended``."""
    for kind in ("daily", "minute"):
        (root / kind).mkdir(parents=True)
    for oid in ("600000.XSHG", "600001.XSHG"):
        days = [d for d in DAYS if not (oid == "600001.XSHG" and d == suspended)]
        (root / "daily" / (oid + ".csv")).write_text(HEADER + "\n" + "".join(
            "{},10,10,10,10,100,1000\n".format(d) for d in days))
        (root / "minute" / (oid + ".csv")).write_text(HEADER + "\n" + "".join(
            "{} 09:31,10,10,10,10,100,1000\n".format(d) for d in days))
    return load_folder(str(root))


SUSPENSION = """
def init(context):
    context.seen = []
def before_trading(context):
    context.seen.append(("before", context.now.day, is_suspended("600001.XSHG"), is_suspended("600000.XSHG")))
def handle_bar(context, bar_dict):
    context.seen.append(("bar", context.now.day, is_suspended("600001.XSHG"), bar_dict["600001.XSHG"].is_trading))
"""


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_is_suspended_says_a_day_has_no_bar(tmp_path, frequency):
    data = bars(tmp_path, suspended="2024-03-06")
    result = run(source=SUSPENSION, data=data, config={
        "base": {"start_date": "2024-03-05", "end_date": "2024-03-07", "frequency": frequency}, "mod": NO_MORVEX})
    assert result.context.seen == [
        ("before", 5, False, False), ("bar", 5, False, True),
        ("before", 6, True, False), ("bar", 6, True, False),
        ("before", 7, False, False), ("bar", 7, False, True)]


def test_is_suspended_is_refused_in_init(tmp_path):
    from velotra.utils.exception import VTPhaseError
    with pytest.raises(VTPhaseError):
        run(source="def init(context):\n    is_suspended('600000.XSHG')\n", data=bars(tmp_path, "2024-03-06"),
            config={"base": {"start_date": "2024-03-05"}, "mod": NO_MORVEX})


# --- types -----------------------------------------------------------------------------------

# lines ending in "# error" must be reported by mypy, and nothing else
MISUSE = textwrap.dedent('''\
    from velotra.api import *

    def handle_bar(context, bar_dict):
        order_shares("600000.XSHG", 100)
        order_target_value("600000.XSHG", 5000.0)
        order = order_target_percent("600000.XSHG", 0.5)
        closes = history_bars("600000.XSHG", 5, "1d", "close")
        history_bars("600000.XSHG", 5, "5m", ["open", "close"], adjust_type="none")
        plot("mean", closes.mean(), panel="price")
        if is_suspended("600000.XSHG"):
            return
        held = get_position("600000.XSHG") + get_sellable("600000.XSHG")
        get_previous_trading_date("2024-06-03").date()
        get_trading_dates("2024-06-03", "2024-06-28")
        listed = all_instruments().set_index("order_book_id")["listed_date"]
        order_shares("600000.XSHG")  # error
        order_shares(600000, 100)  # error
        plot("x", 1.0, pannel="price")  # error
        history_bars("600000.XSHG", "5", "1d")  # error
        is_suspended()  # error
        order_share("600000.XSHG", 100)  # error
        all_instruments("stock")  # error
''')


@pytest.mark.no_sanitizer  # mypy reads the types; nothing of ours runs
def test_mypy_sees_the_host_api(tmp_path):
    (tmp_path / "strategy.py").write_text(MISUSE)
    cwd = os.getcwd()
    os.chdir(str(tmp_path))  # where no configuration file is found
    try:
        stdout, stderr, status = mypy_api.run([
            "--check-untyped-defs", "--no-incremental", "--show-error-codes",
            "--cache-dir", str(tmp_path / "cache"), "strategy.py"])
    finally:
        os.chdir(cwd)
    reported = sorted({int(line.split(":")[1]) for line in stdout.splitlines()
                       if line.startswith("strategy.py:") and ": error:" in line})
    expected = [n for n, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# error")]
    assert reported == expected, stdout + stderr
    assert 'Unexpected keyword argument "pannel" for "plot"' in stdout


def test_the_line_binds_the_host_api_and_changes_nothing_in_a_run():
    assert sorted(velotra.api.__all__) == sorted(HOST_API)
    source = textwrap.dedent('''
        __config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-04"}}
        published = dict(globals())
        from velotra.api import *
        def handle_bar(context, bar_dict):
            order_shares("000001.XSHE", 100)
    ''')
    result = run(source=source, config={"mod": NO_MORVEX})
    ns = result.namespace
    for name in velotra.api.__all__:
        assert ns[name] is ns["published"][name] is HOST_API[name], name
    assert len(result.trades) == 2


# --- a short run's annualised figures ---------------------------------------------------------

@pytest.mark.parametrize("start, warned", [("2024-06-03", True), ("2024-01-02", False)])
def test_annualised_figures_of_a_short_run_carry_a_warning(start, warned):
    result = run(source="def handle_bar(context, bar_dict):\n    order_target_percent('600000.XSHG', 0.5)\n",
                 config={"base": {"start_date": start, "end_date": "2024-06-28"}, "mod": NO_MORVEX})
    text = summary(result)
    line = [ln for ln in text.splitlines() if "annualised return" in ln][0]
    assert ("(warning: annualised from {} trading days, too short a run to read as yearly figures)".format(
        len(result.portfolio_values)) in line) == warned
