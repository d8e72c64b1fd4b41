"""A fake host environment: what the modules reach through
`Environment.get_instance()` (the clock, the run's config, the data proxy),
and the `env` a mod's start_up is handed.

Every attribute read and every call goes through `FakeHost.hit(label)`:
`watch(label)` runs first when given (the proofs count and plant faults there;
a test can run code at that moment), then an exception stored under the label
in `fail` is raised. `log` records, in order, each call with its arguments and
each read of a clock or config value.

With `plain=True` the host is made of plain classes instead (Env and
Namespace below, and a proxy and an Environment whose methods hand over to the
host's functions: attributes in the instances, methods on the classes, no
__getattribute__ of their own), so that the modules take every fast path they
have, as they do with a real host. Then only calls are hits and log entries
(an attribute read of a plain object runs no code to watch); setting
`trading_dt`, `calendar_dt`, `end_date` or `run_type` on the FakeHost sets it
on the plain object too.

`host_classes()` makes plain host classes afresh, for a test that changes
them; they answer from data rather than from the host's functions
(`Proxy(dates=...)`), and a Namespace or Plain takes callables as attributes
(the benchmarks give C-level ones, which cost them little). This module's own
set of them serves the plain FakeHost, the tests that change no class and the
benchmarks (bench/stubs.py imports this file).

Plain Python, no pytest, numpy or pandas: the proofs run it on a debug
interpreter and the tests in child interpreters.
"""
import types

from velotra.const import RUN_TYPE


class Watched(object):
    """A host object as the modules see it: each attribute read is reported
    to `hit`, then answered by the getter stored for that name."""

    def __init__(self, hit, label, getters):
        object.__setattr__(self, "_parts", (hit, label, getters))

    def __getattribute__(self, name):
        hit, label, getters = object.__getattribute__(self, "_parts")
        hit(label + "." + name)
        try:
            getter = getters[name]
        except KeyError:
            raise AttributeError(name)
        return getter()


class FakeHost(object):
    """The values the host hands out are plain attributes here (tests read and
    change them freely); `env` and `Environment` are what the modules get.
    `answers` holds what each host function returns, by name."""

    def __init__(self, trading_dt="T", calendar_dt="C", end_date="E", run_type=RUN_TYPE.BACKTEST,
                 watch=None, plain=False, **answers):
        self.plain = None
        self.trading_dt, self.calendar_dt = trading_dt, calendar_dt
        self.end_date, self.run_type = end_date, run_type
        self.watch = watch
        self.fail = {}
        self.log = []
        self.answers = {
            "get_instance": lambda: self.env,
            "get_previous_trading_date": lambda dt: "D",
            "history_bars": lambda *args, **kwargs: None,
        }
        self.answers.update(answers)
        if plain:
            self._plain_objects()
            return

        def fixed(value):
            return lambda: value

        base = Watched(self.hit, "base", {name: self._value("base", name) for name in ("end_date", "run_type")})
        config = Watched(self.hit, "config", {"base": fixed(base)})
        proxy = Watched(self.hit, "data_proxy", {name: fixed(self.function(name))
                                                 for name in ("get_previous_trading_date", "history_bars")})
        getters = {name: self._value("env", name) for name in ("trading_dt", "calendar_dt")}
        getters.update(config=fixed(config), data_proxy=fixed(proxy))
        self.env = Watched(self.hit, "env", getters)
        self.Environment = Watched(self.hit, "Environment", {"get_instance": fixed(self.function("get_instance"))})

    def _plain_objects(self):
        base = Namespace(end_date=self.end_date, run_type=self.run_type)
        proxy = CallingProxy(self.function("get_previous_trading_date"), self.function("history_bars"))
        self.env = Env(data_proxy=proxy, trading_dt=self.trading_dt, calendar_dt=self.calendar_dt,
                       config=Namespace(base=base))
        self.Environment = CallingEnvironment(self.function("get_instance"))
        self.plain = {"trading_dt": self.env, "calendar_dt": self.env, "end_date": base, "run_type": base}

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        plain = self.__dict__.get("plain")
        if plain and name in plain:
            setattr(plain[name], name, value)

    def hit(self, label):
        if self.watch is not None:
            self.watch(label)
        if label in self.fail:
            raise self.fail[label]

    def _value(self, owner, name):
        label = owner + "." + name

        def read():
            self.log.append(label)
            return getattr(self, name)

        return read

    def function(self, name):
        """A function of the host (or of a library the test fakes) answering
        from `answers[name]`: its calls are logged as (name, *args[, kwargs])
        and hit as "name()"."""

        def call(*args, **kwargs):
            self.log.append((name,) + args + ((kwargs,) if kwargs else ()))
            self.hit(name + "()")
            return self.answers[name](*args, **kwargs)

        call.__name__ = call.__qualname__ = name
        return call

    def calls(self, name):
        return [entry for entry in self.log if type(entry) is tuple and entry[0] == name]


# --- the host as plain classes ---------------------------------------------------------

def _store(self, **attrs):
    for name, value in attrs.items():
        setattr(self, name, value)


def host_classes(meta=type, env_config=None):
    """Fresh plain classes of a host, made by `meta` (a test may change them
    freely; 3.7 gives classes of ABCMeta no version tag):

        Namespace(**attrs)        an object of the attributes given, in a dict
                                  of its own (as `__dict__.update` leaves them):
                                  a config section (`config.base.end_date`), or
                                  a host object whose methods are given as callables
        Plain(**attrs)            the same, its attributes stored one by one
                                  (3.11 reads the two kinds differently: each
                                  benchmark keeps the kind it was measured with)
        Proxy(dates=, bars=)      the data proxy: get_previous_trading_date(dt)
                                  answers dates[dt], history_bars(...) answers
                                  bars[adjust_type]
        Env(**attrs), a Base      what `Environment.get_instance()` gives
                                  (data_proxy, trading_dt, calendar_dt, config);
                                  `env_config`, when given, is the class's config
        Environment(env=)         get_instance() answers env
        Series(dict)              a daily series: date -> value, and iloc[0]
        Bars(dict)                a history_bars result: field -> series

    But for Namespace's, the instances keep their attributes as an __init__
    storing them one by one would (3.11: in the instance's inline values,
    until something asks for its __dict__); the methods live on the classes."""

    class Namespace(object, metaclass=meta):
        def __init__(self, **attrs):
            self.__dict__.update(attrs)

    class Plain(object, metaclass=meta):
        __init__ = _store

    class Proxy(object, metaclass=meta):
        __init__ = _store

        def get_previous_trading_date(self, dt):
            return self.dates[dt]

        def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type="post"):
            return self.bars[adjust_type]

    class Base(object, metaclass=meta):
        pass

    class Env(Base):
        __init__ = _store
        if env_config is not None:
            config = env_config

    class Environment(object, metaclass=meta):
        __init__ = _store

        def get_instance(self):
            return self.env

    class Series(dict, metaclass=meta):
        @property
        def iloc(self):
            return list(self.values())

    class Bars(dict, metaclass=meta):
        pass

    return types.SimpleNamespace(Namespace=Namespace, Plain=Plain, Proxy=Proxy, Base=Base, Env=Env,
                                 Environment=Environment, Series=Series, Bars=Bars)


# the set FakeHost(plain=True) and the benchmarks build their hosts of
_plain = host_classes()
Namespace, Plain, Proxy, Env, Environment, Series, Bars = (
    _plain.Namespace, _plain.Plain, _plain.Proxy, _plain.Env, _plain.Environment, _plain.Series, _plain.Bars)


class CallingProxy(object):
    """FakeHost's data proxy of plain form: its methods hand over to the host's functions."""

    def __init__(self, previous, history):
        self._previous, self._history = previous, history

    def get_previous_trading_date(self, dt):
        return self._previous(dt)

    def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type="post"):
        return self._history(order_book_id, bar_count, freq, fields, dt, adjust_type=adjust_type)


class CallingEnvironment(object):
    """FakeHost's `Environment` of plain form: get_instance() hands over to the host's function."""

    def __init__(self, get_instance):
        self._get_instance = get_instance

    def get_instance(self):
        return self._get_instance()


class BarsProxy(object):
    """A data proxy over what a test gives: `bars`, field -> values (arrays),
    and `dates`, the trading days (a pandas DatetimeIndex: the previous one is
    found by searchsorted). history_bars answers the last bar_count values of
    each field asked for and records each request in `requests`."""

    def __init__(self, bars, dates=None):
        self.bars, self.dates = bars, dates
        self.requests = []

    def get_previous_trading_date(self, dt):
        import pandas as pd  # only here: the module itself runs without pandas
        return self.dates[self.dates.searchsorted(pd.Timestamp(dt).normalize()) - 1]

    def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type="post"):
        self.requests.append((order_book_id, bar_count, freq, list(fields), adjust_type))
        return dict((field, self.bars[field][-bar_count:]) for field in fields)
