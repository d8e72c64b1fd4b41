"""A finished run as text (summary), as tables (CSV files) and as pictures (charts)."""
import collections
import math
import os

import numpy as np
import pandas as pd

from .const import RUN_TYPE
from .data.source import is_index

RUN_TYPE_NAMES = {RUN_TYPE.BACKTEST: "backtest", RUN_TYPE.PAPER_TRADING: "paper trading",
                  RUN_TYPE.LIVE_TRADING: "live trading"}
TRADING_DAYS_PER_YEAR = 252
# annualised figures of a shorter run come with a warning: a few weeks' luck, compounded over a year
SHORT_RUN_DAYS = 63
# trade fields that are money paid for trading, besides the price
COST_FIELDS = ("commission", "tax", "transfer_fee", "fee", "dividend_tax")

Metrics = collections.namedtuple("Metrics", [
    "total_return", "annual_return", "volatility", "sharpe",
    "max_drawdown", "drawdown_peak", "drawdown_trough", "drawdown_recovery",
    "win_rate", "winning_sells", "sells", "traded_value", "turnover", "costs"])


def max_drawdown(values):
    peak = values.cummax()
    return float((values / peak - 1.0).min()) if len(values) else 0.0


def trade_cost(trade):
    """Commission and any other fee or tax a trade paid."""
    return sum(float(getattr(trade, f, 0.0) or 0.0) for f in COST_FIELDS if f in trade._fields)


def metrics(values, starting_cash, trades, share_steps=None, periods_per_year=TRADING_DAYS_PER_YEAR):
    """Figures of a run from its daily values (after each day's close) and its trades.

    Daily returns run from the starting cash to the first day's value and then
    from day to day. Annualised return compounds the total return over
    ``periods_per_year`` days; volatility is the sample standard deviation of
    the daily returns scaled by the square root of ``periods_per_year``; the
    Sharpe ratio is the mean daily return over that deviation, scaled the same
    way, with a risk-free rate of zero. The maximum drawdown is the largest
    fall of the value from a previous peak (the starting cash counts as a peak
    on the first day), with the days of the peak, the trough and the recovery
    (None while the value stays below the peak). A sell wins when it gets more
    than the average cost of the shares sold, fees on both sides included;
    ``share_steps`` ({(order_book_id, day): ratio}, see ``share_steps``)
    spreads that cost over the shares a split or bonus issue adds. Turnover
    is the traded value over the average daily value.
    """
    values = pd.Series(values, dtype=float)
    n = len(values)
    series = np.r_[float(starting_cash), values.values]
    returns = pd.Series(series[1:] / series[:-1] - 1.0)
    total = series[-1] / series[0] - 1.0 if n else 0.0
    annual = (1.0 + total) ** (periods_per_year / n) - 1.0 if n and total > -1 else float("nan")
    std = returns.std(ddof=1) if n > 1 else float("nan")
    volatility = std * math.sqrt(periods_per_year)
    sharpe = returns.mean() / std * math.sqrt(periods_per_year) if std > 0 else float("nan")

    peaks = np.maximum.accumulate(series)
    drawdowns = series / peaks - 1.0
    trough = int(np.argmin(drawdowns))
    peak = int(np.argmax(series[:trough + 1]))
    dates = [values.index[0] if n else None] + list(values.index)  # the starting cash sits on day one
    recovery = None
    if drawdowns[trough] < 0:
        later = np.flatnonzero(series[trough:] >= series[peak])
        recovery = dates[trough + later[0]] if len(later) else None

    wins, sells = _wins(trades, share_steps or {})
    traded = float(sum(abs(t.quantity) * t.price for t in trades))
    average = float(values.mean()) if n else float(starting_cash)
    return Metrics(
        total_return=total, annual_return=annual, volatility=volatility, sharpe=sharpe,
        max_drawdown=float(drawdowns[trough]), drawdown_peak=dates[peak], drawdown_trough=dates[trough],
        drawdown_recovery=recovery, win_rate=wins / sells if sells else float("nan"), winning_sells=wins,
        sells=sells, traded_value=traded, turnover=traded / average if average else float("nan"),
        costs=float(sum(trade_cost(t) for t in trades)))


def _wins(trades, share_steps):
    held = {}  # order_book_id -> [shares, cost]
    steps = sorted(share_steps.items(), key=lambda item: item[0][1])
    wins = sells = 0
    for t in trades:
        while steps and steps[0][0][1] <= t.datetime:
            (oid, _), ratio = steps.pop(0)
            if oid in held:
                held[oid][0] *= ratio
        book = held.setdefault(t.order_book_id, [0.0, 0.0])
        quantity = abs(t.quantity)
        if t.side == "BUY":
            book[0] += quantity
            book[1] += quantity * t.price + trade_cost(t)
            continue
        sells += 1
        cost = book[1] * min(quantity / book[0], 1.0) if book[0] > 0 else 0.0
        book[0] = max(book[0] - quantity, 0.0)
        book[1] -= cost
        if quantity * t.price - trade_cost(t) > cost:
            wins += 1
    return wins, sells


def share_steps(days, daily_holdings, trades):
    """{(order_book_id, day): ratio} of the holdings' changes that no trade
    explains (splits, bonus shares), from the positions after each close."""
    traded = collections.defaultdict(float)
    for t in trades:
        traded[(t.order_book_id, t.datetime.normalize())] += t.quantity if t.side == "BUY" else -t.quantity
    steps = {}
    before = {}
    for day, (_, held) in zip(days, daily_holdings):
        for oid, quantity in before.items():
            now = held.get(oid, (0.0, 0.0))[0]
            expected = quantity + traded.get((oid, day), 0.0)
            if quantity > 0 and abs(now - expected) > 1e-6:
                steps[(oid, day)] = (now - traded.get((oid, day), 0.0)) / quantity
        before = {oid: q for oid, (q, _) in held.items()}
    return steps


def benchmark_instrument(result):
    """The instrument of the benchmark line: the configured one, else an index
    in the data; None: no benchmark, or the universe equal-weighted (see
    ``benchmark_values``)."""
    extra = result.config.extra.to_dict()
    if "benchmark" in extra:
        return extra["benchmark"] or None
    indexes = [oid for oid in result.data.order_book_ids if is_index(oid)]
    return indexes[0] if indexes else None


def benchmark_values(result, order_book_id=None):
    """The benchmark's value after each day's close, from the starting cash at
    the first day's close, dividends reinvested (post-adjusted closes), no
    costs: buying and holding ``order_book_id`` (default: the configured
    benchmark, else an index in the data), or, with neither named nor an
    index in the data, the universe equal-weighted: the cash split evenly over
    the instruments with a close on the first day, each bought and held.
    Named "benchmark <what>"; None when the configuration says no benchmark."""
    oid = order_book_id or benchmark_instrument(result)
    if oid is None and "benchmark" in result.config.extra.to_dict():
        return None
    days = result.portfolio_values.index
    if not len(days):  # a run that failed on its first day
        return None
    ids = [oid] if oid is not None else result.data.order_book_ids
    closes = pd.DataFrame({i: _post_closes(result, i, days) for i in ids})
    if oid is not None:  # one instrument: from its first close in the run
        first = closes[oid].dropna()
        if first.empty:
            return None
        values = closes[oid] / first.iloc[0] * result.starting_cash
    else:
        started = closes.iloc[0].notna()
        if not started.any():
            return None
        closes = closes.loc[:, started]
        values = (closes / closes.iloc[0]).mean(axis=1) * result.starting_cash
    what = oid if oid is not None else "the universe equal-weighted ({} instruments)".format(int(started.sum()))
    return values.rename("benchmark " + what)


def _post_closes(result, oid, days):
    proxy = result.env.data_proxy
    end = result.end_date + pd.Timedelta(hours=15)
    bars = proxy.history_bars(oid, len(proxy.source.calendar), "1d", None, end, adjust_type="post")
    stamps = pd.to_datetime(bars["datetime"].astype(str), format="%Y%m%d%H%M%S").normalize()
    closes = pd.Series(bars["close"], index=pd.DatetimeIndex(stamps))
    return closes.reindex(closes.index.union(days)).ffill().reindex(days)  # a suspended day keeps its last close


def tables(result):
    """The run as DataFrames: trades, orders, portfolio (one row a day), positions (one row a held instrument a day)."""
    from .portfolio import Order, Trade
    trades = pd.DataFrame([t._asdict() for t in result.trades], columns=list(Trade._fields))
    trades.insert(list(trades.columns).index("price") + 1, "value", trades["quantity"] * trades["price"])
    orders = pd.DataFrame([o._asdict() for o in result.orders], columns=list(Order._fields))
    days = result.portfolio_values.index
    cash = np.array([c for c, _ in result.daily_holdings], dtype=float)
    market = np.array([sum(q * price for q, price in held.values()) for _, held in result.daily_holdings])
    total = result.portfolio_values.values
    # receivable: cash dividends past their ex-date, not yet paid
    portfolio = pd.DataFrame({"date": days, "cash": cash, "market_value": market,
                              "receivable": total - cash - market, "total_value": total})
    bench = benchmark_values(result)
    if bench is not None:
        portfolio["benchmark_value"] = bench.values
    rows = [(day, oid, q, price, q * price) for day, (_, held) in zip(days, result.daily_holdings)
            for oid, (q, price) in sorted(held.items())]
    positions = pd.DataFrame(rows, columns=["date", "order_book_id", "quantity", "price", "market_value"])
    return collections.OrderedDict([("trades", trades), ("orders", orders), ("portfolio", portfolio),
                                    ("positions", positions)])


def write_tables(result, folder):
    """Writes trades.csv, orders.csv, portfolio.csv and positions.csv into ``folder``; their paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, frame in tables(result).items():
        path = os.path.join(folder, name + ".csv")
        frame.to_csv(path, index=False, float_format="%.12g")
        paths.append(path)
    return paths


def run_metrics(result):
    steps = share_steps(result.portfolio_values.index, result.daily_holdings, result.trades)
    return metrics(result.portfolio_values, result.starting_cash, result.trades, steps)


def summary(result, readings=3, last_trades=3):
    """A few lines on the run: value, figures, trades, the last indicator readings."""
    values = result.portfolio_values
    time_fmt = "%Y-%m-%d" if result.frequency == "1d" else "%Y-%m-%d %H:%M"
    buys = sum(1 for t in result.trades if t.side == "BUY")
    lines = [
        "{} ({}, {} bars, {} .. {}, {} trading days, {})".format(
            result.name, RUN_TYPE_NAMES.get(result.run_type, result.run_type), result.frequency,
            result.start_date.date(), result.end_date.date() if result.end_date is not None else "-",
            len(values), _timing(result)),
    ]
    if getattr(result, "error", None) is not None:
        lines.append("  FAILED at {}: {}; {}".format(
            result.failed_at, error_text(result.error),
            "the figures cover the {} trading day(s) completed before it".format(len(values)) if len(values)
            else "no trading day was completed"))
    if not len(values):
        lines.append("  trades {}, rejected orders {}".format(len(result.trades), len(result.rejected_orders)))
        return "\n".join(lines)
    m = run_metrics(result)
    lines += [
        "  final value {:,.2f} from {:,.2f} ({:+.2%})".format(
            result.final_value, result.starting_cash, result.total_return),
        "  annualised return {}, volatility {}, Sharpe ratio {}{}".format(
            _percent(m.annual_return), _percent(m.volatility), _ratio(m.sharpe),
            " (warning: annualised from {} trading days, too short a run to read as yearly figures)".format(
                len(values)) if len(values) < SHORT_RUN_DAYS else ""),
        "  max drawdown {:.2%}{}".format(m.max_drawdown, _drawdown_dates(m)),
        "  win rate {} ({} of {} sells), turnover {} (traded {:,.2f}), total costs {:,.2f}".format(
            _percent(m.win_rate), m.winning_sells, m.sells, _times(m.turnover), m.traded_value, m.costs),
    ]
    bench = benchmark_values(result)
    if bench is not None:
        lines.append("  benchmark {} buy and hold {:+.2%}".format(
            bench.name[len("benchmark "):], float(bench.iloc[-1]) / result.starting_cash - 1.0))
    lines += [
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


def _timing(result):
    """The run's time, and the data's loading time when known (shared by the runs on the same data)."""
    text = "run {:.1f} s".format(result.elapsed)
    loaded = getattr(result, "load_seconds", None)
    if loaded is not None:
        text += ", data loaded in {:.1f} s".format(loaded)
    return text


def error_text(exc, with_type=True):
    """``Type: message`` of an exception (``with_type`` False: the message
    alone), its notes (PEP 678) in brackets after it."""
    if not with_type:
        message = str(exc)
    else:
        message = "{}: {}".format(type(exc).__name__, exc) if str(exc) else type(exc).__name__
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, list):
        message += "".join(" ({})".format(" ".join(str(n).split())) for n in notes)
    return message


def _percent(value):
    return "n/a" if value is None or math.isnan(value) else "{:.2%}".format(value)


def _ratio(value):
    return "n/a" if value is None or math.isnan(value) else "{:.2f}".format(value)


def _times(value):
    return "n/a" if value is None or math.isnan(value) else "{:.2f}x".format(value)


def _drawdown_dates(m):
    if not m.max_drawdown < 0:
        return ""
    return " (peak {}, trough {}, {})".format(
        m.drawdown_peak.date(), m.drawdown_trough.date(),
        "recovered {}".format(m.drawdown_recovery.date()) if m.drawdown_recovery is not None else "not recovered")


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


def traded_instruments(result):
    """The instruments the run traded, most traded first."""
    counts = collections.Counter(t.order_book_id for t in result.trades)
    return [oid for oid, _ in counts.most_common()]


def chart(result, path, adjust_type=None, order_book_id=None):
    """Writes a PNG: the price of ``order_book_id`` (default: the chart
    instrument) with its trades and refused orders, the portfolio value
    beside the benchmark, and on the chart instrument's chart what the
    strategy plotted (panel "price" over the price, one panel per other panel
    name), each value at the time it was read."""
    import matplotlib.pyplot as plt
    fig = figure(result, adjust_type, order_book_id)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# what a chart says under the plots of a daily run: they sit where they were read
AS_READ = "plotted as read: a daily indicator read on a day is the value as of the trading day before"


def figure(result, adjust_type=None, order_book_id=None):
    """The matplotlib Figure that ``chart`` writes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    oid = order_book_id or chart_instrument(result)
    plots = result.plots if oid == chart_instrument(result) else {}
    extra = result.config.extra.to_dict()
    adjust = adjust_type or extra.get("chart_adjust_type", "post")
    minute = result.frequency == "1m"
    prices = _price_series(result, oid, adjust)
    times = prices.index
    x = np.arange(len(times))  # by session: no gap for a night, a weekend, a holiday or a lunch break

    def place(stamps):
        """x positions of times: the bar each falls in (a daily chart's: its day's)."""
        stamps = pd.DatetimeIndex(stamps)
        if not minute:
            stamps = stamps.normalize()
        return np.clip(times.searchsorted(stamps, side="right") - 1, 0, len(times) - 1)

    panels = [p.panel for p in plots.values() if p.panel != "price"]
    panels = list(dict.fromkeys(panels))
    heights = [3.0] + [1.3] * len(panels) + [1.3]
    fig, axes = plt.subplots(len(heights), 1, sharex=True, figsize=(13, 2.3 + 1.8 * sum(heights) / 1.3 * 0.55),
                             gridspec_kw={"height_ratios": heights})
    ax = axes[0]
    label = "close ({})".format("post-adjusted" if adjust == "post" else "raw")
    ax.plot(x, prices.values, color="#444444", lw=0.9 if minute else 1.1, label=label)
    colors = iter(["#1f77b4", "#ff7f0e", "#9467bd", "#17becf", "#bcbd22", "#8c564b"])
    for p in plots.values():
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
        for p in plots.values():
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
        xs, ys = place(values.index), values.values
    ax.plot(xs, ys, color="#2ca02c", lw=1.3, marker="." if minute else None, ms=4, label="portfolio value")
    bench = benchmark_values(result)
    if bench is not None:
        bys = np.r_[result.starting_cash, bench.values] if minute else bench.values
        ax.plot(xs, bys, color="#7f7f7f", lw=1.1, ls="--", marker="." if minute else None, ms=3,
                label="{} (buy and hold)".format(bench.name[len("benchmark "):]))
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: "{:,.0f}".format(v)))
    ax.set_ylabel("portfolio", fontsize=9)
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncol=2, frameon=False, borderaxespad=0.1)
    ax.grid(alpha=0.25)
    if minute:
        day_ticks(ax, axes, times)
    else:
        session_ticks(ax, times)
    if plots and not minute:
        fig.text(0.06, 0.005, AS_READ, fontsize=8, color="#555555", ha="left", va="bottom")
    fig.subplots_adjust(left=0.06, right=0.985, top=0.93, bottom=0.05, hspace=0.28)
    return fig


def day_ticks(ax, axes, times, most=12):
    """Ticks of a minute chart drawn by bar (x is the bar's position): the
    first bar of a day, at most ``most`` of them, and a line between days on
    every panel of ``axes``."""
    times = pd.DatetimeIndex(times)
    days = times.normalize()
    starts = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
    step = max(1, len(starts) // most)
    ax.set_xticks(starts[::step])
    ax.set_xticklabels([times[i].strftime("%m-%d") for i in starts[::step]], fontsize=8)
    for axis in axes:
        for s in starts[1:]:
            axis.axvline(s - 0.5, color="#dddddd", lw=0.5, zorder=0)


def session_ticks(ax, days, most=12):
    """Ticks of a daily chart drawn by session (x is the day's position):
    the first trading day of a month (of a year when there are many), at
    most ``most`` of them."""
    days = pd.DatetimeIndex(days)
    if not len(days):
        return
    months = days.year * 12 + days.month
    starts = np.flatnonzero(np.r_[True, months[1:] != months[:-1]])
    fmt = "%Y-%m"
    if len(starts) > most * 3:
        years = days.year
        starts = np.flatnonzero(np.r_[True, years[1:] != years[:-1]])
        fmt = "%Y"
    step = max(1, int(np.ceil(len(starts) / float(most))))
    ax.set_xticks(starts[::step])
    ax.set_xticklabels([days[i].strftime(fmt) for i in starts[::step]], fontsize=8)


def _price_series(result, oid, adjust):
    proxy = result.env.data_proxy
    end = result.end_date + pd.Timedelta(hours=15)
    if getattr(result, "error", None) is not None and result.last_bar is not None:
        end = result.last_bar  # a failed run: up to its last completed bar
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
        ax.scatter(place(stamps), prices, marker=marker, s=60, color=color, edgecolors="black", linewidths=0.5,
                   zorder=5, label="{} ({})".format(side.lower(), len(trades)))
    refused = [o for o in result.orders if o.order_book_id == oid and o.status == "rejected"]
    if refused:
        # at the bar's close where the order had a price, else at the last close before it (no bar then)
        stamps = pd.DatetimeIndex([o.datetime for o in refused])
        closes = _price_series(result, oid, "none")
        known = closes.reindex(closes.index.union(stamps.normalize() if result.frequency == "1d" else stamps)).ffill()
        raw = np.array([o.price if o.price == o.price and o.price > 0 else
                        known.get(o.datetime.normalize() if result.frequency == "1d" else o.datetime, np.nan)
                        for o in refused], dtype=float)
        prices = raw * np.array([(proxy.adjustment_factor(oid, o.datetime) or 1.0) if adjust == "post" else 1.0
                                 for o in refused])
        ax.scatter(place(stamps), prices, marker="x", s=50, color="#d62728", linewidths=1.5, zorder=6,
                   label="refused ({})".format(len(refused)))
