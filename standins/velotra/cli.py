"""Command line: run strategy files, print summaries, write charts.

    python -m velotra [options] STRATEGY.py [STRATEGY.py ...]
"""
import argparse
import os
import sys
import time

from .environment import Environment
from .utils.exception import VTException


class ProgressBar(object):
    """A one-line bar on stderr, redrawn at most every 0.1 s."""

    def __init__(self, label, stream=sys.stderr, width=30):
        self.label = label
        self.stream = stream
        self.width = width
        self._last = 0.0
        self._started = time.time()

    def __call__(self, done, total):
        now = time.time()
        if done < total and now - self._last < 0.1:
            return
        self._last = now
        filled = int(self.width * done / max(total, 1))
        self.stream.write("\r  {:<16} [{}{}] {:3d}%  {}/{} bars  {:.1f} s".format(
            self.label[:16], "#" * filled, "." * (self.width - filled), int(100 * done / max(total, 1)),
            done, total, now - self._started))
        if done >= total:
            self.stream.write("\n")
        self.stream.flush()


def parser(prog=None):
    p = argparse.ArgumentParser(
        prog=prog or os.environ.get("VELOTRA_PROG") or "python -m velotra",
        description="Runs strategies on the velotra stand-in host: a backtest or a paper-trading run over "
                    "history, with the mods enabled (velotra_mod_morvex by default). Prints a summary per "
                    "strategy and writes a chart PNG per strategy.",
        epilog="Dates, frequency and cash default to the strategy file's __config__. A paper-trading run is a "
               "sequence of trading-day sessions, as a process started each morning: each session builds a new "
               "environment, loads the mods again (new indicator decks, empty caches) and runs the strategy "
               "file anew, init included; cash, positions, orders and the ledger carry over. Orders follow the "
               "exchanges' rules: lots of 100, T+1, commission with a minimum, stamp duty on sells; dividends "
               "are paid in cash, bonus shares and splits in whole shares. Without --data the "
               "embedded data are used: 5 instruments, daily bars 2022-01-04 .. 2024-06-28, minute bars for "
               "2024-05-31 .. 2024-06-28. Own data: a folder with daily/<order_book_id>.csv and optional "
               "minute/<order_book_id>.csv, columns datetime,open,high,low,close,volume,total_turnover"
               "[,adj_factor], and actions/<order_book_id>.csv with ex_date,pay_date,cash_per_share,"
               "shares_per_share (--export-data writes the embedded data in that layout).")
    defaults = _default_strategies()
    p.add_argument("strategies", nargs="*", metavar="STRATEGY.py", default=defaults,
                   help="strategy files to run" + (" (default: {})".format(" ".join(
                       os.path.relpath(d) for d in defaults)) if defaults else ""))
    p.add_argument("--start", metavar="YYYY-MM-DD", help="first trading date of the run")
    p.add_argument("--end", metavar="YYYY-MM-DD", help="last trading date of the run")
    p.add_argument("--frequency", choices=["1d", "1m"], help="bars that drive handle_bar")
    p.add_argument("--run-type", choices=["backtest", "paper_trading"],
                   help="backtest (default: one session over all days) or paper_trading (the same history, "
                        "one session per trading day, the mods' paper-trading code paths)")
    p.add_argument("--data", metavar="DIR", help="folder of CSV bars instead of the embedded data")
    p.add_argument("--cash", type=float, help="starting cash")
    p.add_argument("--out", metavar="DIR", default="out", help="where charts go (default: out)")
    p.add_argument("--no-chart", action="store_true", help="write no chart")
    p.add_argument("--export-data", metavar="DIR", help="write the embedded data as CSV files into DIR and exit")
    return p


def _default_strategies():
    # a wrapper script may name the strategies to run when none is given
    value = os.environ.get("VELOTRA_DEFAULT_STRATEGIES", "")
    return [v for v in value.split(os.pathsep) if v]


def main(argv=None, prog=None):
    args = parser(prog).parse_args(argv)
    try:
        if args.export_data:
            from .data import embedded_source
            from .data.csv_loader import write_folder
            write_folder(embedded_source(), args.export_data)
            print("wrote the embedded data to {}".format(args.export_data))
            return 0
        if not args.strategies:
            parser(prog).error("no strategy file given")
        return _run_all(args)
    except VTException as exc:
        env = Environment._instance
        when = ""
        if env is not None and getattr(env, "calendar_dt", None) is not None and getattr(env, "run", None):
            when = " (at {})".format(env.calendar_dt)
        sys.stderr.write("\nerror{}: {}\n".format(when, exc))
        return 2


def _run_all(args):
    from . import report
    from .runner import load_data, run

    base = {}
    for key, value in (("start_date", args.start), ("end_date", args.end), ("frequency", args.frequency),
                       ("run_type", args.run_type), ("cash", args.cash)):
        if value is not None:
            base[key] = value
    data = load_data(args.data) if args.data else None
    if not args.no_chart:
        os.makedirs(args.out, exist_ok=True)
    started = time.time()
    charts = []
    for path in args.strategies:
        name = os.path.splitext(os.path.basename(path))[0]
        result = run(path, config={"base": base}, data=data, progress=ProgressBar(name))
        text = report.summary(result)
        if not args.no_chart:
            chart_path = os.path.join(args.out, name + ".png")
            report.chart(result, chart_path)
            charts.append(chart_path)
            text += "\n  chart: {}".format(chart_path)
        print(text + "\n", flush=True)
    print("{} run(s) in {:.1f} s{}".format(len(args.strategies), time.time() - started,
                                           "; charts: " + ", ".join(charts) if charts else ""))
    return 0
