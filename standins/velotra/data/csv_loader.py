"""Bars from the user's CSV files, and the embedded data written as such.

Layout of a data folder::

    <folder>/daily/<order_book_id>.csv     one file per instrument (required)
    <folder>/minute/<order_book_id>.csv    1-minute bars (optional)

Each file has a header line and the columns

    datetime,open,high,low,close,volume,total_turnover[,adj_factor]

in any order (other columns are ignored). ``datetime`` is a date
(2024-06-28) in daily files and a time (2024-06-28 09:31) in minute files,
each minute bar stamped with the end of its minute. Prices and volumes are
raw (as traded). ``adj_factor`` is the cumulative post-adjustment factor
(1 before the first split or dividend, then multiplied at each ex-date);
without it the daily factor is 1 and a minute bar takes its day's factor.
Times must increase; the trading calendar is the union of the daily dates.
"""
import os
import warnings

import numpy as np
import pandas as pd

from ..utils.exception import VTDataError
from .bars import FIELDS, InstrumentBars
from .source import DataSource

COLUMNS = ("datetime",) + FIELDS
OPTIONAL = ("adj_factor",)


def load_folder(folder):
    """A DataSource from a folder of the layout above."""
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise VTDataError("data folder {} does not exist".format(folder))
    daily_dir = os.path.join(folder, "daily")
    daily_files = _csv_files(daily_dir)
    if not daily_files:
        raise VTDataError("no daily bars in {}: expected files daily/<order_book_id>.csv".format(folder))
    minute_dir = os.path.join(folder, "minute")
    minute_files = _csv_files(minute_dir) if os.path.isdir(minute_dir) else {}
    orphans = sorted(set(minute_files) - set(daily_files))
    if orphans:
        raise VTDataError("{}: minute bars without daily bars (no daily/{}.csv)".format(
            minute_files[orphans[0]], orphans[0]))
    instruments = {}
    for oid, path in daily_files.items():
        daily = _read(path, minute=False)
        minute = _read(minute_files[oid], minute=True) if oid in minute_files else None
        if minute is not None:
            _attach_factors(minute, daily, minute_files[oid])
        instruments[oid] = InstrumentBars(oid, daily, minute)
    return DataSource(instruments, description="the data folder {}".format(folder))


def write_folder(source, folder):
    """Writes a DataSource's bars in the layout above (e.g. the embedded data,
    as a starting point for one's own)."""
    for kind in ("daily", "minute"):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
    for oid in source.order_book_ids:
        inst = source.instrument(oid)
        _frame(inst.daily, "%Y-%m-%d").to_csv(os.path.join(folder, "daily", oid + ".csv"), index=False)
        if inst.minute is not None:
            _frame(inst.minute, "%Y-%m-%d %H:%M").to_csv(os.path.join(folder, "minute", oid + ".csv"), index=False)


def _frame(cols, fmt):
    data = {"datetime": pd.DatetimeIndex(cols["datetime"]).strftime(fmt)}
    for f in FIELDS + OPTIONAL:
        data[f] = cols[f]
    return pd.DataFrame(data)


def _csv_files(directory):
    if not os.path.isdir(directory):
        return {}
    return {name[:-4]: os.path.join(directory, name) for name in sorted(os.listdir(directory))
            if name.endswith(".csv") and not name.startswith(".")}


def _read(path, minute):
    try:
        with warnings.catch_warnings():
            # rows longer than the header would silently lose their last fields
            warnings.simplefilter("error", pd.errors.ParserWarning)
            raw = pd.read_csv(path, dtype=str, skipinitialspace=True, keep_default_na=False, index_col=False)
    except pd.errors.EmptyDataError:
        raise VTDataError("{}: the file is empty".format(path)) from None
    except pd.errors.ParserWarning:
        raise VTDataError("{}: not a readable CSV file (rows have more fields than the header)".format(
            path)) from None
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError) as exc:
        text = str(exc).strip()
        first = text.splitlines()[0].replace("Error tokenizing data. C error: ", "") if text else type(exc).__name__
        raise VTDataError("{}: not a readable CSV file ({})".format(path, first)) from None
    raw.columns = [str(c).strip() for c in raw.columns]
    missing = [c for c in COLUMNS if c not in raw.columns]
    if missing:
        raise VTDataError("{}: missing column(s) {}; expected {}[,adj_factor]".format(
            path, ", ".join(missing), ",".join(COLUMNS)))
    if len(raw) == 0:
        raise VTDataError("{}: no bars (only a header)".format(path))
    cols = {"datetime": _times(path, raw["datetime"], minute)}
    for name in FIELDS + OPTIONAL:
        if name in raw.columns:
            cols[name] = _numbers(path, raw[name], name)
    if "adj_factor" not in cols and not minute:
        cols["adj_factor"] = np.ones(len(raw))
    _check_bars(path, cols)
    return cols


def _line(i):
    return i + 2  # the header is line 1


def _times(path, text, minute):
    values = text.str.strip()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas may say it parses element by element
        stamps = pd.to_datetime(values, errors="coerce")
    bad = np.flatnonzero(stamps.isna().values)
    if len(bad):
        i = bad[0]
        raise VTDataError("{}, line {}: cannot read datetime {!r}".format(path, _line(i), values.iloc[i]))
    stamps = pd.DatetimeIndex(stamps)
    if not minute:
        stamps = stamps.normalize()  # a time of day on a daily bar is ignored
    steps = np.diff(stamps.values)
    back = np.flatnonzero(steps <= np.timedelta64(0, "ns"))
    if len(back):
        i = back[0] + 1
        raise VTDataError("{}, line {}: times must increase; {} follows {}".format(
            path, _line(i), values.iloc[i], values.iloc[i - 1]))
    return stamps.values


def _numbers(path, text, name):
    values = text.str.strip()
    numbers = pd.to_numeric(values, errors="coerce")
    bad = np.flatnonzero(numbers.isna().values | ~np.isfinite(numbers.values.astype(float)))
    if len(bad):
        i = bad[0]
        what = "an empty value" if values.iloc[i] == "" else "{!r}, not a number".format(values.iloc[i])
        raise VTDataError("{}, line {}, column {}: {}".format(path, _line(i), name, what))
    return numbers.values.astype(float)


def _check_bars(path, cols):
    def fail(mask, message):
        i = int(np.flatnonzero(mask)[0])
        raise VTDataError("{}, line {}: {}".format(path, _line(i), message.format(
            **{k: v[i] for k, v in cols.items() if k != "datetime"})))

    o, h, lo, c = cols["open"], cols["high"], cols["low"], cols["close"]
    for name in ("open", "high", "low", "close"):
        if (cols[name] <= 0).any():
            fail(cols[name] <= 0, name + " {" + name + "} is not a positive price")
    if (h < np.maximum(o, c)).any():
        fail(h < np.maximum(o, c), "high {high} is below open {open} or close {close}")
    if (lo > np.minimum(o, c)).any():
        fail(lo > np.minimum(o, c), "low {low} is above open {open} or close {close}")
    for name in ("volume", "total_turnover"):
        if (cols[name] < 0).any():
            fail(cols[name] < 0, name + " {" + name + "} is negative")
    if "adj_factor" in cols and (cols["adj_factor"] <= 0).any():
        fail(cols["adj_factor"] <= 0, "adj_factor {adj_factor} is not positive")


def _attach_factors(minute, daily, path):
    days = minute["datetime"].astype("datetime64[D]").astype("datetime64[ns]")
    pos = np.searchsorted(daily["datetime"], days)
    dates = daily["datetime"]
    known = dates[np.minimum(pos, len(dates) - 1)] == days
    if not known.all():
        i = int(np.flatnonzero(~known)[0])
        raise VTDataError("{}, line {}: minute bars on {} but the daily file has no bar that day".format(
            path, _line(i), pd.Timestamp(days[i]).date()))
    if "adj_factor" not in minute:
        minute["adj_factor"] = daily["adj_factor"][pos]
