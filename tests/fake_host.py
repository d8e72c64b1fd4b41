"""A fake host environment: what the modules reach through
`Environment.get_instance()` (the clock, the run's config, the data proxy),
and the `env` a mod's start_up is handed.

Every attribute read and every call goes through `FakeHost.hit(label)`:
`watch(label)` runs first when given (the proofs count and plant faults there;
a test can run code at that moment), then an exception stored under the label
in `fail` is raised. `log` records, in order, each call with its arguments and
each read of a clock or config value.

With `plain=True` the host is made of plain classes instead (PlainEnv,
PlainProxy, PlainEnvironment: attributes in the instance's __dict__, methods on
the class, no __getattribute__ of their own), so that the modules take every
fast path they have, as they do with a real host. Then only calls are hits
and log entries (an attribute read of a plain object runs no code to watch);
setting `trading_dt`, `calendar_dt`, `end_date` or `run_type` on the FakeHost
sets it on the plain object too.

Plain Python, no pytest, numpy or pandas: the proofs run it on a debug
interpreter and the tests in child interpreters.
"""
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
        base = PlainConfig(end_date=self.end_date, run_type=self.run_type)
        proxy = PlainProxy(self.function("get_previous_trading_date"), self.function("history_bars"))
        self.env = PlainEnv(data_proxy=proxy, trading_dt=self.trading_dt, calendar_dt=self.calendar_dt,
                            config=PlainConfig(base=base))
        self.Environment = PlainEnvironment(self.function("get_instance"))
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

class PlainConfig(object):
    """The run's config (`config.base.end_date`, `config.base.run_type`)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class PlainEnv(object):
    """What `Environment.get_instance()` gives: the clock, the config, the data proxy."""

    def __init__(self, data_proxy, trading_dt, calendar_dt, config):
        self.data_proxy = data_proxy
        self.trading_dt = trading_dt
        self.calendar_dt = calendar_dt
        self.config = config


class PlainProxy(object):
    """The data proxy: its two methods hand over to the host's functions."""

    def __init__(self, previous, history):
        self._previous, self._history = previous, history

    def get_previous_trading_date(self, dt):
        return self._previous(dt)

    def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type="post"):
        return self._history(order_book_id, bar_count, freq, fields, dt, adjust_type=adjust_type)


class PlainEnvironment(object):
    """The modules' `Environment`: `get_instance()` gives the env."""

    def __init__(self, get_instance):
        self._get_instance = get_instance

    def get_instance(self):
        return self._get_instance()
