"""Bars from the user's CSV files, and the embedded data written as such.

Layout of a data folder::

    <folder>/daily/<order_book_id>.csv     one file per instrument (required)
    <folder>/minute/<order_book_id>.csv    1-minute bars (optional)
    <folder>/actions/<order_book_id>.csv   dividends, bonus shares, splits (optional)

Bar files have a header line and the columns

    datetime,open,high,low,close,volume,total_turnover[,adj_factor]

in any order (other columns are ignored). ``datetime`` is a date
(2024-06-28) in daily files and a time (2024-06-28 09:31) in minute files,
each minute bar stamped with the end of its minute: 09:31-11:30 and
13:01-15:00. Prices and volumes are raw (as traded). ``adj_factor`` is the
cumulative post-adjustment factor (1 before the first split or dividend,
then multiplied at each ex-date); without it the factor follows from the
actions file (1 throughout without one), and a minute bar takes its day's
factor. Times must increase; the trading calendar is the union of the
daily dates. On a day with minute bars the daily bar is their aggregate.

An actions file has the columns

    ex_date,pay_date,cash_per_share,shares_per_share

(``pay_date`` empty: the ex-date; ``cash_per_share`` 0 and
``shares_per_share`` 1 when absent). Each step of ``adj_factor`` must be
explained by an action on that date: the close P before the ex-date gives
the step P * shares_per_share / (P - cash_per_share).

Price limits (see velotra.data.limits): a daily file may carry the column
``is_st`` (1 on the days the name is under special treatment, 0 else), and
an optional ``<folder>/instruments.csv`` with the columns
``order_book_id,listed_date`` gives listing dates. A daily bar whose high or
low lies outside the day's limits is refused, unless the day is among a
listing's first days (an ex-date is judged against its reference price),
and so is a daily file whose name does not end in .XSHG or .XSHE (its
limits would be unknown); ``price_limits=False`` leaves both checks out.
"""
import os
import time
import warnings

import numpy as np
import pandas as pd

from ..utils.exception import VTDataError
from . import limits
from .bars import FIELDS, CorporateAction, InstrumentBars, _aggregate, session_minutes
from .source import DataSource

COLUMNS = ("datetime",) + FIELDS
OPTIONAL = ("adj_factor",)
DAILY_OPTIONAL = ("adj_factor", "is_st")
INSTRUMENT_COLUMNS = ("order_book_id", "listed_date")
ACTION_COLUMNS = ("ex_date", "pay_date", "cash_per_share", "shares_per_share")

# a factor step this far from the one its action implies is a different
# event: vendors round the ex-date reference price, which moves the step by
# a few parts in ten thousand
FACTOR_STEP_TOLERANCE = 5e-3
PRICE_TOLERANCE = 1e-6      # prices come in ticks of 0.01
AMOUNT_TOLERANCE = 1e-6     # relative, for volumes and turnover summed over minutes


def load_folder(folder, price_limits=True):
    """A DataSource from a folder of the layout above; ``price_limits``: refuse
    daily bars outside their limits."""
    folder = os.fspath(folder)
    started = time.time()
    if not os.path.isdir(folder):
        raise VTDataError("data folder {} does not exist".format(folder))
    daily_dir = os.path.join(folder, "daily")
    daily_files = _csv_files(daily_dir)
    if not daily_files:
        raise VTDataError("no daily bars in {}: expected files daily/<order_book_id>.csv".format(folder))
    extra = {}
    for kind in ("minute", "actions"):
        extra[kind] = _csv_files(os.path.join(folder, kind))
        orphans = sorted(set(extra[kind]) - set(daily_files))
        if orphans:
            raise VTDataError("{}: {} without daily bars (no daily/{}.csv)".format(
                extra[kind][orphans[0]], "minute bars" if kind == "minute" else "corporate actions", orphans[0]))
    listed = _read_instruments(os.path.join(folder, "instruments.csv"), daily_files)
    instruments = {}
    for oid, path in daily_files.items():
        daily = _read(path, minute=False)
        actions = []
        if oid in extra["actions"]:
            actions = _read_actions(extra["actions"][oid], daily, path)
        _check_factors(path, daily, actions, extra["actions"].get(oid))
        if price_limits:
            _check_limits(path, oid, daily, actions, listed.get(oid))
        minute = None
        if oid in extra["minute"]:
            minute_path = extra["minute"][oid]
            minute = _read(minute_path, minute=True)
            _attach_factors(minute, daily, minute_path, path)
            _check_days_against_minutes(daily, path, minute, minute_path)
        if price_limits:
            _check_name(path, oid)
        instruments[oid] = InstrumentBars(oid, daily, minute, actions, listed.get(oid))
    return DataSource(instruments, description="the data folder {}".format(folder), folder=folder,
                      load_seconds=time.time() - started)


def write_folder(source, folder):
    """Writes a DataSource's bars in the layout above (e.g. the embedded data,
    as a starting point for one's own)."""
    for kind in ("daily", "minute", "actions"):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
    listed = [(oid, source.instrument(oid).listed_date) for oid in source.order_book_ids
              if source.instrument(oid).listed_date is not None]
    if listed:
        pd.DataFrame({"order_book_id": [oid for oid, _ in listed],
                      "listed_date": [day.strftime("%Y-%m-%d") for _, day in listed]}).to_csv(
            os.path.join(folder, "instruments.csv"), index=False)
    for oid in source.order_book_ids:
        inst = source.instrument(oid)
        _frame(inst.daily, "%Y-%m-%d").to_csv(os.path.join(folder, "daily", oid + ".csv"), index=False)
        if inst.minute is not None:
            _frame(inst.minute, "%Y-%m-%d %H:%M").to_csv(os.path.join(folder, "minute", oid + ".csv"), index=False)
        if inst.actions:
            pd.DataFrame({
                "ex_date": [a.ex_date.strftime("%Y-%m-%d") for a in inst.actions],
                "pay_date": [a.pay_date.strftime("%Y-%m-%d") for a in inst.actions],
                "cash_per_share": [a.cash_per_share for a in inst.actions],
                "shares_per_share": [a.shares_per_share for a in inst.actions],
            }).to_csv(os.path.join(folder, "actions", oid + ".csv"), index=False)


def _frame(cols, fmt):
    data = {"datetime": pd.DatetimeIndex(cols["datetime"]).strftime(fmt)}
    for f in FIELDS + DAILY_OPTIONAL:
        if f in cols:
            data[f] = cols[f].astype(int) if f == "is_st" else cols[f]
    return pd.DataFrame(data)


def _csv_files(directory):
    if not os.path.isdir(directory):
        return {}
    return {name[:-4]: os.path.join(directory, name) for name in sorted(os.listdir(directory))
            if name.endswith(".csv") and not name.startswith(".")}


def _table(path, required, expected):
    """The file as a frame of stripped strings, with its required columns."""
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
    missing = [c for c in required if c not in raw.columns]
    if missing:
        raise VTDataError("{}: missing column(s) {}; expected {}".format(path, ", ".join(missing), expected))
    return raw


def _read(path, minute):
    raw = _table(path, COLUMNS, ",".join(COLUMNS) + "[,adj_factor]")
    if len(raw) == 0:
        raise VTDataError("{}: no bars (only a header)".format(path))
    cols = {"datetime": _times(path, raw["datetime"], minute)}
    for name in FIELDS + (OPTIONAL if minute else DAILY_OPTIONAL):
        if name in raw.columns:
            cols[name] = _numbers(path, raw[name], name)
    if "is_st" in cols:
        off = np.flatnonzero((cols["is_st"] != 0) & (cols["is_st"] != 1))
        if len(off):
            raise VTDataError("{}, line {}, column is_st: {:g} is neither 0 nor 1".format(
                path, _line(off[0]), cols["is_st"][off[0]]))
    _check_bars(path, cols)
    if minute:
        _check_minute_times(path, cols["datetime"], raw["datetime"])
    return cols


def _line(i):
    return i + 2  # the header is line 1


def _times(path, text, minute, column="datetime"):
    values = text.str.strip()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas may say it parses element by element
        stamps = pd.to_datetime(values, errors="coerce")
    bad = np.flatnonzero(stamps.isna().values)
    if len(bad):
        i = bad[0]
        raise VTDataError("{}, line {}: cannot read {} {!r}".format(path, _line(i), column, values.iloc[i]))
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


def _check_minute_times(path, stamps, text):
    minutes = (stamps - stamps.astype("datetime64[D]")).astype("timedelta64[m]")
    whole = stamps == stamps.astype("datetime64[m]")
    bad = np.flatnonzero(~(np.isin(minutes, session_minutes()) & whole))
    if len(bad):
        i = bad[0]
        at = int(minutes[i].astype(int))
        if not whole[i]:
            why = "not a whole minute"
        elif at <= 9 * 60 + 30:
            why = "before the first minute of the day: minute bars are stamped with the end of their minute"
        elif 11 * 60 + 30 < at <= 13 * 60:
            why = "in the lunch break"
        else:
            why = "after the close"
        raise VTDataError("{}, line {}: {} is {} (bar times run 09:31-11:30 and 13:01-15:00)".format(
            path, _line(i), text.iloc[i].strip(), why))


def _read_actions(path, daily, daily_path):
    raw = _table(path, ("ex_date",), ",".join(ACTION_COLUMNS))
    n = len(raw)
    ex = _times(path, raw["ex_date"], minute=False, column="ex_date")
    if "pay_date" in raw.columns and (raw["pay_date"].str.strip() != "").any():
        given = raw["pay_date"].str.strip() != ""
        pay = ex.copy()
        pay[given.values] = _dates(path, raw["pay_date"], given.values)
    else:
        pay = ex.copy()
    cash = _numbers(path, raw["cash_per_share"], "cash_per_share") if "cash_per_share" in raw.columns \
        else np.zeros(n)
    shares = _numbers(path, raw["shares_per_share"], "shares_per_share") if "shares_per_share" in raw.columns \
        else np.ones(n)
    dates = daily["datetime"]
    pos = np.searchsorted(dates, ex)
    for i in range(n):
        day = pd.Timestamp(ex[i]).date()

        def fail(message):
            raise VTDataError("{}, line {}: {}".format(path, _line(i), message))
        if pay[i] < ex[i]:
            fail("pay_date {} is before ex_date {}".format(pd.Timestamp(pay[i]).date(), day))
        if cash[i] < 0:
            fail("cash_per_share {} is negative".format(cash[i]))
        if shares[i] < 1:
            fail("shares_per_share {} is below 1: a holding only grows at a split or bonus issue".format(shares[i]))
        if pos[i] >= len(dates) or dates[pos[i]] != ex[i]:
            fail("ex_date {} is not a date of {}".format(day, daily_path))
        if pos[i] == 0:
            fail("ex_date {} is the first date of {}: the close before it is unknown".format(day, daily_path))
        if not cash[i] < daily["close"][pos[i] - 1]:
            fail("cash_per_share {} is not below the close before the ex-date ({})".format(
                cash[i], daily["close"][pos[i] - 1]))
    return [CorporateAction(pd.Timestamp(ex[i]), pd.Timestamp(pay[i]), float(cash[i]), float(shares[i]))
            for i in range(n)]


def _read_instruments(path, daily_files):
    """{order_book_id: listing date} from instruments.csv, {} without the file."""
    if not os.path.isfile(path):
        return {}
    raw = _table(path, INSTRUMENT_COLUMNS, ",".join(INSTRUMENT_COLUMNS))
    ids = raw["order_book_id"].str.strip()
    given = (raw["listed_date"].str.strip() != "").values
    days = np.full(len(raw), np.datetime64("NaT"), dtype="datetime64[ns]")
    days[given] = _dates(path, raw["listed_date"], given)
    out = {}
    for i, oid in enumerate(ids):
        if oid not in daily_files:
            raise VTDataError("{}, line {}: {} has no daily bars (no daily/{}.csv)".format(path, _line(i), oid, oid))
        if oid in out:
            raise VTDataError("{}, line {}: {} is listed twice".format(path, _line(i), oid))
        out[oid] = pd.Timestamp(days[i]) if given[i] else None
    return {oid: day for oid, day in out.items() if day is not None}


def _check_name(path, oid):
    """A daily file names its exchange: a bare code is ambiguous (000001 is a
    Shenzhen stock and a Shanghai index), and loading it without limits would
    trade at prices the exchange never allowed."""
    if not limits.has_exchange(oid):
        code = oid.split(".")[0]
        example = code + (".XSHG" if code[:1] in ("5", "6", "9") else ".XSHE")
        raise VTDataError("{}: the file name does not say the exchange: name it daily/<code>.XSHG.csv (Shanghai) "
                          "or daily/<code>.XSHE.csv (Shenzhen), here daily/{}.csv, so that its price limits "
                          "apply; --no-price-limits loads it as it is, without limits".format(path, example))


def _check_limits(path, oid, daily, actions, listed_date):
    """No daily bar trades outside its limits (raw prices), but on the days a
    listing frees from them; an ex-date's limits are on its reference price."""
    dates = pd.DatetimeIndex(daily["datetime"])
    if listed_date is not None and len(dates) and dates[0] < listed_date:
        raise VTDataError("{}, line 2: a bar on {} is before the listing date {} in instruments.csv".format(
            path, dates[0].date(), listed_date.date()))
    ref, rate, down, up = limits.limit_prices(oid, dates, daily["close"], actions, daily.get("is_st"), listed_date)
    with np.errstate(invalid="ignore"):
        high = daily["high"] > up + PRICE_TOLERANCE
        low = daily["low"] < down - PRICE_TOLERANCE
    bad = np.flatnonzero(high | low)
    if not len(bad):
        return
    i = int(bad[0])
    if high[i]:
        what = "high {:g} is above the limit-up price {:.2f}".format(daily["high"][i], up[i])
    else:
        what = "low {:g} is below the limit-down price {:.2f}".format(daily["low"][i], down[i])
    ex = any(pd.Timestamp(a.ex_date) == dates[i] for a in actions)
    raise VTDataError("{}, line {}: {} of {} ({} limit {:g} % on the {} {:g}); no listing or corporate action "
                      "explains it (a listing in its first days: give its listed_date in instruments.csv; other "
                      "rules: --no-price-limits)".format(path, _line(i), what, dates[i].date(), limits.board(oid),
                                                         rate[i] * 100,
                                                         "ex-date reference price" if ex else "previous close",
                                                         ref[i]))


def _dates(path, text, mask):
    values = text.str.strip()
    stamps = pd.to_datetime(values.where(mask, "2000-01-01"), errors="coerce")
    bad = np.flatnonzero(stamps.isna().values & mask)
    if len(bad):
        i = bad[0]
        raise VTDataError("{}, line {}: cannot read date {!r}".format(path, _line(i), values.iloc[i]))
    return pd.DatetimeIndex(stamps).normalize().values[mask]


def _check_factors(path, daily, actions, actions_path):
    """Each factor step is explained by an action; without the adj_factor
    column the factor is built from the actions."""
    dates, close = daily["datetime"], daily["close"]
    expected = np.ones(len(dates))
    where = {}
    for k, a in enumerate(actions):
        i = int(np.searchsorted(dates, a.ex_date.to_datetime64()))
        prev = close[i - 1]
        expected[i] = prev * a.shares_per_share / (prev - a.cash_per_share)
        where[i] = k
    if "adj_factor" not in daily:
        daily["adj_factor"] = np.cumprod(expected)
        return
    factor = daily["adj_factor"]
    steps = factor[1:] / factor[:-1]
    down = np.flatnonzero(steps < 1.0 - 1e-12)
    if len(down):
        i = down[0] + 1
        raise VTDataError("{}, line {}, column adj_factor: {} is below {} on the line before; the cumulative "
                          "post-adjustment factor never decreases".format(path, _line(i), factor[i], factor[i - 1]))
    for i in np.flatnonzero(~np.isclose(steps, 1.0, rtol=0, atol=1e-9)) + 1:
        if i not in where:
            raise VTDataError("{}, line {}, column adj_factor: the factor steps from {} to {} on {} with no "
                              "dividend, bonus issue or split to explain it in {}".format(
                                  path, _line(i), factor[i - 1], factor[i], pd.Timestamp(dates[i]).date(),
                                  actions_path or "actions/{} (no such file)".format(os.path.basename(path))))
    for i, k in sorted(where.items()):
        step = factor[i] / factor[i - 1]
        if not np.isclose(step, expected[i], rtol=FACTOR_STEP_TOLERANCE, atol=0):
            a = actions[k]
            raise VTDataError("{}, line {}: cash {} and {} shares per share after a close of {} make the factor "
                              "step {:.6g} on {}, but adj_factor in {} steps by {:.6g}".format(
                                  actions_path, _line(k), a.cash_per_share, a.shares_per_share, close[i - 1],
                                  expected[i], a.ex_date.date(), path, step))


def _attach_factors(minute, daily, path, daily_path):
    days = minute["datetime"].astype("datetime64[D]").astype("datetime64[ns]")
    pos = np.searchsorted(daily["datetime"], days)
    dates = daily["datetime"]
    known = dates[np.minimum(pos, len(dates) - 1)] == days
    if not known.all():
        i = int(np.flatnonzero(~known)[0])
        raise VTDataError("{}, line {}: minute bars on {} but the daily file has no bar that day".format(
            path, _line(i), pd.Timestamp(days[i]).date()))
    day_factor = daily["adj_factor"][pos]
    if "adj_factor" in minute:
        off = np.flatnonzero(~np.isclose(minute["adj_factor"], day_factor, rtol=1e-9, atol=0))
        if len(off):
            i = off[0]
            raise VTDataError("{}, line {}, column adj_factor: {} differs from the day's factor {} in {}".format(
                path, _line(i), minute["adj_factor"][i], day_factor[i], daily_path))
    minute["adj_factor"] = day_factor


def _check_days_against_minutes(daily, daily_path, minute, minute_path):
    """On a day with minute bars the daily bar is their aggregate."""
    days = minute["datetime"].astype("datetime64[D]")
    starts = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
    agg = _aggregate(minute, starts, len(days))
    rows = np.searchsorted(daily["datetime"], days[starts].astype("datetime64[ns]"))
    for field in FIELDS:
        got, want = daily[field][rows], agg[field]
        if field in ("volume", "total_turnover"):
            ok = np.isclose(got, want, rtol=AMOUNT_TOLERANCE, atol=1e-6)
        else:
            ok = np.isclose(got, want, rtol=0, atol=PRICE_TOLERANCE)
        if not ok.all():
            j = int(np.flatnonzero(~ok)[0])
            what = {"open": "the first minute opens at", "close": "the last minute closes at",
                    "high": "the highest minute high is", "low": "the lowest minute low is",
                    "volume": "the minutes sum to", "total_turnover": "the minutes sum to"}[field]
            raise VTDataError("{}, line {}: the bar of {} disagrees with its minute bars in {}: {} {:g}, {} {:g}"
                              .format(daily_path, _line(rows[j]), pd.Timestamp(days[starts[j]]).date(), minute_path,
                                      field, got[j], what, want[j]))
