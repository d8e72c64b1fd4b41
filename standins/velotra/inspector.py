"""The indicator inspector: an expression's values at every bar of a range,
without writing a strategy.

    python -m velotra --show 'KDJ(line="K")' 000001.XSHE --freq 15m --start 2024-06-12 --end 2024-06-14

The expressions are registered and read the way a strategy does it, by a
strategy that the inspector runs on the host (runner.run): the mods are
loaded as for any run, each expression is evaluated in the namespace a
strategy gets and registered in its ``init`` with ``reg_indicator`` (so it
meets the same refusals and hints), and ``handle_bar`` reads it with
``get_indicator`` at every bar: each trading day for a daily expression
(the value as of the trading day before), each minute bar for a minute one.
A value is therefore exactly what a strategy reading the same expression
at the same bars gets.

A NaN comes with its reason: "warm-up" (not yet enough bars), "no bar on
<day>" (a daily value as of a day without the instrument's bar: suspended,
not yet listed, delisted), "no minute bar yet" (a minute read before the
instrument's first minute bar, which a strategy could not read at all) or
"undefined" (the expression's own, e.g. a division by zero).
"""
import collections
import hashlib
import math
import os
import re

import numpy as np
import pandas as pd

from .utils.exception import VTConfigError

DAILY_DAYS = 250     # the default range of a daily expression: about a year up to the data's end
MINUTE_DAYS = 5      # of a minute one: a week of minute bars
STEM_LENGTH = 80     # the longest readable part of a file name

WARM_UP = "warm-up"
NO_MINUTE_BAR = "no minute bar yet"
UNDEFINED = "undefined"

# the strategy that registers and reads the expressions; the inspector fills
# in only literals (repr of str, list and dict), never text of its own as code
_STRATEGY = '''
_NAMESPACE = dict(globals())  # first: the names a strategy file starts with, and only those

_REQUESTS = {requests!r}
_FREQ = {freq!r}
_FIRST_MINUTE = {first_minute!r}


def init(context):
    context.inspected = []
    for name, text in _REQUESTS:
        reg_indicator(name, eval(compile(text, "<--show>", "eval"), dict(_NAMESPACE)), freq=_FREQ)


def handle_bar(context, bar_dict):
    now = context.now
    stamp = now.strftime("%Y-%m-%d %H:%M")
    row = [now]
    for oid, name in _CELLS:
        first = _FIRST_MINUTE.get(oid, "")
        if first is None or stamp < first:
            row.append(float("nan"))  # no minute bar of it up to now: nothing a strategy could read
        else:
            row.append(get_indicator(oid, name))
    context.inspected.append(row)


_CELLS = [(oid, name) for oid in {order_book_ids!r} for name, _ in _REQUESTS]
'''

Column = collections.namedtuple("Column", "label expression order_book_id")


class Inspection(object):
    """What the inspector found: ``table`` (a DataFrame of the values, one row
    per bar, indexed by the bar's time), ``reasons`` (the same shape: why a
    value is NaN, "" where it is not), ``prices`` (each instrument's
    post-adjusted close at the rows' bars, NaN without one), ``columns``
    (label, expression, order_book_id per column) and ``freq``."""

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    @property
    def minute(self):
        return self.freq != "1d"


def inspect(expressions, order_book_ids, freq="1d", start=None, end=None, data=None):
    """Reads each of ``expressions`` (strategy code, as given to
    reg_indicator) for each of ``order_book_ids`` at every bar from ``start``
    to ``end`` (dates; defaults: the last 250 trading days of the data for
    "1d", the last 5 days of minute bars for a minute ``freq``). ``data``: a
    DataSource (default: the embedded data). Returns an Inspection.

    Raises VTConfigError for a range or instrument the data do not have;
    what the strategy API refuses (a bad expression, a refused frequency)
    is raised as the run raises it."""
    from .config import parse_date
    from .runner import load_data, run

    expressions = _unique(expressions, "expression")
    order_book_ids = _unique(order_book_ids, "instrument")
    if not isinstance(freq, str):
        raise VTConfigError("--freq must be a str such as 1d or 15m, got {!r}".format(freq))
    data = data if data is not None else load_data()
    for oid in order_book_ids:
        if oid not in data:
            raise VTConfigError("{} is not an instrument of {}; it has {}".format(
                oid, data.description, ", ".join(data.order_book_ids)))
    minute = freq != "1d"
    calendar = data.minute_calendar if minute else data.calendar
    if minute and not len(calendar):
        raise VTConfigError("--freq {}: there are no minute bars in {}".format(freq, data.description))
    first_day, last_day = _range(calendar, data.calendar, parse_date(start, "--start"), parse_date(end, "--end"),
                                 minute)

    first_minute = {}
    if minute:
        for oid in order_book_ids:
            bars = data.instrument(oid).minute
            first_minute[oid] = (pd.Timestamp(bars["datetime"][0]).strftime("%Y-%m-%d %H:%M")
                                 if bars is not None else None)
    source = _STRATEGY.format(requests=[(text, text) for text in expressions], freq=freq,
                              first_minute=first_minute, order_book_ids=order_book_ids)
    config = {"base": {"start_date": first_day.strftime("%Y-%m-%d"), "end_date": last_day.strftime("%Y-%m-%d"),
                       "frequency": "1m" if minute else "1d"},
              "extra": {"benchmark": None}}
    result = run(source=source, config=config, data=data)

    columns = [Column(_label(text, oid, len(expressions), len(order_book_ids)), text, oid)
               for oid in order_book_ids for text in expressions]
    rows = result.context.inspected
    index = pd.DatetimeIndex([r[0] for r in rows], name="datetime")
    table = pd.DataFrame([r[1:] for r in rows], index=index, columns=[c.label for c in columns], dtype=float)
    prices = pd.DataFrame({oid: _closes(data, oid, index, minute) for oid in order_book_ids}, index=index)
    reasons = pd.DataFrame({c.label: _reasons(data, c.order_book_id, table[c.label], minute, first_minute)
                            for c in columns}, index=index, columns=table.columns)
    return Inspection(table=table, reasons=reasons, prices=prices, columns=columns, freq=freq,
                      data=data, order_book_ids=order_book_ids, expressions=expressions)


def _unique(values, what):
    if isinstance(values, str):
        values = [values]
    values = list(dict.fromkeys(values))
    if not values:
        raise VTConfigError("the inspector needs at least one {}".format(what))
    for v in values:
        if not isinstance(v, str) or not v.strip():
            raise VTConfigError("{} {!r}: expected a non-empty str".format(what, v))
    return values


def _range(calendar, daily, start, end, minute):
    """First and last day of the inspected range, within ``calendar``."""
    kind = "minute bars" if minute else "daily bars"
    for option, day in (("--start", start), ("--end", end)):
        if day is not None and not calendar[0] <= day <= calendar[-1]:
            raise VTConfigError("{} {} is outside the data: the {} cover {} to {}".format(
                option, day.date(), kind, calendar[0].date(), calendar[-1].date()))
    days = calendar[calendar <= end] if end is not None else calendar
    if start is None:
        back = MINUTE_DAYS if minute else DAILY_DAYS
        start = days[max(0, len(days) - back)] if len(days) else calendar[0]
    days = days[days >= start]
    if not len(days):
        raise VTConfigError("no trading day with {} between {} and {}".format(
            kind, start.date(), (end if end is not None else calendar[-1]).date()))
    if days[0] <= daily[0]:  # a read is as of the day before: the data's first day has none before it
        if len(days) < 2:
            raise VTConfigError("the range must start after the data's first trading date {}".format(
                daily[0].date()))
        days = days[1:]
    return days[0], days[-1]


def _label(text, oid, n_expressions, n_instruments):
    if n_instruments == 1:
        return text
    if n_expressions == 1:
        return oid
    return "{} {}".format(oid, text)


def _closes(data, oid, index, minute):
    """Post-adjusted closes of ``oid`` at the rows' bars (NaN without a bar)."""
    bars = data.instrument(oid)
    if minute and bars.minute is None:
        return np.full(len(index), np.nan)
    times, series = bars.series("1m" if minute else "1d", "post")
    return pd.Series(series["close"], index=pd.DatetimeIndex(times)).reindex(index).values


def _reasons(data, oid, values, minute, first_minute):
    """Why each NaN of ``values`` is NaN ("" where a value is not)."""
    out = np.full(len(values), "", dtype=object)
    nan = np.isnan(values.values)
    if not nan.any():
        return out
    times = values.index
    bars = data.instrument(oid)
    unread = np.zeros(len(values), dtype=bool)
    if minute:
        first = first_minute.get(oid)
        unread = (times < pd.Timestamp(first)) if first is not None else np.ones(len(values), dtype=bool)
        out[unread & nan] = NO_MINUTE_BAR
    else:
        # a daily read on a day is as of the trading day before: without a bar then, it is NaN
        calendar = data.calendar
        before = calendar[np.maximum(calendar.searchsorted(times.normalize()) - 1, 0)]
        missing = ~pd.DatetimeIndex(before).isin(bars.dates)
        for i in np.flatnonzero(missing & nan):
            out[i] = "no bar on {}".format(before[i].date())
        unread = missing
    valid = np.flatnonzero(~nan)
    first_valid = valid[0] if len(valid) else len(values)
    for i in np.flatnonzero(nan & ~unread):
        out[i] = WARM_UP if i < first_valid else UNDEFINED
    return out


# -- output ---------------------------------------------------------------------------

def text(inspection):
    """The table as text: a line on what it shows, then one row per bar,
    its time and the values, a NaN's reason after the row."""
    ins = inspection
    fmt = "%Y-%m-%d %H:%M" if ins.minute else "%Y-%m-%d"
    labels = list(ins.table.columns)
    widths = [max(len(label), 12) for label in labels]
    index = ins.table.index
    head = "{} of {}, {}, {} .. {} ({} rows{})".format(
        ", ".join(ins.expressions), ", ".join(ins.order_book_ids), ins.freq,
        index[0].strftime(fmt) if len(index) else "-", index[-1].strftime(fmt) if len(index) else "-", len(index),
        "; a daily value read on a day is as of the trading day before" if not ins.minute else "")
    lines = [head, "{:<16}  ".format("time") + "  ".join(label.rjust(w) for label, w in zip(labels, widths))]
    values = ins.table.values
    reasons = ins.reasons.values
    several = len(labels) > 1
    for i, t in enumerate(index):
        cells = "  ".join(_cell(v).rjust(w) for v, w in zip(values[i], widths))
        why = ["{}: {}".format(label, r) if several else r for label, r in zip(labels, reasons[i]) if r]
        lines.append("{:<16}  {}{}".format(t.strftime(fmt), cells, "  ({})".format("; ".join(why)) if why else ""))
    return "\n".join(lines)


def _cell(value):
    return "nan" if math.isnan(value) else "{:.4f}".format(value)


def file_stem(inspection):
    """A file name (no extension) for the inspection's outputs, made of its
    expressions, instruments and frequency: only letters, digits and
    ``._-`` (nothing else of an expression reaches the path: no separator,
    no ``..``, no leading dot), and a hash of the exact request when that
    changed or shortened it, so two requests do not share a file."""
    request = "{}|{}|{}".format("\n".join(inspection.expressions), " ".join(inspection.order_book_ids),
                                inspection.freq)
    readable = "_".join(inspection.expressions + inspection.order_book_ids + [inspection.freq])
    stem = re.sub(r"_{2,}", "_", re.sub(r"[^A-Za-z0-9._-]+", "_", readable))
    stem = re.sub(r"\.{2,}", ".", stem).strip("._-")[:STEM_LENGTH].rstrip("._-")
    if stem != readable:
        stem = "{}-{}".format(stem or "show", hashlib.sha1(request.encode("utf-8")).hexdigest()[:8])
    return "show-" + stem


def write_csv(inspection, folder):
    """Writes the table into ``folder`` as <file_stem>.csv: the column
    ``datetime``, the values, then per column its NaN reasons (``<label>
    why NaN``). Returns the path."""
    os.makedirs(folder, exist_ok=True)
    frame = inspection.table.copy()
    for label in inspection.table.columns:
        frame["{} why NaN".format(label)] = inspection.reasons[label]
    fmt = "%Y-%m-%d %H:%M" if inspection.minute else "%Y-%m-%d"
    frame.index = frame.index.strftime(fmt)
    frame.index.name = "datetime"
    path = os.path.join(folder, file_stem(inspection) + ".csv")
    frame.to_csv(path)
    return path


NO_BAR_COLOR = "#eb5757"
REASON_COLORS = {WARM_UP: "#f2c94c", "no bar": NO_BAR_COLOR, NO_MINUTE_BAR: NO_BAR_COLOR, UNDEFINED: "#9b9b9b"}


def chart(inspection, path):
    """Writes a PNG: per instrument its post-adjusted close and, under it,
    the expressions' values, by session (no gap for nights, weekends and
    holidays), NaN rows shaded by their reason. Returns the path."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    from .report import day_ticks, session_ticks

    ins = inspection
    n = len(ins.order_book_ids)
    per = 1 + len(ins.expressions)  # the price, then a panel per expression
    fig, axes = plt.subplots(per * n, 1, sharex=True, figsize=(11, 1.0 + (2.2 + 1.5 * (per - 1)) * n),
                             gridspec_kw={"height_ratios": ([2.0] + [1.3] * (per - 1)) * n}, squeeze=False)
    axes = axes[:, 0]
    index = ins.table.index
    x = np.arange(len(index))
    colors = ["#1f77b4", "#ff7f0e", "#9467bd", "#17becf", "#2ca02c", "#8c564b"]
    for k, oid in enumerate(ins.order_book_ids):
        price_ax = axes[per * k]
        price_ax.plot(x, ins.prices[oid].values, color="#444444", lw=1.0, label="{} close (post-adjusted)".format(oid))
        price_ax.legend(loc="upper left", fontsize=8, frameon=False)
        price_ax.grid(alpha=0.25)
        columns = [c for c in ins.columns if c.order_book_id == oid]
        for j, column in enumerate(columns):
            value_ax = axes[per * k + 1 + j]
            value_ax.plot(x, ins.table[column.label].values, lw=1.1, color=colors[j % len(colors)],
                          label=column.expression)
            shown = collections.OrderedDict()
            for reason, (lo, hi) in _spans(ins.reasons[column.label].values):
                key = "no bar" if reason.startswith("no bar on") else reason
                color = REASON_COLORS.get(key, NO_BAR_COLOR)
                for ax in (price_ax, value_ax):
                    ax.axvspan(lo - 0.5, hi + 0.5, color=color, alpha=0.3, lw=0)
                shown[key] = (color, shown.get(key, (color, 0))[1] + hi - lo + 1)
            handles, _ = value_ax.get_legend_handles_labels()
            handles += [Patch(color=color, alpha=0.5, label="NaN: {} ({} rows)".format(key, count))
                        for key, (color, count) in shown.items()]
            value_ax.legend(handles=handles, loc="upper left", fontsize=8, frameon=False, ncol=4)
            value_ax.grid(alpha=0.25)
    bottom = axes[-1]
    if ins.minute:
        day_ticks(bottom, axes, index)
    else:
        session_ticks(bottom, index)
    fmt = "%Y-%m-%d %H:%M" if ins.minute else "%Y-%m-%d"
    axes[0].set_title("{} ({} .. {}){}".format(
        ins.freq, index[0].strftime(fmt), index[-1].strftime(fmt),
        "" if ins.minute else "; a daily value read on a day is as of the trading day before"),
        fontsize=10, loc="left")
    fig.subplots_adjust(left=0.07, right=0.98, top=0.95, bottom=0.06, hspace=0.25)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def _spans(reasons):
    """(reason, (first, last)) of each run of equal non-empty reasons."""
    runs = []
    start = None
    for i, r in enumerate(list(reasons) + [""]):
        if start is not None and r != reasons[start]:
            runs.append((reasons[start], (start, i - 1)))
            start = None
        if r and start is None:
            start = i
    return runs


# -- the command line -----------------------------------------------------------------

EXIT_FAILED = 1    # the expression failed as a strategy's would (refused, raised)
EXIT_NOTHING = 2   # bad options or data: nothing was read


def main(args):
    """``python -m velotra --show EXPR [--show EXPR ...] ORDER_BOOK_ID ...``
    (the parsed options of velotra.cli): prints the table, writes the CSV
    file and the chart into ``args.out``. Returns the exit status."""
    import sys
    import time

    from .report import error_text
    from .runner import load_data
    from .utils.exception import VTDataError, VTException

    order_book_ids = list(args.strategies)
    try:
        if not order_book_ids:
            raise VTConfigError("--show needs an instrument: --show EXPR ORDER_BOOK_ID")
        files = [oid for oid in order_book_ids if oid.endswith(".py")]
        if files:
            raise VTConfigError("--show reads instruments, not strategy files ({})".format(", ".join(files)))
        data = load_data(args.data, args.price_limits) if args.data else None
        started = time.time()
        ins = inspect(args.show, order_book_ids, freq=args.freq or "1d", start=args.start, end=args.end,
                      data=data)
    except (VTConfigError, VTDataError) as exc:
        sys.stderr.write("error: {}\n".format(exc))
        return EXIT_NOTHING
    except Exception as exc:  # the expression's own error, as a strategy's init would raise it
        # (the host's own messages are written for strategy authors as they are; others name their type)
        sys.stderr.write("error: --show: {}\n".format(
            error_text(exc, with_type=not isinstance(exc, VTException))))
        return EXIT_FAILED
    read = time.time() - started
    lines = [text(ins), "  table: {}".format(write_csv(ins, args.out))]
    if args.chart != "none":
        lines.append("  chart: {}".format(chart(ins, os.path.join(args.out, file_stem(ins) + ".png"))))
    lines.append("  read in {:.2f} s{}".format(read, ", data loaded in {:.1f} s".format(ins.data.load_seconds)
                                                if ins.data.load_seconds is not None else ""))
    print("\n".join(lines), flush=True)
    return 0
