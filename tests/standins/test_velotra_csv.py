"""The user's own bars from a CSV folder: the layout, and clear errors for bad files."""
import os

import numpy as np
import pandas as pd
import pytest
from velotra.data import DataProxy, embedded_source
from velotra.data.csv_loader import load_folder, write_folder
from velotra.runner import run
from velotra.utils.exception import VTDataError, VTInvalidArgument

HEADER = "datetime,open,high,low,close,volume,total_turnover"
DAILY = HEADER + """
2024-01-02,10.0,10.5,9.8,10.2,1000,10200
2024-01-03,10.2,10.6,10.1,10.4,1200,12480
2024-01-04,10.4,10.4,9.9,10.0,900,9000
"""


def make_folder(root, daily=None, minute=None):
    """Writes {id: text} files into root/daily and root/minute."""
    for kind, files in (("daily", daily or {}), ("minute", minute or {})):
        if files:
            os.makedirs(str(root / kind), exist_ok=True)
        for oid, text in files.items():
            (root / kind / (oid + ".csv")).write_text(text)
    return str(root)


def test_embedded_data_round_trip_through_csv(tmp_path):
    src = embedded_source()
    write_folder(src, str(tmp_path))
    assert sorted(os.listdir(str(tmp_path / "minute"))) == sorted(oid + ".csv" for oid in src.order_book_ids)
    back = load_folder(str(tmp_path))
    assert back.order_book_ids == src.order_book_ids
    assert (back.calendar == src.calendar).all() and (back.minute_calendar == src.minute_calendar).all()
    a, b = DataProxy(src), DataProxy(back)
    for freq, n, dt in (("1d", 600, "2024-06-28 15:00"), ("5m", 500, "2024-06-20 10:33")):
        for adjust in ("none", "post"):
            x = a.history_bars("000001.XSHE", n, freq, None, dt, adjust_type=adjust)
            y = b.history_bars("000001.XSHE", n, freq, None, dt, adjust_type=adjust)
            for f in x.dtype.names:
                np.testing.assert_allclose(x[f], y[f], rtol=1e-13)


def test_minute_bars_without_factor_take_the_days_factor(tmp_path):
    daily = HEADER + ",adj_factor\n2024-01-02,10,10.5,9.8,10.2,1000,10200,1.0\n2024-01-03,5.1,5.3,5,5.2,2400,12480,2.0\n"
    minute = HEADER + "\n2024-01-03 09:31,5.1,5.2,5.0,5.15,1200,6180\n2024-01-03 09:32,5.15,5.3,5.1,5.2,1200,6240\n"
    folder = make_folder(tmp_path, {"AAA.XSHE": daily}, {"AAA.XSHE": minute})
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
]


@pytest.mark.parametrize("files, message", BAD_FILES)
def test_bad_files_get_a_clear_message(tmp_path, files, message):
    folder = make_folder(tmp_path, files.get("daily"), files.get("minute"))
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
