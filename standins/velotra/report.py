"""A finished run as text (summary) and as a picture (chart)."""
import collections

import numpy as np
import pandas as pd

from .const import RUN_TYPE

RUN_TYPE_NAMES = {RUN_TYPE.BACKTEST: "backtest", RUN_TYPE.PAPER_TRADING: "paper trading",
                  RUN_TYPE.LIVE_TRADING: "live trading"}


def max_drawdown(values):
    peak = values.cummax()
    return float((values / peak - 1.0).min()) if len(values) else 0.0


def summary(result, readings=3, last_trades=3):
    """A few lines on the run: value, trades, the last indicator readings."""
    values = result.portfolio_values
    time_fmt = "%Y-%m-%d" if result.frequency == "1d" else "%Y-%m-%d %H:%M"
    buys = sum(1 for t in result.trades if t.side == "BUY")
    lines = [
        "{} ({}, {} bars, {} .. {}, {} trading days, {:.1f} s)".format(
            result.name, RUN_TYPE_NAMES.get(result.run_type, result.run_type), result.frequency,
            result.start_date.date(), result.end_date.date(), len(values), result.elapsed),
        "  final value {:,.2f} from {:,.2f} ({:+.2%}), max drawdown {:.2%}".format(
            result.final_value, result.starting_cash, result.total_return, max_drawdown(values)),
        "  trades {} ({} buys, {} sells), rejected orders {}{}".format(
            len(result.trades), buys, len(result.trades) - buys, len(result.rejected_orders),
            "; holding " + ", ".join("{} {}".format(oid, _shares(q)) for oid, q in sorted(result.positions.items()))
            if result.positions else "; no open position"),
    ]
    lines.extend(_account_lines(result, time_fmt))
    if result.trades:
        lines.append("  last trades:")
        for t in result.trades[-last_trades:]:
            lines.append("    {}  {:<4} {} {:>9} @ {:.2f}".format(
                t.datetime.strftime(time_fmt), t.side, t.order_book_id, _shares(t.quantity), t.price))
    if result.plots:
        names = list(result.plots)
        frame = pd.DataFrame({n: result.plots[n].series for n in names})
        tail = frame.dropna(how="all").tail(readings)
        lines.append("  indicator readings{}:".format(
            " ({})".format(chart_instrument(result)) if chart_instrument(result) else ""))
        widths = [max(len(n), 10) for n in names]
        lines.append("    {:<16}  ".format("read at") + "  ".join(n.rjust(w) for n, w in zip(names, widths)))
        for t, row in tail.iterrows():
            lines.append("    {:<16}  ".format(t.strftime(time_fmt)) + "  ".join(
                _number(row[n]).rjust(w) for n, w in zip(names, widths)))
    return "\n".join(lines)


def _account_lines(result, time_fmt, last_refusals=3):
    """Corporate actions on the holdings, and why orders were refused."""
    ledger = getattr(result, "ledger", [])
    lines = []
    paid = [e for e in ledger if e.kind == "PAID"]
    shares = [e for e in ledger if e.kind == "SHARES"]
    if paid or shares:
        parts = []
        if paid:
            parts.append("cash dividends {:,.2f} credited ({} payment{})".format(
                sum(e.amount for e in paid), len(paid), "" if len(paid) == 1 else "s"))
        for e in shares:
            parts.append("{} {}".format(e.order_book_id, e.note))
        lines.append("  corporate actions: " + "; ".join(parts))
    refused = [e for e in ledger if e.kind == "REFUSED"]
    if refused:
        lines.append("  refused orders (last {} of {}):".format(min(last_refusals, len(refused)), len(refused)))
        for e in refused[-last_refusals:]:
            lines.append("    {}  {} {:>9}: {}".format(e.datetime.strftime(time_fmt), e.order_book_id,
                                                        _shares(e.quantity), e.note))
    return lines


def _shares(quantity):
    return "{:,.0f}".format(quantity)  # whole shares: lots, bonus shares and splits rounded down


def _number(value):
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "nan"
    return "{:,.4f}".format(value) if abs(value) < 10 else "{:,.2f}".format(value)


def chart_instrument(result):
    """The instrument a chart shows: the configured one, else the most traded."""
    if result.chart_instrument:
        return result.chart_instrument
    counts = collections.Counter(t.order_book_id for t in result.trades)
    if counts:
        return counts.most_common(1)[0][0]
    return result.data.order_book_ids[0]


def chart(result, path, adjust_type=None):
    """Writes a PNG: the price of the chart instrument with the strategy's
    "price" plots and its trades, one panel per other plot panel, and the
    portfolio value."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    oid = chart_instrument(result)
    extra = result.config.extra.to_dict()
    adjust = adjust_type or extra.get("chart_adjust_type", "post")
    minute = result.frequency == "1m"
    prices = _price_series(result, oid, adjust)
    times = prices.index
    x = np.arange(len(times)) if minute else times

    def place(stamps):
        """x positions of times (minute charts skip nights and lunch breaks)."""
        if not minute:
            return stamps
        return np.clip(times.searchsorted(stamps, side="right") - 1, 0, len(times) - 1)

    panels = [p.panel for p in result.plots.values() if p.panel != "price"]
    panels = list(dict.fromkeys(panels))
    heights = [3.0] + [1.3] * len(panels) + [1.3]
    fig, axes = plt.subplots(len(heights), 1, sharex=True, figsize=(13, 2.3 + 1.8 * sum(heights) / 1.3 * 0.55),
                             gridspec_kw={"height_ratios": heights})
    ax = axes[0]
    label = "close ({})".format("post-adjusted" if adjust == "post" else "raw")
    ax.plot(x, prices.values, color="#444444", lw=0.9 if minute else 1.1, label=label)
    colors = iter(["#1f77b4", "#ff7f0e", "#9467bd", "#17becf", "#bcbd22", "#8c564b"])
    for p in result.plots.values():
        if p.panel == "price":
            ax.plot(place(p.series.index), p.series.values, lw=1.2, label=p.name, color=next(colors))
    _trade_markers(ax, result, oid, adjust, place)
    ax.set_title("{}: {} on {} ({} bars, {} .. {})".format(
        result.name, RUN_TYPE_NAMES.get(result.run_type, result.run_type), oid, result.frequency,
        result.start_date.date(), result.end_date.date()), fontsize=11, loc="left")
    # the legend sits above the panel, beside the title, where it hides no price
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncol=6, frameon=False,
              borderaxespad=0.2)
    ax.grid(alpha=0.25)

    for ax, panel in zip(axes[1:-1], panels):
        for p in result.plots.values():
            if p.panel == panel:
                xs = place(p.series.index)
                if "hist" in p.name.lower():
                    vals = p.series.values
                    # one line per bar: a single collection, quick to draw even for minute runs
                    ax.vlines(xs, 0, vals, colors=np.where(vals >= 0, "#2ca02c", "#d62728"),
                              lw=1.0 if minute else 2.0, label=p.name)
                else:
                    ax.plot(xs, p.series.values, lw=1.0, label=p.name, color=next(colors, "#1f77b4"))
        if panel.upper().startswith("RSI"):
            for level in (20, 30, 70, 80):
                ax.axhline(level, color="#999999", lw=0.6, ls=":")
            ax.set_ylim(0, 100)
        ax.axhline(0, color="#999999", lw=0.6) if panel.upper().startswith("MACD") else None
        ax.set_ylabel(panel, fontsize=9)
        ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncol=4, frameon=False,
                  borderaxespad=0.1)
        ax.grid(alpha=0.25)

    ax = axes[-1]
    values = result.portfolio_values
    if minute:  # the value at each day's close, from the starting cash at the first bar
        xs = np.r_[0, place(values.index + pd.Timedelta(hours=15))]
        ys = np.r_[result.starting_cash, values.values]
    else:
        xs, ys = values.index, values.values
    ax.plot(xs, ys, color="#2ca02c", lw=1.3, marker="." if minute else None, ms=4, label="portfolio value")
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: "{:,.0f}".format(v)))
    ax.set_ylabel("portfolio", fontsize=9)
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False, borderaxespad=0.1)
    ax.grid(alpha=0.25)
    if minute:
        starts = np.flatnonzero(np.r_[True, times.normalize()[1:] != times.normalize()[:-1]])
        step = max(1, len(starts) // 12)
        ax.set_xticks(starts[::step])
        ax.set_xticklabels([times[i].strftime("%m-%d") for i in starts[::step]], fontsize=8)
        for axis in axes:
            for s in starts[1:]:
                axis.axvline(s, color="#dddddd", lw=0.5, zorder=0)
    fig.subplots_adjust(left=0.06, right=0.985, top=0.93, bottom=0.05, hspace=0.28)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def _price_series(result, oid, adjust):
    proxy = result.env.data_proxy
    end = result.end_date + pd.Timedelta(hours=15)
    if result.frequency == "1d":
        bars = proxy.history_bars(oid, len(result.portfolio_values), "1d", None, end, adjust_type=adjust)
    else:
        bars = proxy.history_bars(oid, 240 * len(result.portfolio_values) + 240, "1m", None, end,
                                  adjust_type=adjust)
    stamps = pd.to_datetime(bars["datetime"].astype(str), format="%Y%m%d%H%M%S")
    if result.frequency == "1d":
        stamps = stamps.normalize()
    s = pd.Series(bars["close"], index=pd.DatetimeIndex(stamps))
    return s[s.index >= result.start_date]


def _trade_markers(ax, result, oid, adjust, place):
    proxy = result.env.data_proxy
    for side, marker, color in (("BUY", "^", "#2ca02c"), ("SELL", "v", "#d62728")):
        trades = [t for t in result.trades if t.order_book_id == oid and t.side == side]
        if not trades:
            continue
        stamps = pd.DatetimeIndex([t.datetime for t in trades])
        prices = np.array([t.price * (proxy.adjustment_factor(oid, t.datetime) if adjust == "post" else 1.0)
                           for t in trades])
        xs = place(stamps) if result.frequency == "1m" else stamps.normalize()
        ax.scatter(xs, prices, marker=marker, s=60, color=color, edgecolors="black", linewidths=0.5,
                   zorder=5, label="{} ({})".format(side.lower(), len(trades)))
