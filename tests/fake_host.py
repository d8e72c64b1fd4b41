"""A fake host environment: what the modules reach through
`Environment.get_instance()` (the clock, the run's config, the data proxy),
and the `env` a mod's start_up is handed.

Every attribute read and every call goes through `FakeHost.hit(label)`:
`watch(label)` runs first when given (the proofs count and plant faults there;
a test can run code at that moment), then an exception stored under the label
in `fail` is raised. `log` records, in order, each call with its arguments and
each read of a clock or config value.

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
                 watch=None, **answers):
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
