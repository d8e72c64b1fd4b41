"""Daily price limits of the Shanghai and Shenzhen exchanges.

A day's limit-up and limit-down prices are the reference price times
(1 +/- the board's limit), rounded to the cent (half up). The reference is
the previous close, raw; on an ex-date it is the ex-date reference price
(close - cash per share) / shares per share, rounded to the cent, which is
the previous close times the step of the post-adjustment factor.

The board follows from the code; only A-share stock codes have one:

- Shanghai 600xxx, 601xxx, 603xxx, 605xxx and Shenzhen 000xxx-003xxx
  (main board, the former SME board 002xxx included): 10 %;
- Shanghai 688xxx/689xxx (STAR Market): 20 % from the listing on;
- Shenzhen 300xxx/301xxx (ChiNext): 10 %, 20 % from 2020-08-24;
- anything else: no limit. That is indexes (000xxx.XSHG such as 000300,
  399xxx.XSHE), bonds and convertibles (1xxxxx on Shenzhen but 000-003,
  0xxxxx/1xxxxx on Shanghai), funds and ETFs (5xxxxx.XSHG, 15xxxx/16xxxx.XSHE),
  B shares (900xxx, 200xxx), which trade under rules of their own that are
  not modelled, and codes of other markets.

A main-board name under special treatment (ST, *ST; the daily files' is_st
column) has 5 %, 10 % from 2025-07-07; ChiNext and STAR names keep their
20 %. A new listing trades without limit on its first days: five on STAR,
on ChiNext since the reform, and on the main board for listings from
2023-04-10 on; one day for earlier main-board listings (the first day's
+44 % / -36 % bands of those are not modelled).
"""
import re

import numpy as np
import pandas as pd

MAIN = "main board"
CHINEXT = "ChiNext"
STAR = "STAR Market"

CHINEXT_REFORM = pd.Timestamp("2020-08-24")
MAIN_BOARD_REGISTRATION = pd.Timestamp("2023-04-10")
MAIN_BOARD_ST_WIDENED = pd.Timestamp("2025-07-07")

_CODE = re.compile(r"^(\d{6})\.(XSHG|XSHE)$")


# A-share stock codes by exchange: their first three digits and the board
_STOCK_BOARDS = {
    "XSHG": {"600": MAIN, "601": MAIN, "603": MAIN, "605": MAIN, "688": STAR, "689": STAR},
    "XSHE": {"000": MAIN, "001": MAIN, "002": MAIN, "003": MAIN, "300": CHINEXT, "301": CHINEXT},
}


def board(order_book_id):
    """The board of an A-share stock code (MAIN, CHINEXT, STAR), or None:
    not a stock code, no limit."""
    match = _CODE.match(order_book_id) if isinstance(order_book_id, str) else None
    if match is None:
        return None
    code, exchange = match.groups()
    return _STOCK_BOARDS[exchange].get(code[:3])


def has_exchange(order_book_id):
    """Whether ``order_book_id`` names its exchange as the loader expects (``<code>.XSHG``, ``<code>.XSHE``)."""
    return isinstance(order_book_id, str) and order_book_id.rsplit(".", 1)[-1] in _STOCK_BOARDS


def rates(order_book_id, dates, st=None):
    """The limit (0.1 for 10 %) on each of ``dates``; NaN: no limit. ``st``:
    per date, True while the name is under special treatment."""
    dates = pd.DatetimeIndex(dates)
    kind = board(order_book_id)
    out = np.full(len(dates), np.nan)
    if kind is None:
        return out
    st = np.zeros(len(dates), dtype=bool) if st is None else np.asarray(st, dtype=bool)
    if kind == STAR:
        out[:] = 0.2
    elif kind == CHINEXT:
        out[:] = np.where(dates >= CHINEXT_REFORM, 0.2, np.where(st, 0.05, 0.1))
    else:
        out[:] = np.where(st, np.where(dates >= MAIN_BOARD_ST_WIDENED, 0.1, 0.05), 0.1)
    return out


def free_days(order_book_id, listed_date):
    """How many first trading days of a listing on ``listed_date`` trade without limit."""
    kind = board(order_book_id)
    if kind is None:
        return 0
    listed = pd.Timestamp(listed_date)
    if kind == STAR or (kind == CHINEXT and listed >= CHINEXT_REFORM) or listed >= MAIN_BOARD_REGISTRATION:
        return 5
    return 1


def round_cent(values):
    """Half up to the cent, as the exchanges round (10.05 * 1.1 is 11.06)."""
    return np.floor(np.round(np.asarray(values, dtype=float) * 100.0, 6) + 0.5) / 100.0


def free_bars(order_book_id, dates, listed_date):
    """Which of ``dates`` (an instrument's bar dates) are among its listing's
    free trading days, counted from ``listed_date``. When the bars start on
    the listing date, its bars are the trading days; when they start later,
    weekdays are counted (holidays are not known before the data), and a
    listing years back frees nothing."""
    dates = pd.DatetimeIndex(dates)
    free = np.zeros(len(dates), dtype=bool)
    n = free_days(order_book_id, listed_date)
    if not n or not len(dates):
        return free
    listed = pd.Timestamp(listed_date).normalize()
    first = dates.searchsorted(listed)
    if first < len(dates) and dates[first] == listed:
        free[first:first + n] = True
    else:
        days = np.busday_count(listed.to_datetime64().astype("datetime64[D]"),
                               dates.values.astype("datetime64[D]"))
        free[:] = (days >= 0) & (days < n)
    return free


def limit_prices(order_book_id, dates, close, actions=(), st=None, listed_date=None):
    """(reference, rate, limit_down, limit_up) per daily bar; NaN where no
    limit applies: the first bar (its previous close is unknown), a new
    listing's first days (counted from its listing date), an instrument of
    no board."""
    dates = pd.DatetimeIndex(dates)
    close = np.asarray(close, dtype=float)
    n = len(dates)
    ref = np.full(n, np.nan)
    ref[1:] = close[:-1]
    pos = {d: i for i, d in enumerate(dates)}
    for a in actions:
        i = pos.get(pd.Timestamp(a.ex_date))
        if i:
            ref[i] = round_cent((close[i - 1] - a.cash_per_share) / a.shares_per_share)
    rate = rates(order_book_id, dates, st)
    if listed_date is not None:
        rate[free_bars(order_book_id, dates, listed_date)] = np.nan
    with np.errstate(invalid="ignore"):
        up = round_cent(ref * (1.0 + rate))
        down = round_cent(ref * (1.0 - rate))
    return ref, rate, down, up
