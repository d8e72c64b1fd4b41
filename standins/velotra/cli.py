"""Command line: run strategy files, print summaries, write CSV files and charts.

    python -m velotra [options] STRATEGY.py [STRATEGY.py ...]

Only the standard library is imported up front, so that --help answers
without numpy, pandas, matplotlib or tqdm installed.
"""
import argparse
import contextlib
import os
import sys
import time
import traceback

from .environment import Environment
from .utils.exception import VTException

EXIT_FAILED = 1    # a strategy failed; the others ran
EXIT_NOTHING = 2   # bad options or data: nothing ran
EXIT_INTERRUPTED = 130  # Ctrl-C stopped a sweep; the finished runs are written


class Progress(object):
    """A progress bar per run on ``stream`` (stderr), drawn by tqdm only when
    the stream is a terminal; elsewhere it writes nothing. While the bar is
    shown, ``output()`` routes a strategy's print() through whole lines
    written above the bar."""

    def __init__(self, label, stream=None):
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = _is_terminal(self.stream)
        self._bar = None

    def __call__(self, done, total):
        if not self.enabled:
            return
        if self._bar is None:
            from tqdm import tqdm
            self._bar = tqdm(total=total, desc=self.label, unit="bar", file=self.stream, mininterval=0.1,
                             dynamic_ncols=True, leave=True)
        self._bar.update(done - self._bar.n)

    def close(self, keep=True):
        """Ends the bar; ``keep=False`` wipes it (a failed run's error line follows instead)."""
        if self._bar is not None:
            self._bar.leave = keep
            self._bar.close()
            self._bar = None

    @contextlib.contextmanager
    def output(self, stdout=None):
        """While active, print() to stdout clears the bar, writes whole lines and redraws it."""
        if not self.enabled:
            yield
            return
        lines = _LinesAboveBar(self, stdout if stdout is not None else sys.stdout)
        completed = False
        try:
            with contextlib.redirect_stdout(lines):
                yield
            completed = True
        finally:
            lines.flush_pending()
            self.close(keep=completed)


class _LinesAboveBar(object):
    def __init__(self, progress, stream):
        self._progress = progress
        self._stream = stream
        self._pending = ""

    def write(self, text):
        self._pending += text
        if "\n" in self._pending:
            complete, self._pending = self._pending.rsplit("\n", 1)
            self._emit(complete + "\n")
        return len(text)

    def flush(self):
        self._stream.flush()

    def flush_pending(self):
        if self._pending:
            self._emit(self._pending + "\n")
            self._pending = ""

    def _emit(self, text):
        bar = self._progress._bar
        if bar is not None:
            bar.clear()
        self._stream.write(text)
        self._stream.flush()
        if bar is not None:
            bar.refresh()

    def isatty(self):
        return _is_terminal(self._stream)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _is_terminal(stream):
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def parser(prog=None):
    p = argparse.ArgumentParser(
        prog=prog or os.environ.get("VELOTRA_PROG") or "python -m velotra",
        description="Runs strategies on the velotra stand-in host: a backtest or a paper-trading run over "
                    "history, with the mods enabled (velotra_mod_morvex by default). Prints a summary per "
                    "strategy, writes its trades, orders, daily values and positions as CSV files into "
                    "OUT/<strategy>/ and draws a chart per strategy.",
        epilog="Dates, frequency and cash default to the strategy file's __config__. A paper-trading run is a "
               "sequence of trading-day sessions, as a process started each morning: each session builds a new "
               "environment, loads the mods again (new indicator decks, empty caches) and runs the strategy "
               "file anew, init included; cash, positions, orders and the ledger carry over, and so do the "
               "strategy's context attributes (pickled each evening, restored after init). Orders follow the "
               "exchanges' rules: lots of 100, T+1, commission with a minimum, stamp duty on sells, each fee in "
               "cents; a bar of volume 0 trades nothing; dividends "
               "are paid in cash, bonus shares and splits in whole shares. Without --data the "
               "embedded data are used: 5 instruments, daily bars 2022-01-04 .. 2024-06-28, minute bars for "
               "2024-05-31 .. 2024-06-28. Own data: a folder with daily/<order_book_id>.csv and optional "
               "minute/<order_book_id>.csv, columns datetime,open,high,low,close,volume,total_turnover"
               "[,adj_factor], and actions/<order_book_id>.csv with ex_date,pay_date,cash_per_share,"
               "shares_per_share (--export-data writes the embedded data in that layout). Buys at the day's "
               "limit-up price and sells at its limit-down price are refused (10 % main board, 20 % ChiNext and "
               "STAR). The options are checked before any run. A failing strategy "
               "is reported in one line (file, line, function, simulated time, message) and the others still "
               "run. Exit status: 0 all ran, 1 a strategy failed, 2 nothing ran (bad options or data).")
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
    p.add_argument("--benchmark", metavar="ORDER_BOOK_ID",
                   help="instrument bought and held as the benchmark (default: the strategy's "
                        "extra.benchmark, else an index in the data, else the instruments equal-weighted); "
                        "'none' for no benchmark")
    p.add_argument("--out", metavar="DIR", default="out",
                   help="where charts and CSV files go (default: out)")
    p.add_argument("--chart", choices=["one", "all", "none"], default="one",
                   help="one: OUT/<strategy>.png for the chart instrument (default); all: also "
                        "OUT/<strategy>/<order_book_id>.png for every traded instrument; none: no chart")
    p.add_argument("--no-chart", dest="chart", action="store_const", const="none", help="same as --chart none")
    p.add_argument("--no-price-limits", dest="price_limits", action="store_false",
                   help="no daily price limits: orders at a limit price fill, and --data bars outside their "
                        "limits load (base.price_limits False)")
    p.add_argument("--traceback", action="store_true", help="show the whole traceback of a failing strategy")
    p.add_argument("--export-data", metavar="DIR", help="write the embedded data as CSV files into DIR and exit")
    show = p.add_argument_group(
        "indicator inspector", "--show EXPR ORDER_BOOK_ID [ORDER_BOOK_ID ...]: the values of an expression at every "
        "bar, read as a strategy reads them (registered in init, get_indicator at each bar); prints the table, "
        "writes it as OUT/show-<name>.csv and draws OUT/show-<name>.png (the price, the values under it, NaN rows "
        "marked with their reason). The positional arguments are instruments then.")
    show.add_argument("--show", metavar="EXPR", action="append",
                      help="an expression as given to reg_indicator, e.g. 'KDJ(line=\"K\")' or 'MA(CLOSE, 5)'; "
                           "repeat for more columns")
    show.add_argument("--freq", metavar="FREQ",
                      help="the expressions' frequency as reg_indicator takes it: 1d (default; read each trading "
                           "day, the value as of the day before) or <N>m (read at each minute bar)")
    gen = p.add_argument_group(
        "generated data", "--generate DIR: writes a data folder of seeded, generated bars (the layout --data "
        "reads) and exits: daily bars, minute bars for the last days, corporate actions, suspensions, listings "
        "and delistings.")
    gen.add_argument("--generate", metavar="DIR", help="the folder to write (must not hold a daily/ folder yet)")
    gen.add_argument("--instruments", metavar="N", type=int, help="instruments (default 20)")
    gen.add_argument("--days", metavar="D", type=int, help="trading days of daily bars (default 500)")
    gen.add_argument("--minute-days", metavar="M", type=int,
                     help="the last M trading days also get 1-minute bars (default 10; 0: none)")
    gen.add_argument("--seed", metavar="S", type=int, help="the seed: the same seed, the same data (default 1)")
    _sweep_options(p)
    return p


def _sweep_options(p):
    from .sweep_report import METRICS
    g = p.add_argument_group("parameters and sweeps", "a strategy's parameters are the context variables of its "
                             "__config__ (extra.context_vars), set on context before init")
    g.add_argument("--param", metavar="NAME=VALUE", action="append", default=[],
                   help="sets a context variable for the run (a Python literal; repeatable)")
    g.add_argument("--sweep", metavar="NAME=V1,V2,...", action="append", default=[],
                   help="runs every combination of the values (repeatable); START:STOP[:STEP] is a range, its "
                        "end included (5:30:5 is 5, 10, ..., 30); writes OUT/<strategy>/sweep.csv, and "
                        "OUT/<strategy>/sweep.png for two parameters")
    g.add_argument("--sort", choices=[m for m in METRICS], default="sharpe",
                   help="the column a sweep ranks by, best first (default: sharpe)")
    g.add_argument("--jobs", metavar="N", type=int,
                   help="worker processes of a sweep on this machine (default: the cores it may use)")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="runs a sweep on the workers of a running Dask scheduler (tcp://host:8786)")


def _default_strategies():
    # a wrapper script may name the strategies to run when none is given
    value = os.environ.get("VELOTRA_DEFAULT_STRATEGIES", "")
    return [v for v in value.split(os.pathsep) if v]


def main(argv=None, prog=None):
    args = parser(prog).parse_args(argv)
    if args.export_data:
        try:
            from .data import embedded_source
            from .data.csv_loader import write_folder
            write_folder(embedded_source(), args.export_data)
        except (VTException, OSError) as exc:
            sys.stderr.write("error: {}\n".format(exc))
            return EXIT_NOTHING
        print("wrote the embedded data to {}".format(args.export_data))
        return 0
    if args.generate:
        from .generate import main as generate_main
        return generate_main(args)
    if args.show:
        if args.strategies == _default_strategies():
            args.strategies = []  # a wrapper's default strategies are not instruments
        from .inspector import main as show_main
        return show_main(args)
    if args.freq is not None:
        parser(prog).error("--freq is the inspector's (with --show); a run's bars are --frequency")
    for option in ("instruments", "days", "minute_days", "seed"):
        if getattr(args, option) is not None:
            parser(prog).error("--{} goes with --generate DIR".format(option.replace("_", "-")))
    if not args.strategies:
        parser(prog).error("no strategy file given")
    if not args.sweep:
        for option, value in (("--jobs", args.jobs), ("--scheduler", args.scheduler)):
            if value is not None:
                parser(prog).error("{} runs a sweep: give --sweep".format(option))
    if args.jobs is not None and args.scheduler is not None:
        parser(prog).error("--jobs and --scheduler: a sweep runs on this machine or on the cluster, not both")
    if args.jobs is not None and args.jobs < 1:
        parser(prog).error("--jobs must be at least 1")
    return _run_all(args)


def _run_all(args):
    base = {}
    for key, value in (("start_date", args.start), ("end_date", args.end), ("frequency", args.frequency),
                       ("run_type", args.run_type), ("cash", args.cash)):
        if value is not None:
            base[key] = value
    if not args.price_limits:
        base["price_limits"] = False
    config = {"base": base}
    if args.benchmark is not None:
        config["extra"] = {"benchmark": None if args.benchmark.lower() == "none" else args.benchmark}
    try:
        args.params, args.sweeps = _parameters(args)
        from .runner import load_data
        data = load_data(args.data, args.price_limits) if args.data else None
        for source in _sources(args, data):
            check_options(args, source)
    except VTException as exc:
        sys.stderr.write("error: {}\n".format(exc))
        return EXIT_NOTHING
    if args.sweeps:
        return _sweep_all(args, config)

    started = time.time()
    failed = []
    for path in args.strategies:
        if not _run_one(path, config, data, args):
            failed.append(path)
    print("{} run(s) in {:.1f} s{}".format(
        len(args.strategies), time.time() - started,
        ", {} failed: {}".format(len(failed), ", ".join(failed)) if failed else ""), flush=True)
    return EXIT_FAILED if failed else 0


def _parameters(args):
    """--param as {name: value} and --sweep as [(name, values)], the names
    checked against each strategy's context variables."""
    from . import params
    from .runner import read_strategy, strategy_config
    fixed = dict(params.parse_param(p) for p in args.param)
    sweeps = [params.parse_sweep(s) for s in args.sweep]
    params.grid(sweeps)  # a name twice, too many runs
    for path in args.strategies if fixed or sweeps else ():
        try:
            source, filename = read_strategy(path)
            known = params.context_vars(strategy_config(source, filename), filename)
        except (VTException, SyntaxError, ValueError):
            continue  # a file that cannot be read fails as it runs, and the others still run
        params.check(fixed, sweeps, known, filename)
    return fixed, sweeps


def _sweep_all(args, config):
    from .sweep import command
    failed = interrupted = False
    for path in args.strategies:
        try:
            outcome = command(path, args.sweeps, args.params, config, args.out, data_dir=args.data,
                              price_limits=args.price_limits, sort=args.sort, jobs=args.jobs,
                              scheduler=args.scheduler)
        except VTException as exc:
            sys.stderr.write("error: {}\n".format(exc))
            return EXIT_NOTHING
        failed = failed or any(r is not None and r.get("error") for r in outcome.rows)
        if outcome.interrupted:
            interrupted = True
            break
    return EXIT_INTERRUPTED if interrupted else EXIT_FAILED if failed else 0


def _sources(args, data):
    """The data the strategies will run on: --data, else each one's own
    base.data_dir or the embedded data (a strategy whose file or folder
    cannot be read is left to fail as it runs)."""
    if data is not None:
        return [data]
    from .runner import load_data, read_strategy, strategy_config
    folders = []
    for path in args.strategies:
        try:
            own = strategy_config(*read_strategy(path)).get("base", {})
            folder = own.get("data_dir") if isinstance(own, dict) else None
        except (VTException, SyntaxError, ValueError):
            continue
        if folder not in folders:
            folders.append(folder)
    sources = []
    for folder in folders or [None]:
        try:
            sources.append(load_data(folder, args.price_limits))
        except (VTException, TypeError):
            pass
    return sources


def check_options(args, data):
    """The command line's dates and instruments against the data, before
    anything runs (a strategy's own __config__ is checked as it starts)."""
    from .config import parse_date
    from .utils.exception import VTConfigError
    if args.benchmark is not None and args.benchmark.lower() != "none" and args.benchmark not in data:
        raise VTConfigError("--benchmark {} is not an instrument of {}; it has {}".format(
            args.benchmark, data.description, ", ".join(data.order_book_ids)))
    minute = args.frequency == "1m"
    calendar = data.minute_calendar if minute else data.calendar
    kind = "minute bars" if minute else "daily bars"
    dates = {}
    for option, value in (("--start", args.start), ("--end", args.end)):
        day = parse_date(value, option)
        if day is None:
            continue
        if len(calendar) == 0:
            raise VTConfigError("{} {}: {} has no {}".format(option, value, data.description, kind))
        if not calendar[0] <= day <= calendar[-1]:
            raise VTConfigError("{} {} is outside the data: the {} of {} cover {} to {}".format(
                option, day.date(), kind, data.description, calendar[0].date(), calendar[-1].date()))
        dates[option] = day
    if len(dates) == 2 and dates["--start"] > dates["--end"]:
        raise VTConfigError("--start {} is after --end {}".format(dates["--start"].date(), dates["--end"].date()))


def _run_one(path, config, data, args):
    """Runs one strategy file and writes its report; False when it failed (reported on stderr)."""
    name = os.path.splitext(os.path.basename(path))[0]
    progress = Progress(name)
    try:
        from . import report
        from .runner import run
        with progress.output():
            result = run(path, config=config, data=data, progress=progress, params=args.params, keep_failed=True)
    except Exception as exc:
        progress.close(keep=False)
        _report_failure(path, exc, args.traceback)
        return False
    if result.failed:
        _report_failure(path, result.error, args.traceback)
        if not _did_something(result):
            return False
    try:
        text = report.summary(result)
        folder = os.path.join(args.out, name)
        report.write_tables(result, folder)
        text += "\n  tables: {}".format(os.path.join(folder, "{trades,orders,portfolio,positions}.csv"))
        if args.chart != "none" and len(result.portfolio_values):
            chart_path = os.path.join(args.out, name + ".png")
            report.chart(result, chart_path)
            text += "\n  chart: {}".format(chart_path)
            if args.chart == "all":
                paths = [report.chart(result, os.path.join(folder, oid + ".png"), order_book_id=oid)
                         for oid in report.traded_instruments(result)]
                text += "\n  charts per traded instrument: {}".format(", ".join(paths) if paths else "none")
    except Exception as exc:
        _report_failure(path, exc, args.traceback, doing="writing the report")
        return False
    print(text + "\n", flush=True)
    return not result.failed


def _did_something(result):
    # a run that failed before its first bar (in init, say) has nothing to report beyond its error line
    return bool(len(result.portfolio_values) or result.orders or result.plots or result.last_bar is not None)


def _report_failure(path, exc, full, doing=None):
    if full:
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        if sys.version_info < (3, 11):  # 3.11+ print an exception's notes (PEP 678) under it; earlier ones do not
            text += "".join(note + "\n" for note in notes_of(exc))
        sys.stderr.write(text)
    sys.stderr.write(failure_line(path, exc, doing) + "\n")
    sys.stderr.flush()


def failure_line(path, exc, doing=None):
    """One line on a failed strategy: where in its file (line and function),
    at what simulated time, and the message."""
    where = os.fspath(path)
    site = strategy_frame(exc, where)
    if site is not None:
        where = "{}:{} in {}".format(where, site[0], site[1])
    when = None
    env = Environment._instance  # the failed run's, as each run starts without one
    if doing is None and env is not None and getattr(env, "run", None) is not None:
        when = env.calendar_dt
    if isinstance(exc, VTException):
        message = str(exc)  # the host's messages are written for strategy authors as they are
        if message.startswith(os.fspath(path) + ": "):  # the file is named once, in front
            message = message[len(os.fspath(path)) + 2:]
    elif isinstance(exc, SyntaxError):
        message = "{}: {}".format(type(exc).__name__, exc.msg)
    else:
        message = "{}: {}".format(type(exc).__name__, exc) if str(exc) else type(exc).__name__
    message += "".join(" ({})".format(note) for note in notes_of(exc))
    return "error: {}{}: {}{}".format(where, " (at {})".format(when) if when is not None else "",
                                      "while {}: ".format(doing) if doing else "", message)


def notes_of(exc):
    """The notes (PEP 678 ``__notes__``) of ``exc``, one line each; none when it has no list of them."""
    try:
        notes = getattr(exc, "__notes__", None)
        if not isinstance(notes, list):
            return []
        return [" ".join(str(note).split()) for note in notes]
    except Exception:  # a report of one error must not fail on another
        return []


def strategy_frame(exc, filename):
    """(line, function) of the innermost frame of ``exc``'s traceback that
    runs code of the strategy file ``filename``, or None."""
    found = None
    if isinstance(exc, SyntaxError) and exc.filename == filename and exc.lineno:
        found = (exc.lineno, "<module>")
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == filename:
            found = (tb.tb_lineno, tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return found
