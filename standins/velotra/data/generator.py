"""The embedded default data: a seeded generator of realistic A-share bars.

Five instruments, daily bars from 2022-01-04 to 2024-06-28 on a calendar with
New Year's Day and the usual holiday weeks, and 1-minute bars (240 a day,
09:31-11:30 and 13:01-15:00) for the last 20 trading days. On days with minute bars the daily
bar is the aggregate of that day's minutes.

Prices follow one continuous (post-adjusted) path per instrument; the raw
prices are that path divided by the cumulative adjustment factor, so they
jump at an ex-date while the adjusted series stays smooth:

- 000001.XSHE pays a cash dividend on 2023-06-14 and splits 2-for-1 on
  2024-06-13 (inside the minute span);
- 600519.XSHG gets 1 bonus share per 10 on 2022-07-20 and pays a cash
  dividend on 2024-06-19 (inside the minute span).

There is a holiday inside the minute span as well (2024-06-10).

No bar trades outside its day's price limits (velotra.data.limits): a
price the random path takes beyond a limit stays at the limit.
"""
import numpy as np
import pandas as pd

from . import limits
from .bars import CorporateAction, InstrumentBars, _aggregate, minute_times

START = "2022-01-04"
END = "2024-06-28"
MINUTE_DAYS = 20
SEED = 20240628

HOLIDAYS = [
    "2022-01-31", "2022-02-01", "2022-02-02", "2022-02-03", "2022-02-04",
    "2022-10-03", "2022-10-04", "2022-10-05", "2022-10-06", "2022-10-07",
    "2023-01-02",  # New Year (observed)
    "2023-01-23", "2023-01-24", "2023-01-25", "2023-01-26", "2023-01-27",
    "2023-10-02", "2023-10-03", "2023-10-04", "2023-10-05", "2023-10-06",
    "2024-01-01",  # New Year
    "2024-02-12", "2024-02-13", "2024-02-14", "2024-02-15", "2024-02-16",
    "2024-06-10",
]

# id: (first price, daily volatility, typical daily volume in shares)
INSTRUMENTS = {
    "000001.XSHE": (11.50, 0.018, 9.0e7),
    "000002.XSHE": (18.20, 0.024, 6.0e7),
    "600000.XSHG": (7.80, 0.014, 3.5e7),
    "600519.XSHG": (1650.0, 0.016, 3.0e6),
    "300750.XSHE": (210.0, 0.028, 2.2e7),
}

# id: [(ex-date, cash dividend per old share, new shares per old share)];
# cash is paid on the ex-date, as these exchanges usually do
CORPORATE_ACTIONS = {
    "000001.XSHE": [("2023-06-14", 0.72, 1.0), ("2024-06-13", 0.0, 2.0)],
    "600519.XSHG": [("2022-07-20", 0.0, 1.1), ("2024-06-19", 30.876, 1.0)],
}


def trading_dates(start=START, end=END, holidays=HOLIDAYS):
    days = pd.bdate_range(start, end)
    return days[~days.isin(pd.DatetimeIndex(holidays))]


def generate(seed=SEED, minute_days=MINUTE_DAYS):
    """{order_book_id: InstrumentBars} of the embedded data."""
    rng = np.random.RandomState(seed)
    dates = trading_dates()
    n = len(dates)
    minute_dates = dates[n - minute_days:]
    market = _market_returns(rng, n)
    data = {}
    for oid, (price0, vol, volume0) in INSTRUMENTS.items():
        data[oid] = _instrument(rng, oid, dates, minute_dates, market, price0, vol, volume0)
    return data


def _market_returns(rng, n):
    # trending regimes of 30-90 days so that moving-average strategies have
    # something to follow
    drift = np.empty(n)
    i = 0
    while i < n:
        length = rng.randint(30, 90)
        drift[i:i + length] = rng.choice([0.0025, -0.002, 0.0004, 0.0015, -0.001])
        i += length
    return drift + rng.normal(0.0, 0.009, n)


def _instrument(rng, oid, dates, minute_dates, market, price0, vol, volume0, events=None, within_limits=True):
    """InstrumentBars of ``oid`` on every one of ``dates``; ``events``: its
    [(ex-date, cash, shares)] (default: those of the embedded data);
    ``within_limits`` False leaves the prices unclamped (for a caller that
    removes days first and clamps what is left)."""
    events = CORPORATE_ACTIONS.get(oid, []) if events is None else events
    n = len(dates)
    nd = len(minute_dates)
    beta = rng.uniform(0.7, 1.3)
    idio = rng.normal(0.0, np.sqrt(max(vol ** 2 - (beta * 0.009) ** 2, 1e-6)), n)
    ret = beta * market + idio
    close_adj = price0 * np.exp(np.cumsum(ret))
    prev_close_adj = np.concatenate([[price0], close_adj[:-1]])
    open_adj = prev_close_adj * np.exp(rng.normal(0.0, 0.25 * vol, n))

    factor = _adjustment_factors(dates, close_adj, events)

    # daily bars for the days before the minute span
    k = n - nd
    wick_hi = np.exp(np.abs(rng.normal(0.0, 0.45 * vol, k)))
    wick_lo = np.exp(-np.abs(rng.normal(0.0, 0.45 * vol, k)))
    o = _tick(open_adj[:k] / factor[:k])
    c = _tick(close_adj[:k] / factor[:k])
    h = np.maximum(_tick(np.maximum(open_adj[:k], close_adj[:k]) * wick_hi / factor[:k]), np.maximum(o, c))
    lo = np.minimum(_tick(np.minimum(open_adj[:k], close_adj[:k]) * wick_lo / factor[:k]), np.minimum(o, c))
    activity = 1.0 + 4.0 * np.abs(ret[:k]) / vol * 0.25
    volume = _lots(volume0 * activity * rng.lognormal(0.0, 0.25, k) / factor[:k] * factor[0])
    turnover = np.round(volume * (o + h + lo + c) / 4.0, 2)

    minute = _minute_bars(rng, minute_dates, open_adj[k:], close_adj[k:], factor[k:], vol,
                          volume0 * factor[0])
    day = minute.aggregate_days()
    daily = {
        "datetime": np.concatenate([dates[:k].values, day["datetime"]]),
        "open": np.concatenate([o, day["open"]]),
        "high": np.concatenate([h, day["high"]]),
        "low": np.concatenate([lo, day["low"]]),
        "close": np.concatenate([c, day["close"]]),
        "volume": np.concatenate([volume, day["volume"]]),
        "total_turnover": np.concatenate([turnover, day["total_turnover"]]),
        "adj_factor": factor,
    }
    actions = [CorporateAction(pd.Timestamp(ex), pd.Timestamp(ex), cash, shares)
               for ex, cash, shares in events]
    if within_limits:
        _within_limits(oid, dates, daily, minute.columns, actions)
    return InstrumentBars(oid, daily, minute.columns, actions)


def _within_limits(oid, dates, daily, minute, actions, listed_date=None):
    """Holds each day's prices, and its minutes', within the day's limits,
    day by day: a close held at a limit is the next day's reference (the
    first days of a listing on ``listed_date`` have no limit)."""
    rate = limits.rates(oid, dates)
    if listed_date is not None:
        rate[limits.free_bars(oid, dates, listed_date)] = np.nan
    ex = {pd.Timestamp(a.ex_date): a for a in actions}
    minute_day = minute["datetime"].astype("datetime64[D]") if minute is not None else np.array([], "datetime64[D]")
    day_keys = pd.DatetimeIndex(dates).values.astype("datetime64[D]")
    first_row = minute_day.searchsorted(day_keys, side="left")  # (minute rows are in time order)
    end_row = minute_day.searchsorted(day_keys, side="right")
    for i in range(1, len(dates)):
        if np.isnan(rate[i]):
            continue
        ref = daily["close"][i - 1]
        action = ex.get(dates[i])
        if action is not None:
            ref = limits.round_cent((ref - action.cash_per_share) / action.shares_per_share)
        down, up = limits.round_cent(ref * (1.0 - rate[i])), limits.round_cent(ref * (1.0 + rate[i]))
        for f in ("open", "high", "low", "close"):
            daily[f][i] = min(max(daily[f][i], down), up)
        rows = slice(first_row[i], end_row[i])
        if end_row[i] > first_row[i]:
            for f in ("open", "high", "low", "close"):
                minute[f][rows] = np.clip(minute[f][rows], down, up)


def _adjustment_factors(dates, close_adj, actions):
    """Cumulative post-adjustment factor per date: 1 until the first ex-date,
    then multiplied at each ex-date by prev_close * shares / (prev_close - cash)."""
    factor = np.ones(len(dates))
    for ex_date, cash, shares in actions:
        i = dates.get_loc(pd.Timestamp(ex_date))
        prev_raw = round(close_adj[i - 1] / factor[i - 1], 2)
        factor[i:] *= prev_raw * shares / (prev_raw - cash)
    return factor


class _Minutes(object):
    def __init__(self, columns):
        self.columns = columns

    def aggregate_days(self):
        c = self.columns
        days = c["datetime"].astype("datetime64[D]")
        starts = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
        day = _aggregate(c, starts, len(days))
        day["datetime"] = days[starts].astype("datetime64[ns]")
        return day


def _minute_bars(rng, days, open_adj, close_adj, factor, vol, volume0):
    nd, m = len(days), 240
    sigma = vol / np.sqrt(m)
    # a Brownian bridge from each day's open to its close, in log prices
    steps = rng.normal(0.0, sigma, (nd, m))
    walk = np.cumsum(steps, axis=1)
    t = np.arange(1, m + 1) / float(m)
    target = np.log(close_adj / open_adj)[:, None]
    log_close = walk - t[None, :] * (walk[:, -1:] - target)
    close = open_adj[:, None] * np.exp(log_close)
    open_ = np.concatenate([open_adj[:, None], close[:, :-1]], axis=1)
    f = factor[:, None]
    o = _tick(open_ / f)
    c = _tick(close / f)
    h = np.maximum(_tick(np.maximum(open_, close) * np.exp(np.abs(rng.normal(0, 0.4 * sigma, (nd, m)))) / f),
                   np.maximum(o, c))
    lo = np.minimum(_tick(np.minimum(open_, close) * np.exp(-np.abs(rng.normal(0, 0.4 * sigma, (nd, m)))) / f),
                    np.minimum(o, c))
    # U-shaped intraday volume: busy after the open and before the close
    pos = np.arange(m)
    profile = 1.0 + 2.0 * np.exp(-pos / 15.0) + 1.2 * np.exp(-(m - 1 - pos) / 15.0)
    profile = profile / profile.sum()
    day_volume = volume0 * rng.lognormal(0.0, 0.25, nd)[:, None] / f
    volume = _lots(day_volume * profile[None, :] * rng.lognormal(0.0, 0.35, (nd, m)))
    turnover = np.round(volume * (o + h + lo + c) / 4.0, 2)
    stamps = np.concatenate([minute_times(d) for d in days])
    return _Minutes({
        "datetime": stamps,
        "open": o.ravel(), "high": h.ravel(), "low": lo.ravel(), "close": c.ravel(),
        "volume": volume.ravel(), "total_turnover": turnover.ravel(),
        "adj_factor": np.repeat(factor, m),
    })


def _tick(prices):
    return np.round(prices, 2)


def _lots(shares):
    return np.maximum(np.round(shares / 100.0), 1.0) * 100.0
