"""Daily price limits of the Shanghai and Shenzhen exchanges.

A day's limit-up and limit-down prices are the reference price times
(1 +/- the board's limit), rounded to the cent (half up). The reference is
the previous close, raw; on an ex-date it is the ex-date reference price
(close - cash per share) / shares per share, rounded to the cent, which is
the previous close times the step of the post-adjustment factor.

The board follows from the code:

- Shanghai 688xxx/689xxx (STAR Market): 20 % from the listing on;
- Shenzhen 300xxx/301xxx (ChiNext): 10 %, 20 % from 2020-08-24;
- any other six-digit code of XSHG or XSHE (main board): 10 %;
- anything else (an index, a code of another market): no limit.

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


def board(order_book_id):
    """The board of ``order_book_id`` (MAIN, CHINEXT, STAR), or None: no limit."""
    match = _CODE.match(order_book_id) if isinstance(order_book_id, str) else None
    if match is None:
        return None
    code, exchange = match.groups()
    if exchange == "XSHG" and code[:3] in ("688", "689"):
        return STAR
    if exchange == "XSHE" and code[:3] in ("300", "301"):
        return CHINEXT
    return MAIN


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


def limit_prices(order_book_id, dates, close, actions=(), st=None, listed_date=None):
    """(reference, rate, limit_down, limit_up) per daily bar; NaN where no
    limit applies: the first bar (its previous close is unknown), a new
    listing's first days, an instrument of no board."""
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
        first = dates.searchsorted(pd.Timestamp(listed_date))
        rate[:first + free_days(order_book_id, listed_date)] = np.nan
    with np.errstate(invalid="ignore"):
        up = round_cent(ref * (1.0 + rate))
        down = round_cent(ref * (1.0 - rate))
    return ref, rate, down, up
