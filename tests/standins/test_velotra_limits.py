"""Daily price limits: the limit prices, bars outside them refused by the
loader, orders at them refused by the account; and the embedded data keep them."""
import os

import numpy as np
import pandas as pd
import pytest
from velotra.data import embedded_source
from velotra.data.bars import CorporateAction
from velotra.data.csv_loader import load_folder, write_folder
from velotra.data.limits import board, limit_prices
from velotra.portfolio import Portfolio, TradingRules
from velotra.report import summary
from velotra.runner import run
from velotra.utils.exception import VTDataError

T = pd.Timestamp
NO_MORVEX = {"velotra_mod_morvex": {"enabled": False}}
HEADER = "datetime,open,high,low,close,volume,total_turnover"

# id, dates, closes, actions, st, listed date -> limit-down and limit-up of the last day (NaN: none)
LIMITS = [
    ("main board, the issue's day", "600000.XSHG", ["2024-03-04", "2024-03-05"], [8.51, 9.0], (), None, None,
     (7.66, 9.36)),
    ("rounded half up", "000002.XSHE", ["2024-03-04", "2024-03-05"], [10.05, 10.0], (), None, None, (9.05, 11.06)),
    ("ChiNext before its reform", "300750.XSHE", ["2020-08-20", "2020-08-21"], [100.0, 100.0], (), None, None,
     (90.0, 110.0)),
    ("ChiNext from its reform on", "300750.XSHE", ["2020-08-21", "2020-08-24"], [100.0, 100.0], (), None, None,
     (80.0, 120.0)),
    ("ChiNext 301", "301001.XSHE", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None, (8.0, 12.0)),
    ("STAR", "688001.XSHG", ["2019-08-01", "2019-08-02"], [50.0, 50.0], (), None, None, (40.0, 60.0)),
    ("a code of 688 on Shenzhen is no stock", "688001.XSHE", ["2024-03-04", "2024-03-05"], [50.0, 50.0], (), None,
     None, (np.nan, np.nan)),
    ("an index on Shanghai: no limit", "000300.XSHG", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None,
     (np.nan, np.nan)),
    ("a convertible bond on Shanghai: no limit", "113050.XSHG", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None,
     None, (np.nan, np.nan)),
    ("an ETF: no limit", "510300.XSHG", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None,
     (np.nan, np.nan)),
    ("a Shenzhen index: no limit", "399001.XSHE", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None,
     (np.nan, np.nan)),
    ("the former SME board is main board", "002594.XSHE", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None,
     None, (9.0, 11.0)),
    ("ST on the main board", "600000.XSHG", ["2024-03-04", "2024-03-05"], [8.51, 9.0], (), [0, 1], None,
     (8.08, 8.94)),
    ("ST on the main board from 2025-07-07", "600000.XSHG", ["2025-07-04", "2025-07-07"], [8.51, 9.0], (), [1, 1],
     None, (7.66, 9.36)),
    ("ST on ChiNext keeps 20 %", "300001.XSHE", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), [1, 1], None,
     (8.0, 12.0)),
    ("no board: no limit", "AAA.XSHE", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None,
     (np.nan, np.nan)),
    ("an index: no limit", "000300.INDX", ["2024-03-04", "2024-03-05"], [10.0, 10.0], (), None, None,
     (np.nan, np.nan)),
    ("an ex-date: on its reference price", "000001.XSHE", ["2024-06-12", "2024-06-13"], [20.51, 10.0],
     [CorporateAction(T("2024-06-13"), T("2024-06-13"), 0.2, 2.0)], None, None, (9.14, 11.18)),  # on 10.16
    ("STAR: five free days from the listing", "688001.XSHG", pd.bdate_range("2024-03-04", periods=5), [50.0] * 5, (),
     None, "2024-03-04", (np.nan, np.nan)),
    ("STAR: the sixth day has its limit", "688001.XSHG", pd.bdate_range("2024-03-04", periods=6), [50.0] * 6, (),
     None, "2024-03-04", (40.0, 60.0)),
    ("main board listed before 2023-04-10: one free day", "601000.XSHG", pd.bdate_range("2022-03-01", periods=2),
     [5.0, 5.0], (), None, "2022-03-01", (4.5, 5.5)),
    ("main board listed from 2023-04-10: five free days", "601000.XSHG", pd.bdate_range("2023-04-10", periods=5),
     [5.0] * 5, (), None, "2023-04-10", (np.nan, np.nan)),
    # free days count from the listing, not from the data's first bar
    ("STAR listed years before the data", "688111.XSHG", ["2024-03-04", "2024-03-05", "2024-03-06"], [10, 12.5, 12.5],
     (), None, "2019-07-22", (10.0, 15.0)),
    ("the data start on a listing's third day", "688111.XSHG", pd.bdate_range("2024-03-06", periods=4), [10.0] * 4,
     (), None, "2024-03-04", (8.0, 12.0)),
    ("the data start on a listing's second day, its fifth is free", "688111.XSHG",
     pd.bdate_range("2024-03-05", periods=4), [10.0] * 4, (), None, "2024-03-04", (np.nan, np.nan)),
]


@pytest.mark.parametrize("oid, dates, close, actions, st, listed, expected", [c[1:] for c in LIMITS],
                         ids=[c[0] for c in LIMITS])
def test_limit_prices(oid, dates, close, actions, st, listed, expected):
    ref, rate, down, up = limit_prices(oid, pd.DatetimeIndex(dates), close, actions, st, listed)
    np.testing.assert_allclose([down[-1], up[-1]], expected)
    assert np.isnan(up[0])  # the first bar: no previous close


def test_boards():
    # only A-share stock codes have a board; an index, a bond, a fund or a B share has none
    assert [board(oid) for oid in ("600519.XSHG", "000001.XSHE", "300750.XSHE", "688981.XSHG", "A", None,
                                   "60051.XSHG", "000300.XSHG", "000001.XSHG", "113050.XSHG", "510300.XSHG",
                                   "900901.XSHG", "399006.XSHE", "128001.XSHE", "159915.XSHE", "200002.XSHE",
                                   "003816.XSHE", "605499.XSHG")] == \
        ["main board", "main board", "ChiNext", "STAR Market", None, None, None, None, None, None, None, None,
         None, None, None, None, "main board", "main board"]


# --- the loader ------------------------------------------------------------------------------

def folder_with(root, daily, instruments=None, actions=None):
    (root / "daily").mkdir(parents=True)
    (root / "daily" / "600000.XSHG.csv").write_text(daily)
    if instruments is not None:
        (root / "instruments.csv").write_text(instruments)
    if actions is not None:
        (root / "actions").mkdir()
        (root / "actions" / "600000.XSHG.csv").write_text(actions)
    return str(root)


DAYS = HEADER + "\n2024-03-04,8.5,8.6,8.4,8.51,100,851\n2024-03-05,8.6,{high},8.5,{close},100,900\n"
DAILY_PATH = os.path.join("daily", "600000.XSHG.csv")

BARS = [
    # (what, daily text, instruments.csv, actions, the error or None)
    ("the issue's +16.3 % day", DAYS.format(high=9.9, close=9.9), None, None,
     "{daily}, line 3: high 9.9 is above the limit-up price 9.36 of 2024-03-05 (main board limit 10 % on the "
     "previous close 8.51); no listing or corporate action explains it (a listing in its first days: give its "
     "listed_date in instruments.csv; other rules: --no-price-limits)"),
    ("a low under the limit-down", DAYS.replace("8.6,{high},8.5,{close}", "8,8,7.6,7.7"), None, None,
     "{daily}, line 3: low 7.6 is below the limit-down price 7.66 of 2024-03-05"),
    ("a close at the limit-up", DAYS.format(high=9.36, close=9.36), None, None, None),
    ("an ST day", HEADER + ",is_st\n2024-03-04,8.5,8.6,8.4,8.51,100,851,1\n2024-03-05,8.6,9,8.5,9,100,900,1\n",
     None, None, "{daily}, line 3: high 9 is above the limit-up price 8.94 of 2024-03-05 (main board limit 5 %"),
    ("is_st neither 0 nor 1", HEADER + ",is_st\n2024-03-04,8.5,8.6,8.4,8.51,100,851,2\n", None, None,
     "{daily}, line 2, column is_st: 2 is neither 0 nor 1"),
    ("a listing's first day", DAYS.format(high=9.9, close=9.9).replace("03-04", "03-01"),
     "order_book_id,listed_date\n600000.XSHG,2024-03-05\n", None,
     "{daily}, line 2: a bar on 2024-03-01 is before the listing date 2024-03-05 in instruments.csv"),
    ("an unknown instrument in instruments.csv", DAYS.format(high=9, close=9),
     "order_book_id,listed_date\n600001.XSHG,2024-03-04\n", None,
     "{root}instruments.csv, line 2: 600001.XSHG has no daily bars (no daily/600001.XSHG.csv)"),
    # main board, listed in 2024: five days without limit
    ("explained by the listing", DAYS.format(high=9.9, close=9.9), "order_book_id,listed_date\n600000.XSHG,2024-03-04\n",
     None, None),
    # a 10-for-10 bonus issue: 4.26 is 0.3 % over the reference of 4.255 (4.26 rounded), within any limit,
    # but -50 % on the raw close
    ("explained by a split", DAYS.replace("8.6,{high},8.5,{close}", "4.3,4.4,4.2,4.26"), None,
     "ex_date,shares_per_share\n2024-03-05,2\n", None),
    ("an ex-date judged on its reference", DAYS.replace("8.6,{high},8.5,{close}", "4.3,4.8,4.2,4.7"), None,
     "ex_date,shares_per_share\n2024-03-05,2\n", "{daily}, line 3: high 4.8 is above the limit-up price 4.69 of "
     "2024-03-05 (main board limit 10 % on the ex-date reference price 4.26)"),
]


@pytest.mark.parametrize("daily, instruments, actions, message", [c[1:] for c in BARS], ids=[c[0] for c in BARS])
def test_the_loader_refuses_bars_outside_their_limits(tmp_path, daily, instruments, actions, message):
    root = folder_with(tmp_path / "bars", daily, instruments, actions)
    if message is None:
        load_folder(root)
        return
    with pytest.raises(VTDataError) as info:
        load_folder(root)
    text = str(info.value)
    assert message.format(daily=os.path.join(root, DAILY_PATH), root=root + os.sep) in text
    assert "\n" not in text
    if "limit" in message and "listing date" not in message:
        load_folder(root, price_limits=False)  # the check alone refused it


JUMP = HEADER + "\n2024-03-04,10,10.1,9.9,10,100,1000\n2024-03-05,10.2,{high},10.1,{high},100,1100\n"

# (what, the file's name, its daily text, instruments.csv, the error or None)
NAMES = [
    ("an index has no limit", "000300.XSHG", JUMP.format(high=11.1), None, None),
    ("a convertible bond has no limit", "113050.XSHG", JUMP.format(high=11.5), None, None),
    ("a stock has", "600000.XSHG", JUMP.format(high=11.1), None, "high 11.1 is above the limit-up price 11.00"),
    ("a STAR listing of 2019 has its limit in 2024", "688111.XSHG", JUMP.format(high=12.5),
     "order_book_id,listed_date\n688111.XSHG,2019-07-22\n", "high 12.5 is above the limit-up price 12.00"),
    ("a STAR listing's first days have none", "688111.XSHG", JUMP.format(high=12.5),
     "order_book_id,listed_date\n688111.XSHG,2024-03-04\n", None),
    ("a file name without the exchange", "000002", JUMP.format(high=10.5), None,
     "000002.csv: the file name does not say the exchange: name it daily/<code>.XSHG.csv (Shanghai) or "
     "daily/<code>.XSHE.csv (Shenzhen), here daily/000002.XSHE.csv, so that its price limits apply; "
     "--no-price-limits loads it as it is, without limits"),
    ("a Shanghai code without the exchange", "600000", JUMP.format(high=10.5), None, "here daily/600000.XSHG.csv"),
]


@pytest.mark.parametrize("oid, daily, instruments, message", [c[1:] for c in NAMES], ids=[c[0] for c in NAMES])
def test_limits_by_code_listing_and_file_name(tmp_path, oid, daily, instruments, message):
    root = tmp_path / "bars"
    (root / "daily").mkdir(parents=True)
    (root / "daily" / (oid + ".csv")).write_text(daily)
    if instruments is not None:
        (root / "instruments.csv").write_text(instruments)
    if message is None:
        assert oid in load_folder(str(root))
        return
    with pytest.raises(VTDataError) as info:
        load_folder(str(root))
    assert message in str(info.value) and "\n" not in str(info.value)
    assert oid in load_folder(str(root), price_limits=False)  # the way out the message names


def test_a_listing_years_back_frees_no_bar_of_the_run(tmp_path):
    # listed long before the data: the +25 % day is refused by the loader, and
    # a buy at a limit-up close is refused by the account
    root = tmp_path / "bars"
    (root / "daily").mkdir(parents=True)
    (root / "daily" / "688111.XSHG.csv").write_text(
        HEADER + "\n2024-03-04,10,10.1,9.9,10,100,1000\n2024-03-05,11,12,11,12,100,1200\n"
        "2024-03-06,12,12,12,12,100,1200\n")
    (root / "instruments.csv").write_text("order_book_id,listed_date\n688111.XSHG,2019-07-22\n")
    source = "def handle_bar(context, bar_dict):\n    context.order = order_shares('688111.XSHG', 100)\n"
    result = run(source=source, data=load_folder(str(root)),
                 config={"base": {"start_date": "2024-03-05", "end_date": "2024-03-05"}, "mod": NO_MORVEX})
    assert result.context.order.status == "rejected" and result.context.order.reason.startswith(
        "price limit: a buy at the limit-up price 12.00 (20 % over 10.00)")


def test_listing_dates_and_st_days_go_through_an_export(tmp_path):
    daily = HEADER + ",is_st\n2024-03-04,8.5,8.6,8.4,8.51,100,851,0\n2024-03-05,8.6,9.9,8.5,9.9,100,900,1\n"
    (tmp_path / "daily").mkdir()
    (tmp_path / "daily" / "688001.XSHG.csv").write_text(daily)
    (tmp_path / "instruments.csv").write_text("order_book_id,listed_date\n688001.XSHG,2024-03-04\n")
    source = load_folder(str(tmp_path))
    out = tmp_path / "again"
    write_folder(source, str(out))
    inst = load_folder(str(out)).instrument("688001.XSHG")
    assert inst.listed_date == T("2024-03-04") and inst.daily["is_st"].tolist() == [0, 1]
    assert np.isnan(inst.limits()[3]).all()  # the listing's first days


def test_the_embedded_data_keep_their_limits():
    src = embedded_source()
    for oid in src.order_book_ids:
        inst = src.instrument(oid)
        ref, rate, down, up = inst.limits()
        assert not np.isnan(up[1:]).any()  # every one of them has a board
        assert (inst.daily["high"][1:] <= up[1:] + 1e-9).all() and (inst.daily["low"][1:] >= down[1:] - 1e-9).all()
        # the minutes of a day within that day's limits
        days = pd.DatetimeIndex(inst.minute["datetime"]).normalize()
        row = inst.dates.get_indexer(days)
        assert (inst.minute["high"] <= up[row] + 1e-9).all() and (inst.minute["low"] >= down[row] - 1e-9).all()
    # the two days the random path took beyond the limit are held at it
    inst = src.instrument("000002.XSHE")
    i = inst.dates.get_loc(T("2022-08-08"))
    assert inst.daily["high"][i] == inst.limits()[3][i] == 13.68


# --- orders at the limit -----------------------------------------------------------------------

BUYER = """
def init(context):
    context.orders = []
def handle_bar(context, bar_dict):
    day = context.now.strftime("%Y-%m-%d")
    if day == BUY:
        context.orders.append(order_shares("600000.XSHG", 1000))
    if day == SELL:
        context.orders.append(order_shares("600000.XSHG", -1000))
"""


def edited(tmp_path, to):
    """The embedded data exported, 600000.XSHG closing at its limit-``to``
    price on a day of 2023 whose next day stays within its new limits:
    (folder, that day, the next, the price, the previous close)."""
    folder = tmp_path / "bars"
    write_folder(embedded_source(), str(folder))
    path = folder / "daily" / "600000.XSHG.csv"
    frame = pd.read_csv(str(path))
    ref, _, down, up = limit_prices("600000.XSHG", pd.DatetimeIndex(frame["datetime"]), frame["close"])
    for i in range(int(np.flatnonzero(frame["datetime"] >= "2023-03-01")[0]), len(frame) - 1):
        price = up[i] if to == "up" else down[i]
        after = limit_prices("600000.XSHG", frame["datetime"][i:i + 2], [price, 1.0])
        if after[2][1] <= frame["low"][i + 1] and frame["high"][i + 1] <= after[3][1]:
            break
    else:
        raise AssertionError("no day to edit")
    frame.loc[i, "close"] = price
    frame.loc[i, "high"] = max(frame.loc[i, "high"], price)
    frame.loc[i, "low"] = min(frame.loc[i, "low"], price)
    frame.to_csv(str(path), index=False)
    return str(folder), frame["datetime"][i], frame["datetime"][i + 1], price, ref[i]


def test_a_buy_at_the_limit_up_close_is_refused(tmp_path):
    folder, day, after, price, ref = edited(tmp_path, "up")
    source = BUYER.replace("BUY", repr(day)).replace("SELL", repr(after))
    config = {"base": {"start_date": day, "end_date": after}, "mod": NO_MORVEX}
    result = run(source=source, data=load_folder(folder), config=config)
    buy, sell = result.context.orders
    reason = "price limit: a buy at the limit-up price {:.2f} (10 % over {:.2f}) is not filled".format(price, ref)
    assert (buy.status, buy.reason, buy.price) == ("rejected", reason, price)
    assert sell.status == "rejected" and sell.reason == "only 0 shares held"
    assert [(e.kind, e.note) for e in result.ledger][0] == ("REFUSED", reason)
    assert reason in summary(result)
    # without limits it fills at the close
    config["base"]["price_limits"] = False
    result = run(source=source, data=load_folder(folder), config=config)
    assert [o.status for o in result.context.orders] == ["filled", "filled"]
    assert result.trades[0].price == price


def test_a_sell_at_the_limit_down_close_is_refused(tmp_path):
    folder, day, after, price, ref = edited(tmp_path, "down")
    before = embedded_source().calendar[embedded_source().calendar.get_loc(T(day)) - 1].strftime("%Y-%m-%d")
    source = BUYER.replace("BUY", repr(before)).replace("SELL", repr(day))
    result = run(source=source, data=load_folder(folder),
                 config={"base": {"start_date": before, "end_date": after}, "mod": NO_MORVEX})
    buy, sell = result.context.orders
    assert buy.status == "filled" and sell.status == "rejected"
    assert sell.reason == "price limit: a sell at the limit-down price {:.2f} (10 % under {:.2f}) is not " \
                          "filled".format(price, ref)
    assert result.positions == {"600000.XSHG": 1000}


LIMITS_AT = (9.0, 0.1, 8.1, 9.9)  # reference, rate, limit-down, limit-up


@pytest.mark.parametrize("quantity, price, refused", [
    (100, 9.9, True), (100, 9.89, False), (100, 8.1, False),
    (-100, 8.1, True), (-100, 8.11, False), (-100, 9.9, False),
])
def test_only_buys_at_limit_up_and_sells_at_limit_down_are_refused(quantity, price, refused):
    account = Portfolio(100000.0, TradingRules(t_plus_one=False), lambda oid: price)
    account.execute(T("2024-03-04 15:00"), "600000.XSHG", 100, 9.0)
    order = account.execute(T("2024-03-05 15:00"), "600000.XSHG", quantity, price, LIMITS_AT)
    assert (order.status == "rejected") == refused
    assert order.reason.startswith("price limit") == refused
    off = Portfolio(100000.0, TradingRules(t_plus_one=False, price_limits=False), lambda oid: price)
    off.execute(T("2024-03-04 15:00"), "600000.XSHG", 100, 9.0)
    assert off.execute(T("2024-03-05 15:00"), "600000.XSHG", quantity, price, LIMITS_AT).status == "filled"
