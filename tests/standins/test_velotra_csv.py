"""The user's own bars from a CSV folder: the layout, and clear errors for bad files."""
import os

import numpy as np
import pandas as pd
import pytest
from velotra.data import DataProxy, embedded_source
from velotra.data.bars import CorporateAction
from velotra.data.csv_loader import load_folder, write_folder
from velotra.runner import run
from velotra.utils.exception import VTDataError, VTInvalidArgument

T = pd.Timestamp
HEADER = "datetime,open,high,low,close,volume,total_turnover"
DAILY = HEADER + """
2024-01-02,10.0,10.5,9.8,10.2,1000,10200
2024-01-03,10.2,10.6,10.1,10.4,1200,12480
2024-01-04,10.4,10.4,9.9,10.0,900,9000
"""


def make_folder(root, daily=None, minute=None, actions=None):
    """Writes {id: text} files into root/daily, root/minute and root/actions."""
    for kind, files in (("daily", daily or {}), ("minute", minute or {}), ("actions", actions or {})):
        if files:
            os.makedirs(str(root / kind), exist_ok=True)
        for oid, text in files.items():
            (root / kind / (oid + ".csv")).write_text(text)
    return str(root)


def test_embedded_data_round_trip_through_csv(tmp_path):
    src = embedded_source()
    write_folder(src, str(tmp_path))
    assert sorted(os.listdir(str(tmp_path / "minute"))) == sorted(oid + ".csv" for oid in src.order_book_ids)
    assert sorted(os.listdir(str(tmp_path / "actions"))) == ["000001.XSHE.csv", "600519.XSHG.csv"]
    back = load_folder(str(tmp_path))
    assert back.order_book_ids == src.order_book_ids
    for oid in src.order_book_ids:
        assert back.instrument(oid).actions == src.instrument(oid).actions
    assert (back.calendar == src.calendar).all() and (back.minute_calendar == src.minute_calendar).all()
    a, b = DataProxy(src), DataProxy(back)
    for freq, n, dt in (("1d", 600, "2024-06-28 15:00"), ("5m", 500, "2024-06-20 10:33")):
        for adjust in ("none", "post"):
            x = a.history_bars("000001.XSHE", n, freq, None, dt, adjust_type=adjust)
            y = b.history_bars("000001.XSHE", n, freq, None, dt, adjust_type=adjust)
            for f in x.dtype.names:
                np.testing.assert_allclose(x[f], y[f], rtol=1e-13)


def test_minute_bars_without_factor_take_the_days_factor(tmp_path):
    daily = HEADER + ",adj_factor\n2024-01-02,10,10.5,9.8,10.2,1000,10200,1.0\n2024-01-03,5.1,5.3,5,5.2,2400,12420,2.0\n"
    minute = HEADER + "\n2024-01-03 09:31,5.1,5.2,5.0,5.15,1200,6180\n2024-01-03 09:32,5.15,5.3,5.1,5.2,1200,6240\n"
    folder = make_folder(tmp_path, {"AAA.XSHE": daily}, {"AAA.XSHE": minute},
                         {"AAA.XSHE": "ex_date,shares_per_share\n2024-01-03,2\n"})
    proxy = DataProxy(load_folder(folder))
    bars = proxy.history_bars("AAA.XSHE", 2, "1m", None, "2024-01-03 09:32", adjust_type="post")
    np.testing.assert_allclose(bars["close"], [10.3, 10.4])
    np.testing.assert_allclose(bars["volume"], [600, 600])
    post = proxy.history_bars("AAA.XSHE", 2, "1d", "close", "2024-01-03 15:00")
    np.testing.assert_allclose(post, [10.2, 10.4])


BAD_FILES = [
    ({"daily": {"A": "datetime,open,high,low,close,volume\n2024-01-02,1,1,1,1,1\n"}},
     "A.csv: missing column(s) total_turnover; expected datetime,open"),
    ({"daily": {"A": HEADER + "\n2024-01-02,10,11,9,10.5,abc,100\n"}},
     "A.csv, line 2, column volume: 'abc', not a number"),
    ({"daily": {"A": HEADER + "\n2024-01-02,10,11,9,10.5,1,100\n2024-01-03,10,11,9,,1,100\n"}},
     "A.csv, line 3, column close: an empty value"),
    ({"daily": {"A": HEADER + "\n2024-01-02,10,11,9,10.5,1,100\n2024-13-45,10,11,9,10,1,100\n"}},
     "A.csv, line 3: cannot read datetime '2024-13-45'"),
    ({"daily": {"A": DAILY + "2024-01-03,10,11,9,10,1,100\n"}},
     "A.csv, line 5: times must increase; 2024-01-03 follows 2024-01-04"),
    ({"daily": {"A": HEADER + "\n2024-01-02,10,10.2,9,10.5,1,100\n"}},
     "A.csv, line 2: high 10.2 is below open 10.0 or close 10.5"),
    ({"daily": {"A": HEADER + "\n2024-01-02,10,11,9,10.5,-1,100\n"}},
     "A.csv, line 2: volume -1.0 is negative"),
    ({"daily": {"A": HEADER + "\n2024-01-02,0,11,0,10.5,1,100\n"}},
     "A.csv, line 2: open 0.0 is not a positive price"),
    ({"daily": {"A": ""}}, "A.csv: the file is empty"),
    ({"daily": {"A": HEADER + "\n"}}, "A.csv: no bars (only a header)"),
    ({"daily": {"A": 'datetime,open\n"2024-01-02,1\n'}}, "A.csv: not a readable CSV file"),
    ({"daily": {"A": DAILY}, "minute": {"B": HEADER + "\n2024-01-02 09:31,1,1,1,1,1,1\n"}},
     "B.csv: minute bars without daily bars (no daily/B.csv)"),
    ({"daily": {"A": DAILY}, "minute": {"A": HEADER + "\n2024-01-05 09:31,1,1,1,1,1,1\n"}},
     "A.csv, line 2: minute bars on 2024-01-05 but the daily file has no bar that day"),
    ({"daily": {"A": DAILY.replace("1000,", "1000,x,")}}, "A.csv: not a readable CSV file (rows have more fields"),
    ({"daily": {"A": DAILY.replace("1200,", "1200,x,")}}, "A.csv: not a readable CSV file (Expected 7 fields in line 3, saw 8)"),
    ({}, "no daily bars in"),
    ({"daily": {"A": DAILY}, "actions": {"B": "ex_date\n2024-01-03\n"}},
     "B.csv: corporate actions without daily bars (no daily/B.csv)"),
    ({"daily": {"A": DAILY}, "actions": {"A": "date,cash\n2024-01-03,1\n"}},
     "A.csv: missing column(s) ex_date; expected ex_date,pay_date,cash_per_share,shares_per_share"),
]


# a day of minute bars and its daily aggregate, on a factor of 2 from a split that day
MINUTES = HEADER + """
2024-01-03 09:31,5.1,5.2,5.0,5.15,1200,6180
2024-01-03 09:32,5.15,5.3,5.1,5.2,1200,6240
2024-01-03 15:00,5.2,5.25,5.2,5.2,100,520
"""
DAY = HEADER + ",adj_factor\n2024-01-02,10,10.5,9.8,10.2,1000,10200,1\n2024-01-03,5.1,5.3,5,5.2,2500,12940,2\n"
SPLIT = "ex_date,pay_date,cash_per_share,shares_per_share\n2024-01-03,,0,2\n"


def with_day(**changes):
    """DAY with the fields of the 2024-01-03 bar changed."""
    row = dict(zip(HEADER.split(",") + ["adj_factor"], "2024-01-03,5.1,5.3,5,5.2,2500,12940,2".split(",")))
    row.update({k: str(v) for k, v in changes.items()})
    return DAY.splitlines()[0] + "\n" + DAY.splitlines()[1] + "\n" + ",".join(row.values()) + "\n"


# data that would change results if accepted: file, line, column and what was expected
BROKEN_DATA = [
    ("daily close differs from the minutes", {"daily": with_day(close=5.25)},
     "A.csv, line 3: the bar of 2024-01-03 disagrees with its minute bars in {minute}: close 5.25, the last "
     "minute closes at 5.2"),
    ("daily high differs from the minutes", {"daily": with_day(high=5.4)},
     "A.csv, line 3: the bar of 2024-01-03 disagrees with its minute bars in {minute}: high 5.4, the highest"),
    ("daily volume differs from the minutes", {"daily": with_day(volume=2400)},
     "line 3: the bar of 2024-01-03 disagrees with its minute bars in {minute}: volume 2400, the minutes sum "
     "to 2500"),
    ("a minute missing from the day", {"minute": MINUTES.replace("2024-01-03 15:00,5.2,5.25,5.2,5.2,100,520\n", "")},
     "the bar of 2024-01-03 disagrees with its minute bars"),
    ("start-of-minute stamps", {"minute": MINUTES.replace("09:31", "09:30")},
     "{minute}, line 2: 2024-01-03 09:30 is before the first minute of the day: minute bars are stamped with "
     "the end of their minute (bar times run 09:31-11:30 and 13:01-15:00)"),
    ("a bar in the lunch break", {"minute": MINUTES.replace("09:32", "12:00")},
     "{minute}, line 3: 2024-01-03 12:00 is in the lunch break"),
    ("a bar after the close", {"minute": MINUTES.replace("15:00", "15:01")},
     "{minute}, line 4: 2024-01-03 15:01 is after the close"),
    ("a stamp between minutes", {"minute": MINUTES.replace("09:31,", "09:31:00,").replace("09:32,", "09:32:30,")
                                                   .replace("15:00,", "15:00:00,")},
     "{minute}, line 3: 2024-01-03 09:32:30 is not a whole minute"),
    ("decreasing adj_factor", {"daily": DAY.replace(",1\n", ",2.5\n")},
     "A.csv, line 3, column adj_factor: 2.0 is below 2.5 on the line before; the cumulative post-adjustment "
     "factor never decreases"),
    ("a factor step without an action", {"actions": None},
     "A.csv, line 3, column adj_factor: the factor steps from 1.0 to 2.0 on 2024-01-03 with no dividend, "
     "bonus issue or split to explain it in actions/A.csv (no such file)"),
    ("an action the factor does not show", {"actions": SPLIT.replace(",0,2", ",0.5,2")},
     "{actions}, line 2: cash 0.5 and 2.0 shares per share after a close of 10.2 make the factor step 2.10309 "
     "on 2024-01-03, but adj_factor in {daily} steps by 2"),
    ("a minute factor off its day's", {"minute": MINUTES.replace(HEADER, HEADER + ",adj_factor").replace(
        "6180", "6180,2").replace("6240", "6240,1").replace(",520", ",520,2")},
     "{minute}, line 3, column adj_factor: 1.0 differs from the day's factor 2.0 in {daily}"),
    ("pay date before the ex-date", {"actions": SPLIT.replace(",,", ",2024-01-02,")},
     "{actions}, line 2: pay_date 2024-01-02 is before ex_date 2024-01-03"),
    ("negative cash", {"actions": SPLIT.replace(",0,", ",-1,")}, "{actions}, line 2: cash_per_share -1.0 is negative"),
    ("a reverse split", {"actions": SPLIT.replace(",0,2", ",0,0.5")},
     "{actions}, line 2: shares_per_share 0.5 is below 1"),
    ("an ex-date without a bar", {"actions": SPLIT.replace("2024-01-03", "2024-01-04")},
     "{actions}, line 2: ex_date 2024-01-04 is not a date of {daily}"),
    ("an ex-date on the first bar", {"actions": SPLIT + "2024-01-02,,0.1,1\n"},
     "{actions}, line 3: times must increase"),
    ("a dividend above the price", {"actions": SPLIT.replace(",0,2", ",10.2,1")},
     "{actions}, line 2: cash_per_share 10.2 is not below the close before the ex-date (10.2)"),
    ("an unreadable pay date", {"actions": SPLIT.replace(",,", ",soon,")},
     "{actions}, line 2: cannot read date 'soon'"),
]


@pytest.mark.parametrize("files, message", [c[1:] for c in BROKEN_DATA], ids=[c[0] for c in BROKEN_DATA])
def test_data_that_would_change_results_are_refused(tmp_path, files, message):
    parts = dict({"daily": DAY, "minute": MINUTES, "actions": SPLIT}, **files)
    folder = make_folder(tmp_path, *[{"A": parts[k]} if parts[k] is not None else None
                                     for k in ("daily", "minute", "actions")])
    paths = {k: os.path.join(folder, k, "A.csv") for k in ("daily", "minute", "actions")}
    with pytest.raises(VTDataError) as info:
        load_folder(folder)
    assert message.format(**paths) in str(info.value)
    assert "\n" not in str(info.value)


def test_the_clean_day_and_its_split_load(tmp_path):
    # "A" names no exchange: without limits only
    source = load_folder(make_folder(tmp_path, {"A": DAY}, {"A": MINUTES}, {"A": SPLIT}), price_limits=False)
    inst = source.instrument("A")
    assert inst.actions == [CorporateAction(T("2024-01-03"), T("2024-01-03"), 0.0, 2.0)]
    # without adj_factor the factor follows from the actions
    no_factor = DAY.replace(",adj_factor", "").replace(",1\n", "\n").replace(",2\n", "\n")
    dividend = "ex_date,pay_date,cash_per_share\n2024-01-03,2024-01-05,0.2\n"
    source = load_folder(make_folder(tmp_path / "b", {"A": no_factor.replace("5.1,5.3,5,5.2", "10,10.5,9.9,10.1")},
                                     None, {"A": dividend}), price_limits=False)
    inst = source.instrument("A")
    np.testing.assert_allclose(inst.daily["adj_factor"], [1.0, 10.2 / 10.0])
    assert inst.actions == [CorporateAction(T("2024-01-03"), T("2024-01-05"), 0.2, 1.0)]


@pytest.mark.parametrize("files, message", BAD_FILES)
def test_bad_files_get_a_clear_message(tmp_path, files, message):
    folder = make_folder(tmp_path, files.get("daily"), files.get("minute"), files.get("actions"))
    with pytest.raises(VTDataError) as info:
        load_folder(folder)
    assert message in str(info.value)
    # no chained traceback from inside pandas
    assert info.value.__cause__ is None and (info.value.__context__ is None or info.value.__suppress_context__)


def test_missing_folder(tmp_path):
    with pytest.raises(VTDataError, match="data folder .*nowhere does not exist"):
        load_folder(str(tmp_path / "nowhere"))


def test_a_run_on_own_bars_and_its_errors(tmp_path):
    folder = make_folder(tmp_path, {"AAA.XSHE": DAILY, "BBB.XSHG": DAILY.replace("10.2,1000", "10.3,1000")})
    source = """
def handle_bar(context, bar_dict):
    context.seen.append((bar_dict["AAA.XSHE"].close, list(history_bars("BBB.XSHG", 5, "1d", "close"))))
def init(context):
    context.seen = []
"""
    cfg = {"base": {"data_dir": folder}, "mod": {"velotra_mod_morvex": {"enabled": False}}}
    result = run(source=source, config=cfg)
    assert result.start_date == pd.Timestamp("2024-01-03") and result.end_date == pd.Timestamp("2024-01-04")
    assert result.context.seen == [(10.4, [10.3, 10.4]), (10.0, [10.3, 10.4, 10.0])]
    with pytest.raises(VTInvalidArgument, match="unknown instrument 'CCC.XSHE'; the data have AAA.XSHE, BBB.XSHG"):
        run(source=source.replace("BBB.XSHG", "CCC.XSHE"), config=cfg)
