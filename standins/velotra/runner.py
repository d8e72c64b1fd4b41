"""Runs a strategy: loads the mods, publishes the API, steps through the bars.

    from velotra.runner import run
    result = run("examples/daily_ma_macd.py", config={"base": {"end_date": "2024-06-28"}})

A strategy is a Python file (or source text) defining any of
``init(context)``, ``before_trading(context)``, ``handle_bar(context, bar_dict)``
and ``after_trading(context)``; each runs in its phase (ON_INIT,
BEFORE_TRADING, ON_BAR, AFTER_TRADING). An optional literal dict
``__config__`` in the file gives its default configuration (see
velotra.config); the ``config`` argument overrides it.

A day of a "1d" run: before_trading at 09:00, handle_bar at 15:00 with the
day's bars. A day of a "1m" run: before_trading at 09:00, then handle_bar at
each minute bar's time.

A backtest is one session over all its days. A paper-trading run steps
through the same history the way such a deployment runs: one session per
trading day, as a process started each morning. Each session builds a new
environment, loads the mods again (new indicator decks, empty caches) and
runs the strategy file anew, ``init`` included; the account (cash,
positions, orders, trades, the ledger) and the plots carry over, and so does
the strategy's state: its ``context`` attributes are pickled after each
day's after_trading and restored right after the next day's ``init``, as a
host with persistence does (what init sets is the default of the first day;
from then on the saved values win). An attribute that cannot be pickled
stops the run with an error naming it.
"""
import ast
import collections
import copy
import importlib
import os
import pickle
import sys
import time
import types

import numpy as np
import pandas as pd

from . import api
from .config import check_keys, make_config
from .const import EXECUTION_PHASE, EXIT_CODE, RUN_TYPE
from .data import DataProxy, embedded_source
from .data.csv_loader import load_folder
from .environment import Environment
from .execution_context import ExecutionContext
from .frequency_check import check_minute_frequencies
from .params import check_known, check_types, context_vars
from .portfolio import Portfolio, TradingRules
from .strategy_api import HOST_API
from .utils.exception import VTConfigError, VTException, VTStateError

BEFORE_TRADING_TIME = pd.Timedelta(hours=9)
DAILY_BAR_TIME = pd.Timedelta(hours=15)
WARM_UP_DAYS = 250  # default start of a daily run: this far into the data

Plot = collections.namedtuple("Plot", "name panel series")


class RunResult(object):
    """What a run leaves: the account's history and what the strategy plotted."""

    error = failed_at = last_bar = load_seconds = None

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    @property
    def final_value(self):
        return float(self.portfolio_values.iloc[-1])

    @property
    def total_return(self):
        return self.final_value / self.starting_cash - 1.0

    @property
    def failed(self):
        """Whether the strategy raised before the run's end (``error``, ``failed_at``)."""
        return self.error is not None

    @property
    def filled_orders(self):
        return [o for o in self.orders if o.status == "filled"]

    @property
    def rejected_orders(self):
        return [o for o in self.orders if o.status == "rejected"]


class StrategyContext(object):
    """The ``context`` a strategy receives: free for its own attributes."""

    def __init__(self, run):
        self._run = run

    @property
    def portfolio(self):
        return self._run.portfolio

    @property
    def now(self):
        return self._run.env.calendar_dt

    @property
    def run_info(self):
        return self._run.env.config.base

    def __repr__(self):
        own = {k: v for k, v in vars(self).items() if not k.startswith("_")}
        return "StrategyContext({})".format(own)


class Bar(object):
    __slots__ = ("order_book_id", "datetime", "open", "high", "low", "close", "volume", "total_turnover",
                 "is_trading")

    def __init__(self, order_book_id, dt, record):
        self.order_book_id = order_book_id
        self.datetime = dt
        self.is_trading = record is not None
        for f in ("open", "high", "low", "close", "volume", "total_turnover"):
            setattr(self, f, float(record[f]) if record is not None else float("nan"))

    def __repr__(self):
        return "Bar({} {} o={} h={} l={} c={} v={})".format(
            self.order_book_id, self.datetime, self.open, self.high, self.low, self.close, self.volume)


def _traded_nothing(proxy, order_book_id, dt):
    day = proxy.current_bar(order_book_id, "1d", pd.Timestamp(dt).normalize() + DAILY_BAR_TIME)
    return day is not None and not day["volume"] > 0


class BarDict(object):
    """The current bars (raw prices) by instrument; an instrument without a
    bar now gives a Bar with is_trading False and NaN prices."""

    def __init__(self, proxy, frequency, dt):
        self._proxy = proxy
        self._frequency = frequency
        self._dt = dt
        self._bars = {}

    def __getitem__(self, order_book_id):
        bar = self._bars.get(order_book_id)
        if bar is None:
            record = self._proxy.current_bar(order_book_id, self._frequency, self._dt)
            bar = self._bars[order_book_id] = Bar(order_book_id, self._dt, record)
            if record is not None and _traded_nothing(self._proxy, order_book_id, self._dt):
                bar.is_trading = False  # a bar of volume 0: its prices stand, nothing trades
        return bar

    def __contains__(self, order_book_id):
        return order_book_id in self._proxy.source and self[order_book_id].is_trading

    def keys(self):
        return [oid for oid in self._proxy.source.order_book_ids if oid in self]

    def __iter__(self):
        return iter(self.keys())


class _Run(object):
    """One session's moving parts, reachable as ``Environment.get_instance().run``;
    the portfolio and the plots are the run's."""

    def __init__(self, env, portfolio, frequency, plots):
        self.env = env
        self.portfolio = portfolio
        self.frequency = frequency
        self.plots = plots

    def price(self, order_book_id):
        """Raw close of the current bar, or NaN when the instrument has none now."""
        bar = self.env.data_proxy.current_bar(order_book_id, self.frequency, self.env.calendar_dt)
        return float(bar["close"]) if bar is not None else float("nan")

    def execute(self, order_book_id, quantity):
        if quantity and self.traded_nothing(order_book_id):
            return self.reject(order_book_id, "no trading: {} has a bar of volume 0 on {} (a suspension)".format(
                order_book_id, self.env.calendar_dt.date()), quantity, self.price(order_book_id))
        limits = None
        if self.portfolio.rules.price_limits:
            limits = self.env.data_proxy.limits(order_book_id, self.env.calendar_dt)
        return self.portfolio.execute(self.env.calendar_dt, order_book_id, quantity, self.price(order_book_id),
                                      limits)

    def is_suspended(self, order_book_id):
        return not self.env.data_proxy.has_daily_bar(order_book_id, self.env.calendar_dt) \
            or self.traded_nothing(order_book_id)

    def traded_nothing(self, order_book_id):
        """Whether today's daily bar has volume 0: many vendors mark a
        suspension so, with flat prices at the last close."""
        return _traded_nothing(self.env.data_proxy, order_book_id, self.env.calendar_dt)

    def reject(self, order_book_id, reason, quantity=0.0, price=float("nan")):
        return self.portfolio._refuse(self.env.calendar_dt, order_book_id, quantity, price, reason)

    def sellable(self, order_book_id):
        return self.portfolio.sellable(order_book_id, self.env.calendar_dt)

    def record(self, name, value, panel):
        entry = self.plots.get(name)
        if entry is None:
            entry = self.plots[name] = (panel, [], [])
        entry[1].append(self.env.calendar_dt)
        entry[2].append(value)


def load_data(data_dir=None, price_limits=True):
    """The embedded data, or the CSV folder ``data_dir`` (``price_limits``:
    bars outside their limits are refused)."""
    return embedded_source() if data_dir is None else load_folder(data_dir, price_limits)


def read_strategy(path):
    """(source, file name) of a strategy file, with a clear error when it is missing."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise VTConfigError("strategy file {} does not exist".format(path))
    with open(path, encoding="utf-8") as f:
        return f.read(), path


def strategy_config(source, filename="<strategy>"):
    """The literal ``__config__`` dict of a strategy's source, or {}."""
    tree = ast.parse(source, filename)
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__config__"
                                                for t in node.targets):
            try:
                value = ast.literal_eval(node.value)
            except ValueError:
                raise VTConfigError("{}: __config__ must be a literal dict".format(filename)) from None
            if not isinstance(value, dict):
                raise VTConfigError("{}: __config__ must be a dict".format(filename))
            return value
    return {}


def run(strategy=None, config=None, source=None, data=None, progress=None, params=None, filename=None,
        keep_failed=False):
    """Runs a strategy file ``strategy`` (or the source text ``source``) and
    returns a RunResult. ``data`` is a DataSource (default: from
    config base.data_dir, else the embedded data); ``progress(done, total)``
    is called after each bar. ``params`` ({name: value}) overrides context
    variables of the strategy's extra.context_vars (a name it does not have
    is refused); ``filename`` names a ``source`` in messages.

    A strategy that raises ends the run with its exception. With
    ``keep_failed`` the run returns instead what it did up to then: a
    RunResult whose ``error`` is the exception and ``failed_at`` the
    simulated time it was raised at, with the days it completed (the
    failing day's orders and trades included). Errors found before the
    first bar (options, dates, the strategy's config) are raised either way,
    and so is anything that is not an Exception (KeyboardInterrupt)."""
    if (strategy is None) == (source is None):
        raise VTConfigError("run needs a strategy file or a strategy source, not both")
    Environment.clear_instance()  # no clock of an earlier run in this run's error messages
    filename = filename or "<strategy>"
    if strategy is not None:
        source, filename = read_strategy(strategy)
    own = strategy_config(source, filename)
    try:
        check_keys(own)
    except VTConfigError as exc:
        raise VTConfigError("{}: __config__: {}".format(filename, exc)) from None
    variables = context_vars(own, filename)
    check_known(list(params or {}), variables, filename)
    check_types(params or {}, variables, filename)
    variables.update(params or {})
    cfg = make_config(own, config)
    cfg.extra.context_vars = variables  # a plain dict: a value that is a dict is one value, not a section
    if data is None:
        data = load_data(cfg.base.data_dir, cfg.base.price_limits)
    elif cfg.base.data_dir is None:
        cfg.base.data_dir = getattr(data, "folder", None)  # the folder these bars were read from, if any
    days = _run_days(cfg, data)
    check_instruments(cfg, data)
    started = time.time()

    portfolio = Portfolio(cfg.base.cash, TradingRules.from_config(cfg.base), None)
    steps = _bar_times(data, days, cfg.base.frequency)
    book = _Book(sum(len(s) for s in steps), progress)
    if cfg.base.run_type is RUN_TYPE.BACKTEST:
        sessions = [(days, steps)]
    else:  # a process per trading day
        sessions = [(days[i:i + 1], steps[i:i + 1]) for i in range(len(days))]
    kept = _KeptState() if cfg.base.run_type is not RUN_TYPE.BACKTEST else None
    error = failed_at = None
    try:
        for session_days, session_steps in sessions:
            _session(cfg, data, portfolio, book, source, filename, session_days, session_steps, kept)
    except Exception as exc:
        if not keep_failed:
            raise
        error, failed_at = exc, book.env.calendar_dt
    finally:
        sys.modules.pop(STRATEGY_MODULE, None)
    env = book.env
    done = days[:len(book.values)]

    plots = collections.OrderedDict(
        (name, Plot(name, panel, pd.Series(vals, index=pd.DatetimeIndex(times), name=name)))
        for name, (panel, times, vals) in book.plots.items())
    return RunResult(
        name=os.path.splitext(os.path.basename(filename))[0] if filename != "<strategy>" else "strategy",
        config=env.config, env=env, data=data, context=book.context, namespace=book.namespace,
        start_date=days[0], end_date=done[-1] if len(done) else None, frequency=cfg.base.frequency,
        run_type=cfg.base.run_type, starting_cash=cfg.base.cash,
        portfolio_values=pd.Series(book.values, index=done, name="portfolio value", dtype=float),
        daily_holdings=book.holdings,
        trades=list(portfolio.trades), orders=list(portfolio.orders), ledger=list(portfolio.ledger),
        positions={oid: p.quantity for oid, p in portfolio.positions.items()}, sessions=len(sessions),
        plots=plots, elapsed=time.time() - started, chart_instrument=cfg.extra.to_dict().get("chart_instrument"),
        error=error, failed_at=failed_at, last_bar=book.last_bar,
        load_seconds=getattr(data, "load_seconds", None),
    )


class _Book(object):
    """What a run gathers across its sessions: the value per day, the plots,
    the progress over all bars."""

    def __init__(self, total, progress):
        self.env = self.context = None
        self.namespace = {}
        self.last_bar = None  # the time of the last bar whose handle_bar returned
        self.values = []
        self.holdings = []  # per day: (cash, {order_book_id: (quantity, raw price)}) after the close
        self.plots = collections.OrderedDict()
        self.total = total
        self.done = 0
        self._progress = progress

    def bar_done(self, t):
        self.last_bar = t
        self.done += 1
        if self._progress is not None:
            self._progress(self.done, self.total)


class _KeptState(object):
    """The strategy's ``context`` attributes from one paper session to the
    next, pickled as a process that stops each evening keeps them."""

    def __init__(self):
        self._saved = None

    def save(self, context):
        own = {k: v for k, v in vars(context).items() if k != "_run"}
        try:
            self._saved = pickle.dumps(own, pickle.HIGHEST_PROTOCOL)  # one pickle: shared objects stay shared
        except Exception:
            for name, value in own.items():
                try:
                    pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
                except Exception as exc:
                    raise VTStateError(
                        "context.{} cannot be kept for the next trading day: a paper run pickles the context's "
                        "attributes each evening, and this one does not pickle ({}: {}); make it again each "
                        "morning (in init or before_trading) and delete it in after_trading".format(
                            name, type(exc).__name__, exc)) from exc
            raise

    def restore(self, context):
        if self._saved is not None:
            for name, value in pickle.loads(self._saved).items():
                setattr(context, name, value)


def _session(cfg, data, portfolio, book, source, filename, days, steps, kept=None):
    """One session over ``days``: a new environment, the mods loaded and
    started, the strategy file run, then the days stepped through; ``kept``
    (paper runs) carries the context's attributes from the session before and
    to the next. The session's env, namespace and context go into ``book`` as
    they are made, so that a failed run still has them."""
    Environment.clear_instance()
    cfg = copy.deepcopy(cfg)  # what a mod or strategy changes stays in its session
    proxy = DataProxy(data, clock=lambda: env.calendar_dt)
    env = book.env = Environment(cfg, proxy)
    frequency = cfg.base.frequency
    portfolio.set_price_source(lambda oid: proxy.last_price(oid, frequency, env.calendar_dt))
    env.portfolio = portfolio
    env.run = _Run(env, portfolio, frequency, book.plots)
    env.trading_dt = env.calendar_dt = days[0] + BEFORE_TRADING_TIME
    _register_daily_bars(proxy)

    api.clear_exported()
    mods = _load_mods(cfg)
    env.mods = [m for _, m in mods]
    code = EXIT_CODE.EXIT_SUCCESS
    failure = None
    try:
        for name, mod in mods:
            mod.start_up(env, cfg.mod[name])
        namespace = book.namespace = _strategy_namespace(source, filename)
        context = book.context = StrategyContext(env.run)
        for name, value in cfg.extra.context_vars.items():  # before init, which may read or change them
            setattr(context, name, value)
        _loop(env, namespace, context, days, steps, book, kept)
        if kept is not None:
            kept.save(context)
    except BaseException as exc:
        code = EXIT_CODE.EXIT_USER_ERROR if isinstance(exc, VTException) else EXIT_CODE.EXIT_INTERNAL_ERROR
        failure = exc
        raise
    finally:
        for _, mod in reversed(mods):
            if failure is None:
                mod.tear_down(code)
            else:
                mod.tear_down(code, failure)


def _run_days(cfg, data):
    base = cfg.base
    minute = base.frequency == "1m"
    calendar = data.minute_calendar if minute else data.calendar
    kind = "minute bars" if minute else "daily bars"
    if len(calendar) == 0:
        raise VTConfigError("a \"1m\" run needs minute bars; {} has none".format(data.description))
    first, last = calendar[0], calendar[-1]
    start, end = base.start_date, base.end_date
    if end is None:
        end = last
    if start is None:
        eligible = calendar[calendar > data.calendar[0]]
        skip = 3 if minute else WARM_UP_DAYS
        start = eligible[skip] if len(eligible) > skip else (eligible[0] if len(eligible) else first)
    for what, value in (("start date", start), ("end date", end)):
        if value < first or value > last:
            raise VTConfigError("{} {} is outside the data: the {} of {} cover {} to {}".format(
                what, value.date(), kind, data.description, first.date(), last.date()))
    if start > end:
        raise VTConfigError("start date {} is after end date {}".format(start.date(), end.date()))
    days = calendar[(calendar >= start) & (calendar <= end)]
    if len(days) == 0:
        raise VTConfigError("no trading day between {} and {}".format(start.date(), end.date()))
    if days[0] <= data.calendar[0]:
        raise VTConfigError("the run cannot start on the first trading date of the data ({}): indicators "
                            "read the day before; start on {} or later".format(
                                data.calendar[0].date(), data.calendar[1].date() if len(data.calendar) > 1 else "-"))
    base.start_date, base.end_date = days[0], days[-1]
    return days


def check_instruments(cfg, data):
    """The chart and benchmark instruments are in the data (before a run, not after it)."""
    extra = cfg.extra.to_dict()
    for key in ("chart_instrument", "benchmark"):
        oid = extra.get(key)
        if oid is not None and oid not in data:
            raise VTConfigError("extra.{} {!r} is not an instrument of {}; it has {}".format(
                key, oid, data.description, ", ".join(data.order_book_ids)))


def _register_daily_bars(proxy):
    # the factor library reads daily bars through whatever the host registers;
    # an unknown instrument raises the host's VTInvalidArgument, which names it.
    # Its results come on the trading calendar: NaN where an instrument has no bar
    from morvex.engine_v2 import set_daily_bars_source, set_trading_calendar
    set_daily_bars_source(proxy.daily_bars)
    set_trading_calendar(proxy.source.calendar)


def _load_mods(cfg):
    mods = []
    for name, mod_config in cfg.mod.items():
        if isinstance(mod_config, dict) and not mod_config.get("enabled", True):
            continue
        try:
            package = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name.split(".")[0] and exc.name != name:
                raise
            raise VTConfigError("mod {!r} is not installed".format(name)) from None
        load_mod = getattr(package, "load_mod", None)
        if load_mod is None:
            raise VTConfigError("package {!r} is not a mod: it has no load_mod()".format(name))
        mods.append((name, load_mod()))
    return mods


STRATEGY_MODULE = "__strategy__"


def _strategy_namespace(source, filename):
    # the file runs as a module of that name in sys.modules, so that pickle
    # finds its classes and functions by name: a paper run keeps a context
    # attribute of a class the strategy defines, as a process restarted each
    # morning would (the next session finds the class again in its own run of
    # the file)
    module = types.ModuleType(STRATEGY_MODULE)
    namespace = module.__dict__
    namespace["__file__"] = filename
    namespace.update(HOST_API)
    namespace.update(api.exported())
    sys.modules[STRATEGY_MODULE] = module
    exec(compile(source, filename, "exec"), namespace)
    return namespace


def _loop(env, namespace, context, days, steps, book, kept=None):
    proxy = env.data_proxy
    frequency = env.config.base.frequency
    init = namespace.get("init")
    before_trading = namespace.get("before_trading")
    handle_bar = namespace.get("handle_bar")
    after_trading = namespace.get("after_trading")
    if init is not None:
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            init(context)
    if kept is not None:
        kept.restore(context)  # after init: yesterday's values win over init's defaults
    check_minute_frequencies(env)  # an indicator no bar can answer fails now, not at its first read
    for day, times in zip(days, steps):
        env.trading_dt = env.calendar_dt = day + BEFORE_TRADING_TIME
        _corporate_actions(env, day)
        if before_trading is not None:
            with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
                before_trading(context)
        for t in times:
            env.trading_dt = env.calendar_dt = t
            if handle_bar is not None:
                with ExecutionContext(EXECUTION_PHASE.ON_BAR):
                    handle_bar(context, BarDict(proxy, frequency, t))
            book.bar_done(t)
        env.trading_dt = env.calendar_dt = day + DAILY_BAR_TIME
        if after_trading is not None:
            with ExecutionContext(EXECUTION_PHASE.AFTER_TRADING):
                after_trading(context)
        book.values.append(env.portfolio.total_value)
        book.holdings.append((env.portfolio.cash, {oid: (pos.quantity, pos.last_price)
                                                   for oid, pos in env.portfolio.positions.items()}))


def _bar_times(source, days, frequency):
    """The handle_bar times of each day."""
    if frequency == "1d":
        return [[day + DAILY_BAR_TIME] for day in days]
    stamps = [source.instrument(oid).minute["datetime"] for oid in source.order_book_ids
              if source.instrument(oid).minute is not None]
    allt = pd.DatetimeIndex(np.unique(np.concatenate(stamps)))
    by_day = allt.normalize()
    return [list(allt[by_day == day]) for day in days]


def _corporate_actions(env, day):
    """Before the day's trading: the day's ex-dates reach the holdings, and
    the dividends due are credited."""
    portfolio = env.portfolio
    source = env.data_proxy.source
    when = day + BEFORE_TRADING_TIME
    for oid in portfolio.held_ids():
        action = source.instrument(oid).action_on(day)
        if action is not None:
            portfolio.apply_action(when, oid, action)
    portfolio.pay_dividends(when)
