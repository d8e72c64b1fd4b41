"""What a strategy knows of its data from init on: all_instruments() and
context.run_info.data_dir."""
import pandas as pd
import pytest
from velotra.data.csv_loader import load_folder
from velotra.runner import run

import cli_runs

HEADER = "datetime,open,high,low,close,volume,total_turnover"

ASKS_IN_INIT = """
def init(context):
    context.universe = all_instruments()
    context.folder = context.run_info.data_dir
    context.universe["order_book_id"] = "changed"  # the strategy's own copy
    context.again = all_instruments()
"""


def folder(root):
    """Four codes of four kinds; 688001 lists on 03-06, 600001 has bars until 03-06 and minute bars."""
    (root / "daily").mkdir(parents=True)
    (root / "minute").mkdir()
    days = {"600000.XSHG": ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"],
            "600001.XSHG": ["2024-03-04", "2024-03-05", "2024-03-06"],
            "688001.XSHG": ["2024-03-06", "2024-03-07"],
            "000300.XSHG": ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"],
            "300750.XSHE": ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"],
            "510300.XSHG": ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"]}
    for oid, dates in days.items():
        (root / "daily" / (oid + ".csv")).write_text(HEADER + "\n" + "".join(
            "{},10,10,10,10,100,1000\n".format(d) for d in dates))
    (root / "minute" / "600001.XSHG.csv").write_text(HEADER + "\n2024-03-05 09:31,10,10,10,10,100,1000\n")
    (root / "instruments.csv").write_text("order_book_id,listed_date\n688001.XSHG,2024-03-06\n")
    return str(root)


def test_all_instruments_lists_the_data_in_init(tmp_path):
    path = folder(tmp_path / "bars")
    result = run(source=ASKS_IN_INIT, data=load_folder(path), config={"base": {"start_date": "2024-03-05"}})
    universe = result.context.again
    assert list(universe.columns) == ["order_book_id", "exchange", "kind", "board", "listed_date", "first_bar",
                                      "last_bar", "first_minute_bar", "last_minute_bar"]
    T, NaT = pd.Timestamp, pd.NaT
    rows = [tuple(None if (isinstance(v, float) and v != v) else v for v in row)
            for row in universe.itertuples(index=False)]
    assert rows == [
        ("000300.XSHG", "XSHG", "index", None, NaT, T("2024-03-04"), T("2024-03-07"), NaT, NaT),
        ("300750.XSHE", "XSHE", "stock", "ChiNext", NaT, T("2024-03-04"), T("2024-03-07"), NaT, NaT),
        ("510300.XSHG", "XSHG", "other", None, NaT, T("2024-03-04"), T("2024-03-07"), NaT, NaT),
        ("600000.XSHG", "XSHG", "stock", "main board", NaT, T("2024-03-04"), T("2024-03-07"), NaT, NaT),
        ("600001.XSHG", "XSHG", "stock", "main board", NaT, T("2024-03-04"), T("2024-03-06"), T("2024-03-05"),
         T("2024-03-05")),
        ("688001.XSHG", "XSHG", "stock", "STAR Market", T("2024-03-06"), T("2024-03-06"), T("2024-03-07"), NaT, NaT),
    ]
    assert (result.context.universe["order_book_id"] == "changed").all()  # its copy, not the host's
    assert result.context.folder == path


@pytest.mark.parametrize("how", ["runner data", "runner config", "command line", "embedded"])
def test_run_info_data_dir_is_the_folder_the_bars_come_from(tmp_path, how):
    path = folder(tmp_path / "bars") if how != "embedded" else None
    source = ("def init(context):\n    context.folder = context.run_info.data_dir\n"
              "def after_trading(context):\n    print('data_dir', context.run_info.data_dir)\n")
    base = {"start_date": "2024-03-07" if path else "2024-06-28"}
    if how == "command line" or how == "embedded":
        strategy = tmp_path / "s.py"
        strategy.write_text(source)
        proc = cli_runs.velotra(str(strategy), "--start", base["start_date"], "--no-chart", "--out",
                                str(tmp_path / "out"), *(["--data", path] if path else []))
        assert proc.returncode == 0, proc.stderr
        assert "data_dir {}".format(path) in proc.stdout
        return
    if how == "runner data":
        result = run(source=source, data=load_folder(path), config={"base": base})
    else:
        result = run(source=source, config={"base": dict(base, data_dir=path)})
    assert result.context.folder == path and result.config.base.data_dir == path


def test_embedded_universe():
    result = run(source=ASKS_IN_INIT, config={"base": {"start_date": "2024-06-28"}})
    universe = result.context.again
    assert universe["order_book_id"].tolist() == ["000001.XSHE", "000002.XSHE", "300750.XSHE", "600000.XSHG",
                                                  "600519.XSHG"]
    assert (universe["first_bar"] == pd.Timestamp("2022-01-04")).all()
    assert (universe["first_minute_bar"] == pd.Timestamp("2024-05-31")).all()
    assert result.context.folder is None
