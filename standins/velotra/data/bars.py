"""Bars of one instrument: raw daily and 1-minute columns plus the cumulative
adjustment factor, and the views the host serves from them.

Post-adjusted ("post") prices are raw prices times the cumulative factor, so
later prices stay continuous with the earliest ones; post-adjusted volume is
raw volume divided by it (price times volume keeps matching the turnover,
which no adjustment changes). "none" gives the raw bars.

An N-minute bar groups N consecutive 1-minute bars of one day, counted from
the day's first minute bar, and carries the time of its last minute. The
bar that is still forming at a time t is built from the minutes up to t.
A daily bar carries its date at 15:00, the close, and counts as available
from then on.
"""
import collections

import numpy as np
import pandas as pd

from .limits import limit_prices

PRICE_FIELDS = ("open", "high", "low", "close")
FIELDS = ("open", "high", "low", "close", "volume", "total_turnover")
ADJUST_TYPES = ("none", "post")
BAR_DTYPE = np.dtype([("datetime", "i8")] + [(f, "f8") for f in FIELDS])
DAILY_CLOSE = np.timedelta64(15, "h")

# a corporate action of one instrument: from ``ex_date`` on, each share held
# the day before is ``shares_per_share`` shares (1.1: one bonus share per ten,
# 2.0: a 2-for-1 split) and earns ``cash_per_share``, paid on ``pay_date``
CorporateAction = collections.namedtuple("CorporateAction", "ex_date pay_date cash_per_share shares_per_share")

_MORNING = np.arange(9 * 60 + 31, 11 * 60 + 31)
_AFTERNOON = np.arange(13 * 60 + 1, 15 * 60 + 1)
_SESSION_MINUTES = np.concatenate([_MORNING, _AFTERNOON]).astype("timedelta64[m]")


def session_minutes():
    """The 240 bar times of a trading day as offsets from midnight (timedelta64[m])."""
    return _SESSION_MINUTES


def minute_times(day):
    """The 240 bar times of one trading day: 09:31..11:30 and 13:01..15:00."""
    return (np.datetime64(pd.Timestamp(day).normalize().to_datetime64(), "m") + _SESSION_MINUTES).astype("datetime64[ns]")


def datetime_numbers(stamps):
    """datetime64 values as the integers YYYYMMDDHHMMSS that bars carry."""
    s = pd.DatetimeIndex(stamps)
    return (s.year.values.astype("i8") * 10000000000 + s.month.values * 100000000 + s.day.values * 1000000
            + s.hour.values * 10000 + s.minute.values * 100 + s.second.values)


class InstrumentBars(object):
    """Raw bars of one instrument. ``daily`` and ``minute`` are dicts of
    equally long numpy columns: datetime (datetime64[ns]; dates at midnight
    for daily bars), the six FIELDS and adj_factor (daily ones may have
    is_st: 1 on days under special treatment). ``minute`` may be None.
    ``actions``: its CorporateActions, by ex-date."""

    def __init__(self, order_book_id, daily, minute=None, actions=(), listed_date=None):
        self.order_book_id = order_book_id
        # the first trading date of the listing, when known: its first days trade without limit
        self.listed_date = None if listed_date is None else pd.Timestamp(listed_date).normalize()
        self.actions = sorted(actions, key=lambda a: a.ex_date)
        self._actions_on = {a.ex_date: a for a in self.actions}
        self.daily = {k: np.asarray(v) for k, v in daily.items()}
        self.daily["datetime"] = self.daily["datetime"].astype("datetime64[ns]")
        self.minute = None
        if minute is not None and len(minute["datetime"]):
            self.minute = {k: np.asarray(v) for k, v in minute.items()}
            self.minute["datetime"] = self.minute["datetime"].astype("datetime64[ns]")
        self._series = {}
        self._day_index = pd.DatetimeIndex(self.daily["datetime"])

    # -- what the data proxy serves -------------------------------------------------

    def series(self, frequency, adjust_type):
        """(times, bars): the bar end times (datetime64[ns]) and a read-only
        structured array of all bars of ``frequency`` ("1d" or "<N>m")."""
        key = (frequency, adjust_type)
        found = self._series.get(key)
        if found is None:
            if frequency == "1d":
                times = self.daily["datetime"] + DAILY_CLOSE
                cols = _adjusted(self.daily, adjust_type)
            else:
                times, cols = self._minute_groups(int(frequency[:-1]), adjust_type)
            bars = np.empty(len(times), dtype=BAR_DTYPE)
            bars["datetime"] = datetime_numbers(times)
            for f in FIELDS:
                bars[f] = cols[f]
            bars.flags.writeable = False
            found = self._series[key] = (times, bars)
        return found

    def minute_group_info(self, n):
        """For N-minute bars: for each 1-minute bar the index of its group,
        and for each group the index of its first 1-minute bar."""
        key = ("groups", n)
        found = self._series.get(key)
        if found is None:
            stamps = self.minute["datetime"]
            days = stamps.astype("datetime64[D]")
            day_start = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
            start_of = np.repeat(day_start, np.diff(np.r_[day_start, len(stamps)]))
            pos = np.arange(len(stamps)) - start_of
            new_group = np.r_[True, (days[1:] != days[:-1]) | (pos[1:] // n != pos[:-1] // n)]
            firsts = np.flatnonzero(new_group)
            group_of = np.cumsum(new_group) - 1
            found = self._series[key] = (group_of, firsts)
        return found

    def minute_history(self, n, adjust_type, end, count):
        """The last ``count`` N-minute bars (n > 1) at the time of the 1-minute
        bar end - 1: the completed bars, then the one still forming (read-only).

        Completed bars never change, so each request is a slice of the bars
        built once per (n, adjust_type); only the forming bar depends on the
        current minute, and it is built once per minute (partial_bar) and
        kept. The last answer is kept as well, with the field selections made
        of it: several indicators read at one minute ask for the same bars,
        and a shorter request is the tail of a longer one."""
        key = ("history", n, adjust_type)
        state = self._series.get(key)
        if state is None:
            group_of, firsts = self.minute_group_info(n)
            state = self._series[key] = _History(group_of, firsts, self.series("{}m".format(n), adjust_type)[1])
        if end == state.end:
            state.asked = max(state.asked, count)
            if count <= state.count or len(state.bars) < state.count:
                return state
        else:
            # the reads of one minute ask what those of the minute before asked:
            # built as long as the longest of them, the later ones are its tail
            state.asked, count = count, max(count, state.asked)
        group_of, firsts, bars = state.group_of, state.firsts, state.bars_of_n
        g = int(group_of[end - 1])
        next_first = int(firsts[g + 1]) if g + 1 < len(firsts) else len(group_of)
        if next_first == end:  # the minute ends a whole bar
            out = bars[max(0, g + 1 - count):g + 1]
        else:
            forming = state.forming.get(end)
            if forming is None:
                if len(state.forming) >= 4096:
                    state.forming.clear()
                forming = state.forming[end] = self.partial_bar(n, firsts[g], end - 1, adjust_type)
            done = bars[max(0, g + 1 - count):g]
            # as raw records: a copy of structured records field by field costs far more
            whole = np.empty(len(done) + 1, dtype=_RECORD)
            whole[:-1] = done.view(_RECORD)
            whole[-1:] = forming.view(_RECORD)
            out = whole.view(BAR_DTYPE)
            out.flags.writeable = False
        state.end, state.count, state.bars, state.selected = end, count, out, {}
        return state

    def partial_bar(self, n, first, last, adjust_type):
        """One N-minute bar made of the 1-minute bars first..last (inclusive)."""
        ones = self.series("1m", adjust_type)[1][first:last + 1]
        end = ones[-1]
        # the reductions .max(), .min() and .sum() make, as one record
        return np.array([(end["datetime"], ones["open"][0], np.maximum.reduce(ones["high"]),
                          np.minimum.reduce(ones["low"]), end["close"], np.add.reduce(ones["volume"]),
                          np.add.reduce(ones["total_turnover"]))], dtype=BAR_DTYPE)

    def _minute_groups(self, n, adjust_type):
        group_of, firsts = self.minute_group_info(n)
        lasts = np.r_[firsts[1:], len(group_of)] - 1
        cols = _aggregate(self.minute, firsts, len(group_of))
        return self.minute["datetime"][lasts], _adjusted(cols, adjust_type)

    def daily_frame(self):
        """All daily bars as a DataFrame indexed by date: the six fields
        post-adjusted, and the same six with the suffix _unadjusted."""
        found = self._series.get("frame")
        if found is None:
            post = _adjusted(self.daily, "post")
            data = {f: post[f].astype(float) for f in FIELDS}
            data.update({f + "_unadjusted": self.daily[f].astype(float) for f in FIELDS})
            found = self._series["frame"] = pd.DataFrame(
                data, index=pd.DatetimeIndex(self.daily["datetime"], name="date"),
                columns=list(FIELDS) + [f + "_unadjusted" for f in FIELDS])
        return found.copy()

    def limits(self):
        """(reference, rate, limit_down, limit_up) per daily bar, raw prices
        (see velotra.data.limits); NaN where no limit applies."""
        found = self._series.get("limits")
        if found is None:
            found = self._series["limits"] = limit_prices(
                self.order_book_id, self._day_index, self.daily["close"], self.actions, self.daily.get("is_st"),
                self.listed_date)
        return found

    def factor_on(self, date):
        """The adjustment factor in force on ``date`` (the last one known
        on or before it), or None before the first bar."""
        i = self._day_index.searchsorted(date, side="right") - 1
        return None if i < 0 else float(self.daily["adj_factor"][i])

    def action_on(self, date):
        """The CorporateAction whose ex-date is ``date``, or None."""
        return self._actions_on.get(pd.Timestamp(date).normalize())

    @property
    def dates(self):
        return self._day_index

    @property
    def minute_dates(self):
        if self.minute is None:
            return pd.DatetimeIndex([])
        return pd.DatetimeIndex(np.unique(self.minute["datetime"].astype("datetime64[D]")))


_RECORD = np.dtype((np.void, BAR_DTYPE.itemsize))


class _History(object):
    """What minute_history keeps per (n, adjust_type): the grouping, the
    completed bars, the forming bars built so far (by 1-minute end index)
    and the last answer: ``bars`` for (``end``, ``count``), the field
    selections made of it (``selected``: names -> structured view), and the
    longest count asked at ``end`` (``asked``)."""
    __slots__ = ("group_of", "firsts", "bars_of_n", "forming", "end", "count", "asked", "bars", "selected")

    def __init__(self, group_of, firsts, bars_of_n):
        self.group_of, self.firsts, self.bars_of_n = group_of, firsts, bars_of_n
        self.forming = {}
        self.end = self.count = self.asked = -1
        self.bars = None
        self.selected = {}


def _aggregate(cols, firsts, end):
    lasts = np.r_[firsts[1:], end] - 1
    return {
        "open": cols["open"][firsts],
        "high": np.maximum.reduceat(cols["high"][:end], firsts),
        "low": np.minimum.reduceat(cols["low"][:end], firsts),
        "close": cols["close"][lasts],
        "volume": np.add.reduceat(cols["volume"][:end], firsts),
        "total_turnover": np.add.reduceat(cols["total_turnover"][:end], firsts),
        # a day has one factor, and groups never cross days
        "adj_factor": cols["adj_factor"][lasts],
    }


def _adjusted(cols, adjust_type):
    if adjust_type == "none":
        return {f: cols[f].astype(float) for f in FIELDS}
    factor = cols["adj_factor"].astype(float)
    out = {f: cols[f] * factor for f in PRICE_FIELDS}
    out["volume"] = cols["volume"] / factor
    out["total_turnover"] = cols["total_turnover"].astype(float)
    return out
