"""What strategies and mods ask of the data: calendar and bar history."""
import datetime
import re

import numpy as np
import pandas as pd

from ..utils.exception import VTInvalidArgument
from .bars import ADJUST_TYPES, BAR_DTYPE

_FREQUENCY = re.compile(r"^([1-9][0-9]*)([dm])$")
_FIELD_NAMES = frozenset(BAR_DTYPE.names)
_NOTHING = object()


_MINUTES_OF = {}  # frequency -> its minutes, for the frequencies seen so far


def parse_frequency(frequency):
    """Minutes per bar for "<N>m" (1 <= N <= 240), 0 for "1d"."""
    if type(frequency) is str:
        found = _MINUTES_OF.get(frequency)
        if found is not None:
            return found
    match = _FREQUENCY.match(frequency) if isinstance(frequency, str) else None
    if match is None or (match.group(2) == "d" and match.group(1) != "1") \
            or (match.group(2) == "m" and int(match.group(1)) > 240):
        raise VTInvalidArgument("unknown frequency {!r}: use \"1d\" or \"<N>m\" with N from 1 to 240".format(
            frequency))
    minutes = _MINUTES_OF[frequency] = 0 if match.group(2) == "d" else int(match.group(1))
    return minutes


def as_datetime64(dt, what="time"):
    """Any date or time value as numpy datetime64[ns]."""
    if isinstance(dt, pd.Timestamp):
        return dt.to_datetime64()
    try:
        if isinstance(dt, np.datetime64):
            return dt.astype("datetime64[ns]")
        if isinstance(dt, (str, datetime.date)):
            stamp = pd.Timestamp(dt)
            if stamp is not pd.NaT:
                return stamp.to_datetime64()
    except (ValueError, TypeError, OverflowError):
        pass
    raise VTInvalidArgument("{} {!r} is not a date or time".format(what, dt))


class DataProxy(object):
    def __init__(self, source, clock=None):
        self._source = source
        self._clock = clock  # returns the current calendar time, for dt=None
        self._calendar = source.calendar
        self._previous = {}
        # (dt, n, answer) of the last call with an exact Timestamp: every read
        # of a bar asks with the same clock object, so a bar computes it once
        self._last_previous = (_NOTHING, _NOTHING, None)
        # the last dt asked for bars, as datetime64, and where each instrument's
        # 1-minute bars end at it: a bar's reads all ask at one time
        self._bars_dt = self._bars_t = _NOTHING
        self._minute_ends = {}

    @property
    def source(self):
        return self._source

    # -- calendar ---------------------------------------------------------------------

    def get_trading_dates(self, start_date, end_date):
        start = pd.Timestamp(as_datetime64(start_date, "start date")).normalize()
        end = pd.Timestamp(as_datetime64(end_date, "end date")).normalize()
        cal = self._calendar
        return cal[(cal >= start) & (cal <= end)]

    def is_trading_date(self, date):
        return pd.Timestamp(as_datetime64(date, "date")).normalize() in self._calendar

    def get_previous_trading_date(self, dt, n=1):
        """The n-th trading date before the date of ``dt``, as a pandas
        Timestamp at midnight."""
        last = self._last_previous
        if dt is last[0] and n is last[1]:  # a Timestamp and an int are immutable: the same objects, the same answer
            return last[2]
        key = (as_datetime64(dt).astype("datetime64[D]"), n)
        found = self._previous.get(key)
        if found is None:
            if not isinstance(n, int) or n < 1:
                raise VTInvalidArgument("n must be a positive int, got {!r}".format(n))
            day = pd.Timestamp(key[0])
            i = self._calendar.searchsorted(day, side="left") - n
            if i < 0:
                raise VTInvalidArgument("no trading date {} day(s) before {}: the data start on {}".format(
                    n, day.date(), self._calendar[0].date()))
            found = self._previous[key] = self._calendar[i]
        if type(dt) is pd.Timestamp and type(n) is int:
            self._last_previous = (dt, n, found)
        return found

    def get_next_trading_date(self, dt, n=1):
        day = pd.Timestamp(as_datetime64(dt)).normalize()
        i = self._calendar.searchsorted(day, side="right") + n - 1
        if i >= len(self._calendar):
            raise VTInvalidArgument("no trading date after {}: the data end on {}".format(
                day.date(), self._calendar[-1].date()))
        return self._calendar[i]

    # -- bars -------------------------------------------------------------------------

    def history_bars(self, order_book_id, bar_count, frequency, fields=None, dt=None, adjust_type="post"):
        """The last ``bar_count`` bars of ``frequency`` up to ``dt`` (fewer when
        the data hold fewer), oldest first. ``fields``: None for a structured
        array of every field, a list for a structured array of those fields,
        a str for that field's 1-D float array. A bar counts once its time
        has come: a daily bar from 15:00 of its date, an N-minute bar from its
        first minute on (built from the minutes up to ``dt``). Minute bars
        when the instrument has none up to ``dt``: VTInvalidArgument naming
        the instrument, the time and the span of its minute bars."""
        inst = self._source.instrument(order_book_id)
        if isinstance(bar_count, (bool, np.bool_)) or not isinstance(bar_count, (int, np.integer)) or bar_count < 1:
            raise VTInvalidArgument("bar_count must be a positive int, got {!r}".format(bar_count))
        minutes = parse_frequency(frequency)
        if adjust_type not in ADJUST_TYPES:
            raise VTInvalidArgument("adjust_type must be \"none\" or \"post\", got {!r}".format(adjust_type))
        if dt is None:
            if self._clock is None:
                raise VTInvalidArgument("history_bars needs dt outside a run")
            dt = self._clock()
        if dt is self._bars_dt:  # (dt values are immutable: the same object, the same time)
            t = self._bars_t
        else:
            t = as_datetime64(dt)
            self._bars_dt, self._bars_t, self._minute_ends = dt, t, {}
        n = int(bar_count)
        if minutes == 0:
            times, bars = inst.series("1d", adjust_type)
            end = times.searchsorted(t, side="right")
            out = bars[max(0, end - n):end]
            return _select(out, fields)
        out = self._minute_history(inst, n, minutes, frequency, t, adjust_type)
        if isinstance(out, np.ndarray):
            return _select(out, fields)
        return _select_kept(out, n, fields)

    def _no_minute_bars(self, inst, t):
        # a minute indicator evaluated on no bars would fail deep inside with
        # an index error; say which instrument, when, and what there is
        asked = pd.Timestamp(t)
        if inst.minute is None:
            there = "the data hold no minute bars for it"
        else:
            stamps = inst.minute["datetime"]
            there = "its minute bars cover {:%Y-%m-%d %H:%M} to {:%Y-%m-%d %H:%M}".format(
                pd.Timestamp(stamps[0]), pd.Timestamp(stamps[-1]))
        raise VTInvalidArgument("no minute bars of {} up to {:%Y-%m-%d %H:%M}: {}".format(
            inst.order_book_id, asked, there))

    def _minute_history(self, inst, n, minutes, frequency, t, adjust_type):
        end = self._minute_ends.get(inst.order_book_id)  # (of self._bars_t, which is t)
        if end is None:
            if inst.minute is None:
                self._no_minute_bars(inst, t)
            end = int(inst.minute["datetime"].searchsorted(t, side="right"))  # 1-minute bars up to t
            if end == 0:
                self._no_minute_bars(inst, t)
            self._minute_ends[inst.order_book_id] = end
        if minutes == 1:
            return inst.series("1m", adjust_type)[1][max(0, end - n):end]
        return inst.minute_history(minutes, adjust_type, end, n)

    def current_bar(self, order_book_id, frequency, dt):
        """The raw bar of ``frequency`` ("1d" or "1m") that ends exactly at
        ``dt``, as a structured record, or None."""
        inst = self._source.instrument(order_book_id)
        if frequency == "1m" and inst.minute is None:
            return None
        times, bars = inst.series(frequency, "none")
        t = as_datetime64(dt)
        i = times.searchsorted(t, side="left")
        if i < len(times) and times[i] == t:
            return bars[i]
        return None

    def last_price(self, order_book_id, frequency, dt):
        """The raw close of the last bar of ``frequency`` up to ``dt``, or NaN."""
        inst = self._source.instrument(order_book_id)
        if frequency == "1m" and inst.minute is None:
            frequency = "1d"
        times, bars = inst.series(frequency, "none")
        i = times.searchsorted(as_datetime64(dt), side="right")
        return float(bars["close"][i - 1]) if i else float("nan")

    def has_daily_bar(self, order_book_id, dt):
        """Whether ``order_book_id`` has a daily bar on the date of ``dt``."""
        day = pd.Timestamp(as_datetime64(dt)).normalize()
        dates = self._source.instrument(order_book_id).dates
        i = dates.searchsorted(day)
        return bool(i < len(dates) and dates[i] == day)

    def limits(self, order_book_id, dt):
        """(reference, rate, limit_down, limit_up) of the day of ``dt``, raw
        prices; None without a limit or a bar that day."""
        inst = self._source.instrument(order_book_id)
        day = pd.Timestamp(as_datetime64(dt)).normalize()
        i = inst.dates.searchsorted(day)
        if i >= len(inst.dates) or inst.dates[i] != day:
            return None
        ref, rate, down, up = (float(a[i]) for a in inst.limits())
        return None if np.isnan(rate) else (ref, rate, down, up)

    def adjustment_factor(self, order_book_id, date):
        return self._source.instrument(order_book_id).factor_on(pd.Timestamp(as_datetime64(date)))

    def daily_bars(self, order_book_id):
        """The instrument's whole daily history as a DataFrame by date: the six
        fields post-adjusted and the same six with the suffix _unadjusted."""
        return self._source.instrument(order_book_id).daily_frame()


def _select_kept(history, n, fields):
    """_select on a minute history's kept answer, the selection kept with it."""
    if fields is None or isinstance(fields, str):
        key = fields
    else:
        try:
            key = tuple(fields)
            hash(key)
        except TypeError:  # not a list of names: _select says what is wrong
            return _select(history.bars, fields)
        fields = list(key)  # (an iterator is read once)
    found = history.selected.get(key)
    if found is None:
        found = history.selected[key] = _select(history.bars, fields)
    return found if n >= len(found) else found[len(found) - n:]


def _select(bars, fields):
    if fields is None:
        return bars
    if isinstance(fields, str):
        if fields not in _FIELD_NAMES:
            raise VTInvalidArgument("unknown field {!r}; bars have {}".format(fields, ", ".join(BAR_DTYPE.names)))
        return bars[fields]
    try:
        names = list(fields)
    except TypeError:
        raise VTInvalidArgument("fields must be a str or a list of str, got {!r}".format(fields)) from None
    for name in names:
        if not isinstance(name, str) or name not in _FIELD_NAMES:
            raise VTInvalidArgument("unknown field {!r}; bars have {}".format(name, ", ".join(BAR_DTYPE.names)))
    # a field asked for twice is served once; indexing by its name works alike
    return bars[list(dict.fromkeys(names))]
