"""--generate: a data folder of N generated instruments, the same for the
same seed, with what real data have; and a run over many of them."""
import filecmp
import os

import numpy as np
import pandas as pd
import pytest
from velotra.data.csv_loader import load_folder
from velotra.report import summary
from velotra.runner import run

import cli_runs


def generated(root, name, *options):
    path = str(root / name)
    proc = cli_runs.velotra("--generate", path, *options)
    assert proc.returncode == 0, proc.stderr
    return path, proc.stdout


def tree(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, files in os.walk(path) for f in files)


def test_the_same_seed_writes_the_same_files_and_another_seed_others(tmp_path):
    options = ("--instruments", "24", "--days", "120", "--minute-days", "4")
    a, said = generated(tmp_path, "a", *(options + ("--seed", "5")))
    b, _ = generated(tmp_path, "b", *(options + ("--seed", "5")))
    c, _ = generated(tmp_path, "c", *(options + ("--seed", "6")))
    assert said.startswith("wrote 24 instruments to {}: daily bars 2022-01-04 .. ".format(a))
    assert tree(a) == tree(b)
    match, mismatch, errors = filecmp.cmpfiles(a, b, tree(a), shallow=False)
    assert not mismatch and not errors and len(match) == len(tree(a))
    daily = [f for f in tree(a) if f.startswith("daily")]
    assert len(daily) == 24
    differ = filecmp.cmpfiles(a, c, daily, shallow=False)[1]
    assert len(differ) == 24


def test_generated_data_load_and_have_suspensions_listings_and_corporate_actions(tmp_path):
    path, _ = generated(tmp_path, "bars", "--instruments", "120", "--days", "300", "--minute-days", "10",
                        "--seed", "1")
    data = load_folder(path)  # every check of the loader holds: limits, factors, minutes against days
    calendar = data.calendar
    assert len(calendar) == 300 and len(data.minute_calendar) == 10
    assert not calendar.isin(pd.DatetimeIndex(["2022-01-31", "2022-10-03", "2023-01-23"])).any()  # holidays
    u = data.universe().set_index("order_book_id")
    assert set(u["board"]) == {"main board", "ChiNext", "STAR Market"}
    listed_inside = u[u["first_bar"] > calendar[0]]
    assert len(listed_inside) >= 5 and (listed_inside["listed_date"] == listed_inside["first_bar"]).all()
    assert (u.loc[u["first_bar"] == calendar[0], "listed_date"] < calendar[0]).all()
    assert (u["last_bar"] < calendar[-1]).sum() >= 2  # delisted

    def inside(oid):
        dates = data.instrument(oid).dates
        return ((calendar >= dates[0]) & (calendar <= dates[-1])).sum() - len(dates)
    suspended = [oid for oid in data.order_book_ids if inside(oid) > 0]
    at_volume_0 = [oid for oid in data.order_book_ids if (data.instrument(oid).daily["volume"] == 0).any()]
    actions = [a for oid in data.order_book_ids for a in data.instrument(oid).actions]
    assert len(suspended) >= 10 and len(at_volume_0) >= 3
    assert any(a.cash_per_share > 0 for a in actions) and any(a.shares_per_share > 1 for a in actions)
    for oid in data.order_book_ids:  # the adjustment factor steps at the ex-dates and only there
        inst = data.instrument(oid)
        steps = pd.DatetimeIndex(inst.daily["datetime"])[1:][np.diff(inst.daily["adj_factor"]) != 0]
        assert list(steps) == [a.ex_date for a in inst.actions], oid


MOMENTUM = """
__config__ = {"base": {"start_date": "2022-12-01", "end_date": "2023-03-21"}}

def init(context):
    context.ids = all_instruments()["order_book_id"].tolist()
    context.seen = 0
    reg_indicator("mom", CLOSE / REF(CLOSE, 20) - 1)

def handle_bar(context, bar_dict):
    scores = []
    for oid in context.ids:
        value = get_indicator(oid, "mom")
        if value == value and not is_suspended(oid):
            scores.append((value, oid))
    context.seen = max(context.seen, len(scores))
    best = set(oid for _, oid in sorted(scores)[-5:])
    for oid in context.ids:
        if get_position(oid) and oid not in best:
            order_target_percent(oid, 0)
    for oid in best:
        order_target_percent(oid, 0.19)
"""


def test_a_strategy_runs_over_a_generated_universe(tmp_path):
    path, _ = generated(tmp_path, "bars", "--instruments", "200", "--days", "300", "--minute-days", "10",
                        "--seed", "2")
    data = load_folder(path)
    result = run(source=MOMENTUM, data=data)
    assert len(result.context.ids) == 200 and 150 < result.context.seen <= 200
    assert len(result.portfolio_values) == len(data.calendar[data.calendar >= "2022-12-01"])
    assert len(result.trades) > 50
    reasons = {o.reason.split(":")[0] for o in result.rejected_orders}
    assert reasons <= {"price limit", "no trading", "no bar to trade on", "cash"}, reasons
    assert "data loaded in" in summary(result)


@pytest.mark.parametrize("options, message", [
    (["--instruments", "0"], "error: --generate: instruments must be a whole number from 1 to 11988, got 0"),
    (["--days", "1"], "error: --generate: days must be a whole number from 2 to 20000, got 1"),
    (["--days", "10", "--minute-days", "11"], "error: --generate: minute days must be a whole number from 0 to 10"),
    (["--seed", "-1"], "error: --generate: seed must be a whole number from 0 to 4294967295, got -1"),
])
def test_bad_generate_options_are_one_line(tmp_path, options, message):
    proc = cli_runs.velotra("--generate", str(tmp_path / "x"), *options)
    assert proc.returncode == 2
    assert proc.stderr.splitlines() == [message] or proc.stderr.startswith(message), proc.stderr
    assert not (tmp_path / "x").exists()


def test_generate_options_without_generate_are_refused(tmp_path):
    proc = cli_runs.velotra("examples/daily_ma_macd.py", "--instruments", "5")
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1].endswith("error: --instruments goes with --generate DIR")


def test_generate_does_not_write_over_bars(tmp_path):
    path, _ = generated(tmp_path, "bars", "--instruments", "3", "--days", "30", "--seed", "1")
    before = tree(path)
    proc = cli_runs.velotra("--generate", path, "--instruments", "5", "--days", "30")
    assert proc.returncode == 2
    assert proc.stderr == "error: --generate: {} holds bars already (daily/); give a new folder\n".format(path)
    assert tree(path) == before
