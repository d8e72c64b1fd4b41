"""A host that changes under the decks while they read it.

The host is made of plain classes (no __getattribute__ of their own), so the
extension modules take every fast path they have. Hooks planted in it run
Python code in the middle of a read, and change the host there:

- deterministic moments, the same in any correct implementation: the host's
  functions (get_instance, get_previous_trading_date, history_bars,
  execute_factor, a factor's operators, a context's get), the __hash__ and
  __eq__ of a str-subclass order_book_id, a node's __class__ property, a
  series' own __getitem__ / __missing__. These are logged, in order, and may
  change what later steps see ("semantic" changes, drawn from `rng`): rebind
  attributes and __dict__, add and remove properties and methods on classes
  and bases, swap _cache and _factors, rebind module globals, read again;
- moments that depend on how an implementation holds its references, or on
  the interpreter's own caches: the __eq__ of keys planted in instance and
  class dicts (hashing like the names read), the __del__ of replaced objects,
  weakref callbacks, the garbage collector's callback. These change the host
  only in ways no read can tell apart ("neutral" changes, drawn from `noise`):
  a dict rebound to a copy, an equivalent proxy in place of the old one, a
  descriptor that reads exactly as the generic read does, a class attribute
  written, the instance retyped to an equal class, a read of another deck.

The extension modules and bench/pyimpl.py run the same seeded sequences of
reads in worlds of their own; they must give the same values and errors, and
log the same host calls and semantic changes in the same order. A crash, a
sanitizer report or a difference is a fault.

    python tests/proofs/chaos.py [--seeds A:B] [--focus NAME] [--quiet] [--isolate] [--self]

runs seeds A..B-1 and prints each that differs, with the kind of difference
(a crash stops at the seed printed last; --isolate goes on past it). Pure Python (the stand-ins, no numpy or pandas), so it runs
on the debug interpreter too.
"""
import abc
import collections
import gc
import operator
import os
import random
import re
import sys
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (HERE, os.path.dirname(HERE)):
    if path not in sys.path:
        sys.path.insert(0, path)

from morvex.interface import AbstractFactor, LeafFactor  # noqa: E402
from velotra.const import EXECUTION_PHASE  # noqa: E402
from velotra.execution_context import ExecutionContext  # noqa: E402

try:  # the "pandas series" focus only: the others stay pure Python
    import numpy as np
    import pandas as pd
except ImportError:
    np = pd = None

DATES = ["t{}".format(i) for i in range(6)]
VALUES = {"d{}".format(i): float(i) + 0.5 for i in range(6)}
PANDAS_DAYS = ["2024-01-0{}".format(i + 1) for i in range(6)]  # the "pandas series" focus's d0..d5


# --- the controller -----------------------------------------------------------------

# 3.13 (Objects/typeobject.c, type_setattro: type_update_dict) invalidates a
# class's version tag before it stores into the class dict, counting on str
# keys that run no code; a planted key's __eq__ that reads the class there
# caches the old value under a new tag, and once it is freed the next read
# crashes (3.13.0; the 3.13.5 sources do the same). So no reads made from
# inside a change there: a change may be writing a class.
NO_READS_IN_CHANGES = sys.version_info[:2] == (3, 13)


class Chaos(object):
    """One run's hooks: what they log and what they change."""

    def __init__(self, seed, focus):
        self.rng = random.Random(seed * 3 + 1)    # drawn only at deterministic moments
        self.noise = random.Random(seed * 3 + 2)  # drawn wherever a neutral hook runs
        self.focus = focus
        self.log = []
        self.busy = False   # a hook is changing the host: host calls are quiet
        self.paused = 0     # a read made by a hook: host calls are quiet
        self.depth = 0      # reads made by semantic changes, nested
        self.closed = True  # outside a run: hooks do nothing
        self.world = None
        self.stirred = collections.Counter()  # neutral changes made, by where the hook ran
        self.budget = (0, 0)  # changes left in this read: semantic, neutral
        self.probing = 0  # planted keys comparing now: some dict is being probed
        self.errors = []  # neutral changes that failed (in a finalizer or gc callback nobody would see it)

    def quiet(self):
        return self.closed or self.busy or self.paused > 0

    def call(self, label, *args):
        """A host call (a deterministic moment): logged, and now and then
        followed by a semantic change."""
        if self.quiet():
            return
        if self.world is not None and self.world.rewriting is not None:
            self.world.end_rewrite()
        self.log.append((label,) + tuple(describe(a) for a in args))
        semantic, neutral = self.budget
        if semantic and self.depth < 2 and self.rng.random() < self.focus.semantic_rate:
            self.budget = semantic - 1, neutral
            change = self.rng.choice(self.focus.semantic)
            self.log.append(("change", change.__name__))
            self.busy = True
            try:
                change(self, self.world)
            except Exception as exc:
                self.log.append(("change failed", type(exc).__name__))
            finally:
                self.busy = False

    def answer(self, probability):
        """A deterministic yes/no for a lying hook (honest when quiet)."""
        if self.quiet():
            return None
        return self.rng.random() < probability

    def stir(self, where):
        """A neutral moment: now and then, a change no read can tell apart."""
        if self.closed or self.paused or not self.focus.neutral:
            return
        if self.noise.random() >= self.focus.neutral_rate or not self.budget[1]:
            return
        # a lookup starts again when a comparison changed its dict: without
        # a bound, hooks that change the dict each time never let it end
        self.budget = self.budget[0], self.budget[1] - 1
        if self.busy:  # inside a change: only what leaves the host as it is
            if read_other_deck in self.focus.neutral and not NO_READS_IN_CHANGES:
                read_other_deck(self, self.world)
            return
        change = self.noise.choice(self.focus.neutral)
        if change is copy_cache and (where != "planted key" or self.depth):
            # a collection or finalizer may run between an implementation's
            # read of the cache and its store into it: a copy then would lose
            # the store, in the reference too; and a read made by a semantic
            # change (read_again) stores into the cache while the read around
            # it holds the old one, to look its key up in
            return
        self.stirred[where] += 1
        self.busy = True
        try:
            change(self, self.world)
        except Exception as exc:  # a neutral change must never fail
            self.errors.append("{} at {}: {!r}".format(change.__name__, where, exc))
        finally:
            self.busy = False


def describe(value):
    """A value as the log and the outcomes compare it: no addresses. (By its
    type, never isinstance: that could ask a node's __class__.)"""
    kind = type(value)
    if kind is str or value is None or kind in (bool, int, float):
        return value
    if issubclass(kind, str):
        return kind.__name__, str.__str__(value)
    if issubclass(kind, (list, tuple)):
        return kind.__name__, [describe(v) for v in value]
    if issubclass(kind, dict):
        return kind.__name__, sorted((repr(describe(k)), repr(describe(v))) for k, v in dict.items(value))
    if kind.__module__.split(".")[0] in ("numpy", "pandas"):  # a scalar, an array or a series: by value
        return kind.__name__, repr(value)
    return kind.__name__


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def outcome(call):
    try:
        return ("value", describe(call()))
    except Exception as exc:
        return ("raised", type(exc).__name__, ADDRESS.sub("", str(exc)))


# --- hooks ------------------------------------------------------------------------------

class Planted(str):
    """A key planted in a dict, hashing like the name it sits beside: every
    probe for that name asks it first."""

    def __new__(cls, chaos, name):
        key = str.__new__(cls, "planted " + name)
        key.chaos, key.hash_ = chaos, hash(name)
        return key

    def __hash__(self):
        return self.hash_

    def __eq__(self, other):
        chaos = self.chaos
        chaos.probing += 1
        try:
            chaos.stir("planted key")
            return str.__eq__(self, other)
        finally:
            chaos.probing -= 1

    __ne__ = str.__ne__


def planted(chaos, names, rng, items=()):
    """A dict whose planted keys come before the real ones (a probe meets them first)."""
    d = {}
    for name in names:
        if rng.random() < 0.5:
            d[Planted(chaos, name)] = None
    d.update(items)
    return d


class OID(str):
    """An order_book_id whose hash and equality are the host's: logged, and
    with `collides`, hashing like another id and answering equality as the
    seed says."""

    def __new__(cls, chaos, text, like=None):
        oid = str.__new__(cls, text)
        oid.chaos, oid.like = chaos, like
        return oid

    def __hash__(self):
        self.chaos.call("oid hash", str(self))
        return hash(self.like or str(self))

    def __eq__(self, other):
        self.chaos.call("oid eq", str(self), str(other))
        lie = self.chaos.answer(0.5) if self.like else None
        return str.__eq__(self, other) if lie is None else lie

    def __ne__(self, other):
        return not self.__eq__(other)


class Dying(object):
    """Left in a dict that a change lets go of: its end is a neutral moment."""

    def __init__(self, chaos):
        self.chaos = chaos

    def __del__(self):
        self.chaos.stir("__del__")


_MISSING = object()


class Forward(object):
    """A data descriptor that reads, writes and deletes exactly as the generic
    attribute access would without it: neutral, but it changes the type."""

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        name = self.name
        found = None  # one lookup of each dict, as the interpreter makes (a planted key may change it)
        for klass in type(obj).__mro__:
            found = klass.__dict__.get(name, _MISSING)
            if found is not _MISSING and type(found) is not Forward:
                break
            found = None
        kind = type(found)
        if found is not None and hasattr(kind, "__set__") and hasattr(kind, "__get__"):
            return kind.__get__(found, obj, type(obj))
        value = obj.__dict__.get(name, _MISSING)
        if value is not _MISSING:
            return value
        if found is not None:
            return kind.__get__(found, obj, type(obj)) if hasattr(kind, "__get__") else found
        raise AttributeError("'{}' object has no attribute '{}'".format(type(obj).__name__, name))

    def __set__(self, obj, value):
        obj.__dict__[self.name] = value

    def __delete__(self, obj):
        try:
            del obj.__dict__[self.name]
        except KeyError:
            raise AttributeError(self.name)


def _gc_callback(phase, info):
    chaos = _running[0] if _running else None
    if chaos is not None and phase == "start":
        chaos.stir("gc")


_running = []


# --- the world ----------------------------------------------------------------------------

class ChaosFactor(AbstractFactor):
    expr = shift = None  # the instance's own

    def __init__(self, expr, shift, dma, leaves):
        self.expr, self.shift, self.dma, self.leaves = expr, shift, dma, leaves


def make_op(chaos, label):
    def op(*args):
        chaos.call("op " + label, *args)
        total = 0.0
        for arg in args:
            if type(arg) is list and arg:
                arg = arg[-1]
            if type(arg) in (int, float, bool):
                total += arg
        return [total]
    op.__name__ = op.__qualname__ = label
    return op


def make_node_class(chaos):
    class Node(tuple):
        """An operator node whose __class__ is the host's to answer."""

        @property
        def __class__(self):
            chaos.call("node __class__")
            return float if chaos.answer(0.1) else type(self)

    return Node


def make_tree(chaos, rng, leaves, Node, depth=0):
    kind = rng.random()
    if depth >= 3 or kind < 0.2:
        return rng.choice([1, 2.5, True, "text", None] + leaves * 2)
    args = tuple(make_tree(chaos, rng, leaves, Node, depth + 1) for _ in range(rng.randrange(0, 3)))
    op = make_op(chaos, "f{}".format(rng.randrange(100)))
    return Node((op, args)) if kind < 0.4 else (op, args)


class World(object):
    """The host of one run, built alike for either implementation."""

    def __init__(self, chaos, seed, impl):
        self.impl = impl
        rng = random.Random(seed * 3)
        meta = rng.choice([type, abc.ABCMeta])
        self.chaos = chaos
        c = chaos

        def cls(name, bases, names, ns=()):
            return meta(name, bases, planted(c, names, rng, ns))

        def previous(self, dt):
            c.call("get_previous_trading_date", dt)
            return self.dates[dt]

        def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type="none"):
            c.call("history_bars", order_book_id, bar_count, freq, fields, dt, adjust_type)
            return Bars(c, {field: [float(bar_count), float(len(field))] for field in fields})

        def proxy_del(self):
            c.stir("proxy __del__")

        self.Proxy = cls("Proxy", (object,), ["get_previous_trading_date", "history_bars", "dates"],
                         {"get_previous_trading_date": previous, "history_bars": history_bars,
                          "__del__": proxy_del})
        self.Base = cls("Base", (object,), ["trading_dt", "data_proxy", "__getattr__"])
        self.Env = cls("Env", (self.Base,), ["calendar_dt", "config", "trading_dt"])
        self.Config = cls("Config", (object,), ["base", "end_date"])

        def get_instance(self):
            c.call("get_instance")
            return self.env

        self.Holder = cls("Environment", (object,), ["get_instance", "env"], {"get_instance": get_instance})

        def iloc(self):
            return list(dict.values(self))

        self.Series = cls("Series", (dict,), ["__getitem__", "iloc"], {"iloc": property(iloc)})
        deck_class = getattr(impl.signal_deck, rng.choice(["BTSignalDeck", "PTSignalDeck"]))
        self.Deck = cls("Deck", (deck_class,), ["_get_indicator", "_cache", "_factors", "get_indicator"])
        other_class = getattr(impl.signal_deck, "PTSignalDeck" if deck_class.__name__ == "BTSignalDeck"
                              else "BTSignalDeck")
        self.OtherDeck = cls("OtherDeck", (other_class,), ["_get_indicator", "_cache"])

        self.pandas = chaos.focus.name == "pandas series"
        self.patched = collections.OrderedDict()  # (class, name) -> what its dict held before, or _MISSING
        self.rewrite = None  # the pandas function whose first call writes the next stored series
        self.rewriting = None  # (values, what was there) while a write is out
        if self.pandas:
            # exact Timestamps and datetimes: what the deck's date index answers
            self.dates = {dt: pd.Timestamp(PANDAS_DAYS[i]) if i % 2 else pd.Timestamp(PANDAS_DAYS[i]).to_pydatetime()
                          for i, dt in enumerate(DATES)}
        else:
            self.dates = {dt: "d{}".format(i) for i, dt in enumerate(DATES)}
        self.proxy = self.new_proxy(dict(self.dates), rng)
        self.config = self.Config()
        base = self.Config()
        base.__dict__ = planted(c, ["end_date"], rng, {"end_date": "d5"})
        self.config.__dict__ = planted(c, ["base"], rng, {"base": base})
        self.env = self.new_env(rng, "t1")
        self.env2 = self.new_env(rng, "t3")
        self.holder = self.Holder()
        self.holder.__dict__ = planted(c, ["env", "get_instance"], rng, {"env": self.env})

        self.leaves = [LeafFactor(n) for n in ("close", "open", "close_unadjusted", "volume")]
        self.Node = make_node_class(c)
        factors = {}
        for name, freq in (("day", "1d"), ("minute", "5m"), ("day2", "1d"), ("minute2", "1m")):
            leaves = rng.sample(self.leaves, rng.randrange(1, 4))
            factors[name] = (ChaosFactor(make_tree(c, rng, leaves, self.Node), rng.randrange(3),
                                         rng.random() < 0.3, leaves), freq)
        self.factors = factors
        self.deck = self.Deck()
        self.deck.__dict__ = planted(c, ["_cache", "_factors", "_get_indicator"], rng,
                                     {"_factors": dict(factors), "_cache": {}})
        self.other = self.OtherDeck()
        self.other._factors = dict(factors)
        self.weakrefs = []
        self.retired = []  # classes an instance left during the read under way (equal_class)
        self.saved = []
        self.groups = []  # WeakSets of objects standing for one another (neutral copies)

    def twins(self, obj):
        """The live objects standing for `obj` (itself and its equivalent copies)."""
        for group in self.groups:
            if obj in group:
                return group
        group = weakref.WeakSet([obj])
        self.groups.append(group)
        return group

    def new_proxy(self, dates, rng=None):
        proxy = self.Proxy()
        rng = rng or self.chaos.noise
        proxy.__dict__ = planted(self.chaos, ["get_previous_trading_date", "history_bars"], rng,
                                 {"dates": dates, "_dying": Dying(self.chaos)})
        return proxy

    def new_env(self, rng, trading_dt):
        env = self.Env()
        env.__dict__ = planted(self.chaos, ["data_proxy", "trading_dt", "calendar_dt", "config"], rng, {
            "data_proxy": self.proxy, "trading_dt": trading_dt, "calendar_dt": "c" + trading_dt,
            "config": self.config, "_dying": Dying(self.chaos)})
        return env

    # the module-level names both implementations read, rebound for the run
    def install(self):
        c = self.chaos

        def execute_factor(factor, ids, start, end):
            c.call("execute_factor", ids[0], start, end)
            if self.pandas:
                series = pd.Series([v * (1 + factor.shift) for v in VALUES.values()],
                                   index=pd.DatetimeIndex(PANDAS_DAYS))
                if not c.quiet():  # a read made by a hook leaves the next store's hook alone
                    self.start_rewrite(series)
            else:
                series = self.Series((d, v * (1 + factor.shift)) for d, v in VALUES.items())
            return {ids[0]: series}

        def get_leaves(factor):
            c.call("get_leaves")
            return list(factor.leaves)

        def use_dma(factor):
            c.call("use_dma")
            return factor.dma

        def is_cross_sectional(factor):
            c.call("is_cross_sectional")
            return False

        names = {"Environment": self.holder, "execute_factor": execute_factor, "get_leaves": get_leaves,
                 "use_dma": use_dma, "is_cross_sectional": is_cross_sectional}
        for module in set(self.impl):
            for name, value in names.items():
                if name in vars(module):
                    self.saved.append((module, name, vars(module)[name]))
                    setattr(module, name, value)

    def uninstall(self):
        for module, name, value in reversed(self.saved):
            setattr(module, name, value)
        self.saved = []
        self.end_rewrite()
        for owner, name in reversed(list(self.patched)):
            unpatch(self, owner, name)

    def start_rewrite(self, series):
        """A profiler hook for the store of `series`: the first call of the
        pandas function `self.rewrite` writes its element 1 over; the next
        host call (a deterministic moment) puts it back."""
        name, self.rewrite = self.rewrite, None
        if name is None:
            return
        values = series._mgr.blocks[0].values
        self.rewriting = (values, [])

        def hook(frame, event, arg):
            if self.chaos.quiet():  # pandas run by a hook, at a moment of the interpreter's choosing
                return
            saved = self.rewriting[1] if self.rewriting else None
            code = frame.f_code
            if saved == [] and event == "call" and code.co_name == name and "pandas" in code.co_filename:
                saved.append(values[1])
                values[1] = 99.0

        sys.setprofile(hook)

    def end_rewrite(self):
        if self.rewriting is None:
            return
        sys.setprofile(None)
        (values, saved), self.rewriting = self.rewriting, None
        if saved:
            try:
                values[1] = saved[0]
            except Exception:  # reinterpreted since: it stays as it is
                pass

    def set_global(self, name, value):
        for module in set(self.impl):
            if name in vars(module):
                setattr(module, name, value)


class Bars(dict):
    def __init__(self, chaos, fields):
        dict.__init__(self, fields)
        self.chaos = chaos

    def __getitem__(self, field):
        self.chaos.call("bars[]", field)
        return dict.__getitem__(self, field)


class Context(object):
    """What `_exec_expr` is handed to read leaves from."""

    def __init__(self, chaos):
        self.chaos = chaos

    def get(self, leaf):
        self.chaos.call("context.get", leaf.name)
        return [len(leaf.name) * 1.0]


# --- semantic changes (at deterministic moments; drawn from chaos.rng) --------------------

def rebind_trading_dt(c, w):
    w.env.__dict__["trading_dt"] = c.rng.choice(DATES + ["t9"])


def rebind_calendar_dt(c, w):
    w.env.__dict__["calendar_dt"] = c.rng.choice(["c1", "c2"])


def delete_trading_dt(c, w):
    d = w.env.__dict__
    if "trading_dt" in d:
        del d["trading_dt"]
    else:
        d["trading_dt"] = "t2"


def new_data_proxy(c, w):
    dates = dict(w.dates)
    dates[c.rng.choice(DATES)] = c.rng.choice(sorted(VALUES))
    w.env.__dict__["data_proxy"] = w.new_proxy(dates, c.rng)


def new_env_dict(c, w):
    d = dict(w.env.__dict__)
    d["trading_dt"] = c.rng.choice(DATES)
    d["_dying"] = Dying(c)
    w.env.__dict__ = d


def switch_env(c, w):
    env = w.env2 if w.holder.__dict__.get("env") is w.env else w.env
    for twin in list(w.twins(w.holder)):
        twin.__dict__["env"] = env


def class_property(c, w):
    owner = c.rng.choice([type(w.env), w.Base])
    # every equal copy of the class too (equal_class): env2 may still be an
    # instance of the class env left
    twins = list(w.twins(owner))
    if isinstance(vars(owner).get("trading_dt"), property):  # a Forward is as good as nothing
        for twin in twins:
            if isinstance(vars(twin).get("trading_dt"), property):
                delattr(twin, "trading_dt")
    else:
        value = c.rng.choice(DATES)
        for twin in twins:
            setattr(twin, "trading_dt", property(lambda self: value))


def class_getattr(c, w):
    if "__getattr__" in vars(w.Base):
        del w.Base.__getattr__
    else:
        w.Base.__getattr__ = lambda self, name: "t4" if name == "trading_dt" else None


def class_method(c, w):
    if "get_previous_trading_date" in vars(w.Proxy) and c.rng.random() < 0.5:
        old = w.Proxy.get_previous_trading_date

        def other(self, dt):
            c.call("other get_previous_trading_date", dt)
            return "d0"
        w.Proxy.get_previous_trading_date = other
        w.old_method = old
    elif getattr(w, "old_method", None) is not None:
        w.Proxy.get_previous_trading_date, w.old_method = w.old_method, None


def instance_method(c, w):
    proxy = w.env.__dict__.get("data_proxy")
    if proxy is None:
        return
    twins = list(w.twins(proxy))
    if "get_previous_trading_date" in proxy.__dict__:
        for twin in twins:
            twin.__dict__.pop("get_previous_trading_date", None)
    else:
        def own(dt):
            c.call("own get_previous_trading_date", dt)
            return "d1"
        for twin in twins:
            twin.__dict__["get_previous_trading_date"] = own


def new_cache(c, w):
    kind = c.rng.random()
    cache = dict(w.deck.__dict__.get("_cache") or {}) if isinstance(w.deck.__dict__.get("_cache"), dict) else {}
    if kind < 0.3:
        cache = {}
    elif kind < 0.6:
        for key in list(cache)[:1]:
            del cache[key]
        if not cache:
            # a new one: emptied, it keeps the deleted key's slot, which a
            # probe goes on past, and its copy (copy_cache) would not
            cache = {}
    elif kind < 0.8:
        cache = w.Series(cache)
    w.deck.__dict__["_cache"] = cache


def new_factors(c, w):
    factors = dict(w.factors)
    name = c.rng.choice(sorted(factors))
    if c.rng.random() < 0.5:
        del factors[name]
    else:
        factors[name] = (factors[name][0], c.rng.choice(["1d", "5m", "", "m"]))
    w.deck.__dict__["_factors"] = factors


def swap_cache_and_factors(c, w):
    d = w.deck.__dict__
    d["_cache"], d["_factors"] = d.get("_factors"), d.get("_cache")


def deck_method(c, w):
    owner = c.rng.choice(["class", "instance"])
    if owner == "class":
        if "_get_indicator" in vars(w.Deck):
            del w.Deck._get_indicator
        else:
            w.Deck._get_indicator = lambda self, oid, name: ("class's", name)
    elif "_get_indicator" in w.deck.__dict__:
        del w.deck.__dict__["_get_indicator"]
    else:
        w.deck.__dict__["_get_indicator"] = lambda oid, name: ("instance's", name)


def series_methods(c, w):
    name = c.rng.choice(["__getitem__", "__missing__"])
    if name in vars(w.Series):
        delattr(w.Series, name)
    else:
        def hook(self, key):
            c.call("Series." + name, key)
            return "own " + name
        setattr(w.Series, name, hook)


def end_date(c, w):
    w.config.__dict__["base"].__dict__["end_date"] = c.rng.choice(sorted(VALUES))


def class_attribute(c, w):
    klass = c.rng.choice([w.Env, w.Base, w.Proxy, w.Deck, w.Series, w.Holder])
    setattr(klass, "tick", c.rng.random())


def retype_env(c, w):
    other = type(w.Env)("Env", (w.Base,), {"trading_dt": property(lambda self: "t5")})
    w.env.__class__ = other


def rebind_environment(c, w):
    holder = w.Holder()
    holder.__dict__["env"] = c.rng.choice([w.env, w.env2])
    w.set_global("Environment", holder)
    w.holder = holder


def read_again(c, w):
    c.depth += 1
    c.busy = False
    try:
        c.log.append(("nested", read(c, w, c.rng)))
    finally:
        c.busy = True
        c.depth -= 1


def _stored_series(w):
    cache = w.deck.__dict__.get("_cache")
    if pd is None or type(cache) is not dict:
        return []
    return [v for v in list(cache.values()) if type(v) is pd.Series]


def reinterpret_values(c, w):
    """numpy reinterprets a stored series' bytes in place, or moves or frees
    them, without asking anyone."""
    stored = _stored_series(w)
    if not stored:
        return
    values = c.rng.choice(stored)._mgr.blocks[0].values
    how = c.rng.choice(["dtype", "strides", "shape", "resize", "data"])
    c.log.append(("reinterpret", how))
    if how == "dtype":
        values.dtype = np.int64 if values.dtype == np.float64 else np.float64
    elif how == "strides":
        values.strides = (0,) * values.ndim
    elif how == "shape":
        values.shape = (values.shape[0], 1) if values.ndim == 1 else (values.shape[0],)
    elif how == "resize":
        values.resize(values.shape[0] * 2 + 4096, refcheck=False)
    else:
        fresh = np.arange(values.size, dtype=values.dtype)[::-1].copy()
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            values.data = fresh.data


def _pandas_patches():
    def shift_loc(inherited):
        def get_loc(self, key, *args, **kwargs):
            loc = inherited(self, key, *args, **kwargs)
            return (loc + 1) % len(self) if type(loc) is int else loc
        return get_loc

    return [(pd.DatetimeIndex, "get_loc", shift_loc), (pd.Index, "get_loc", shift_loc),
            (pd.Series, "_get_value", lambda inherited: lambda self, *a, **k: ("patched", inherited(self, *a, **k))),
            (type(pd.Series([], dtype=float)._mgr), "internal_values",
             lambda inherited: lambda self: inherited(self)[::-1]),
            (pd.DatetimeIndex, "__iter__", lambda inherited: lambda self: iter(list(inherited(self))[::-1]))]


def patch_pandas(c, w):
    """A method on pandas' own lookup path patched, or put back."""
    owner, name, make = c.rng.choice(_pandas_patches())
    c.log.append(("patch", owner.__name__, name, (owner, name) not in w.patched))
    if (owner, name) in w.patched:
        unpatch(w, owner, name)
        return
    w.patched[(owner, name)] = owner.__dict__.get(name, _MISSING)
    setattr(owner, name, make(getattr(owner, name)))


def unpatch(w, owner, name):
    original = w.patched.pop((owner, name))
    if original is _MISSING:
        delattr(owner, name)
    else:
        setattr(owner, name, original)


def profile_store(c, w):
    """The next store runs under a profiler hook that writes the series'
    values in the middle of it (and they are put back after)."""
    w.rewrite = c.rng.choice(["__iter__", "is_unique", "get_loc", "_get_value", "__getitem__"])


SEMANTIC = [rebind_trading_dt, rebind_calendar_dt, delete_trading_dt, new_data_proxy, new_env_dict, switch_env,
            class_property, class_getattr, class_method, instance_method, new_cache, new_factors,
            swap_cache_and_factors, deck_method, series_methods, end_date, class_attribute, retype_env,
            rebind_environment, read_again]


# --- neutral changes (anywhere; drawn from chaos.noise) --------------------------------------

def copy_dict(c, w):
    # never while a planted key compares: an instance's __dict__ rebound from
    # there crashes CPython itself now and then (3.11, 3.12, under the debug
    # allocator), in the reference as in the modules
    if c.probing:
        return
    # (not the proxy's or the environment holder's: equivalent_* below share
    # theirs between the old object, which a read may still hold, and the new)
    obj = c.noise.choice([w.env, w.env2, w.deck, w.config])
    if not _copyable(obj.__dict__):
        return
    d = dict(obj.__dict__)
    d["_dying"] = Dying(c)
    obj.__dict__ = d


def _copyable(d):
    """No key whose equality lies: copying it could ask that key."""
    return not any(isinstance(k, tuple) and k and type(k[0]) is OID and k[0].like for k in d)


def equivalent_proxy(c, w):
    old = w.env.__dict__.get("data_proxy")
    if type(old) is not w.Proxy:
        return
    proxy = w.Proxy()
    # a copy (two objects sharing one __dict__ crash 3.11 and 3.12 under the
    # debug allocator); semantic changes reach every twin still alive, so a
    # read that holds the old proxy sees them as it would were there one
    d = dict(old.__dict__)
    d["_dying"] = Dying(c)
    proxy.__dict__ = d
    w.twins(old).add(proxy)
    w.weakrefs.append(weakref.ref(old, lambda ref: c.stir("weakref")))
    w.env.__dict__["data_proxy"] = proxy


def copy_cache(c, w):
    d = w.deck.__dict__
    for name in ("_cache", "_factors"):
        value = d.get(name)
        if type(value) is dict and _copyable(value) and c.noise.random() < 0.5:
            # a clone, slot for slot (Objects/dictobject.c, PyDict_Copy,
            # 3.7-3.13: clone_combined_dict_keys): a key whose __eq__ lies,
            # stored later, is asked once per visit of its slot, so a copy
            # laid out otherwise would change how often. Not so an empty
            # dict: PyDict_Copy (3.7-3.13) returns PyDict_New(), with none of
            # the deleted slots a probe goes on past, and as big on 3.7.16, so
            # the size can't tell; nor a dict a third of whose slots are
            # deleted (merged, compacted). The host never leaves one so
            # (new_cache): one key deleted from a compact dict, at most.
            copy = value.copy()
            if sys.getsizeof(copy) == sys.getsizeof(value):
                d[name] = copy


def copy_series(c, w):
    cache = w.deck.__dict__.get("_cache")
    if type(cache) is not dict:
        return
    for key, value in list(cache.items()):
        if type(value) is w.Series and _copyable(cache):
            cache[key] = w.Series(value)


FORWARDED = [("holder", "env"), ("env", "data_proxy"), ("env", "calendar_dt"), ("env", "trading_dt"),
             ("deck", "_cache"), ("deck", "_factors")]


def settle(klass):
    """Gives `klass` and its subclasses a version tag again after a neutral
    change wrote it. A hook may run while the interpreter specialises an
    attribute read: 3.11-3.13 (Python/specialize.c, specialize_dict_access)
    look the name up in the instance dict, which may ask a planted key, and
    then record the type's version tag; a class written there has tag 0, and
    the read so specialised then accepts every class written and not looked
    up since, and takes the instance dict's value ahead of that class's
    property. The modules read through PyObject_GetAttr: the reference alone
    would read wrong. A lookup on the class gives it a tag again
    (Objects/typeobject.c, _PyType_Lookup, assign_version_tag) before the
    specialiser records it."""
    stack = [klass]
    while stack:
        klass = stack.pop()
        getattr(klass, "_chaos_settles_", None)
        stack.extend(type.__subclasses__(klass))


def forward(c, w):
    owner, name = c.noise.choice(FORWARDED)
    klass = c.noise.choice(type(getattr(w, owner)).__mro__[:-1])
    if klass.__module__ != __name__ or klass in (w.Series,):
        return
    if isinstance(vars(klass).get(name), Forward):
        delattr(klass, name)
    elif name not in vars(klass):
        setattr(klass, name, Forward(name))
    settle(klass)


def transient(c, w):
    klass = c.noise.choice([w.Env, w.Base, w.Proxy, w.Deck, w.Holder, type(w.env)])
    name = c.noise.choice(["passing", "trading_dt", "get_previous_trading_date", "_cache", "get_instance"])
    if name in vars(klass):
        return
    setattr(klass, name, property(lambda self: "passing"))
    delattr(klass, name)
    settle(klass)


def class_write(c, w):
    klass = c.noise.choice([w.Env, w.Base, w.Proxy, w.Deck, w.Holder, w.Series, w.OtherDeck])
    setattr(klass, "noise", c.noise.random())
    settle(klass)


def equal_class(c, w):
    obj = c.noise.choice([w.env, w.env2])
    old = type(obj)
    ns = {k: v for k, v in vars(old).items() if k not in ("__dict__", "__weakref__")}
    new = type(old)(old.__name__, old.__bases__, ns)
    # the other environment may still be an instance of `old`: a semantic
    # change to either class reaches both (class_property)
    w.twins(old).add(new)
    # the old class lives until the read ends: this may run inside the
    # interpreter's own read of obj's attribute (a planted key compares, the
    # collector calls back), which names the class it started with in its
    # AttributeError without holding it (Objects/object.c,
    # _PyObject_GenericGetAttrWithDict: 3.7.16, 3.11.7, 3.12.1, 3.13.0), so
    # a collection that freed it there crashes CPython, in the reference's
    # reads as in the modules' (tests/proofs/retype_during_read.py). Classes
    # left at host calls (retype_env) or held no longer go whenever the
    # collector takes them.
    w.retired.append(old)
    obj.__class__ = new


def equivalent_environment(c, w):
    holder = w.Holder()
    holder.__dict__ = dict(w.holder.__dict__)
    w.twins(w.holder).add(holder)
    w.set_global("Environment", holder)
    w.holder = holder


def read_other_deck(c, w):
    c.paused += 1
    try:
        name = c.noise.choice(["day", "minute", "day2", "nothing"])
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            outcome(lambda: w.other.get_indicator(c.noise.choice(["A", "B"]), name))
        outcome(lambda: w.other._get_indicator("A", name))
    finally:
        c.paused -= 1


NEUTRAL = [copy_dict, equivalent_proxy, copy_cache, copy_series, forward, transient, class_write, equal_class,
           equivalent_environment, read_other_deck]


# --- reads ------------------------------------------------------------------------------------

def make_oid(c, rng):
    kind = rng.random()
    if kind < 0.4:
        return rng.choice(["A", "B"])
    if kind < 0.8:
        return OID(c, rng.choice(["A", "B"]))
    return OID(c, "C", like=rng.choice(["A", "B"]))


def read(c, w, rng):
    """One read, chosen by `rng`: its outcome."""
    kind = rng.random()
    deck = w.deck
    if kind < 0.12:
        tree = make_tree(c, rng, w.leaves, w.Node)
        return outcome(lambda: w.impl.intraday._exec_expr(tree, Context(c)))
    if kind < 0.2:
        factor, freq = w.factors[rng.choice(["minute", "minute2"])]
        oid = make_oid(c, rng)
        return outcome(lambda: w.impl.intraday.exec_intraday_factor(factor, freq, oid, "c1"))
    if kind < 0.26:
        name = rng.choice(["new", "day", "other"])
        factor = ChaosFactor(1.0, 0, False, [w.leaves[0]])
        freq = rng.choice(["1d", "5m", "2h"])
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            return outcome(lambda: deck.reg_indicator(name, factor, freq=freq))
    oid = make_oid(c, rng)
    name = rng.choice(["day", "day", "minute", "day2", "minute2", "nothing"])
    if kind < 0.6:
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            return outcome(lambda: deck.get_indicator(oid, name))
    return outcome(lambda: deck._get_indicator(oid, name))


# --- focuses: which hooks and changes a seed uses ---------------------------------------------

Focus = collections.namedtuple("Focus", "name semantic semantic_rate neutral neutral_rate")

FOCUSES = collections.OrderedDict((f.name, f) for f in [
    Focus("all", SEMANTIC, 0.15, NEUTRAL, 0.3),
    Focus("between reads", SEMANTIC, 0.0, [], 0.0),  # changes only between reads
    Focus("during reads", SEMANTIC, 0.2, [], 0.0),
    Focus("neutral", [], 0.0, NEUTRAL, 0.5),
    Focus("dicts and proxies", [new_data_proxy, new_env_dict, switch_env], 0.3,
          [copy_dict, equivalent_proxy, copy_cache, copy_series], 0.6),
    Focus("classes", [class_property, class_getattr, class_method, instance_method, deck_method, series_methods,
                      class_attribute, retype_env], 0.3, [forward, transient, class_write, equal_class], 0.6),
    Focus("re-entry", [read_again, rebind_environment], 0.3, [read_other_deck, equivalent_environment], 0.5),
] + ([] if pd is None else [
    # real pandas series (the deck's date index answers them) changed under it
    Focus("pandas series", [reinterpret_values, patch_pandas, profile_store, profile_store, new_cache, read_again,
                            rebind_trading_dt], 0.3, [copy_dict, copy_cache, class_write, read_other_deck], 0.3),
]))

SEQUENCE = 8  # reads per sequence
BUDGET = (4, 12)  # at most so many semantic and neutral changes in one read


Implementation = collections.namedtuple("Implementation", "intraday signal_deck")


def native():
    """The extension modules, imported at first use: --self runs without them."""
    from velotra_mod_morvex import intraday, signal_deck
    return Implementation(intraday, signal_deck)


def reference(fresh=False):
    """bench/pyimpl.py; `fresh`: another copy of it, compiled anew (the
    interpreter's own caches of its code start cold)."""
    if fresh:
        import importlib.util
        path = os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "pyimpl.py")
        spec = importlib.util.spec_from_file_location("pyimpl_again", path)
        plain = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(plain)
        return Implementation(plain, plain)
    from conftest import load_reference
    plain = load_reference()
    return Implementation(plain, plain)


def focus_of(seed):
    return list(FOCUSES.values())[seed % len(FOCUSES)]


def run(seed, impl=None, focus=None, hooks=None):
    """One seeded sequence of reads in a world of its own: (outcomes, log).
    `impl`: the extension modules unless given. `hooks`, a Counter, counts
    the neutral changes made, by hook."""
    impl = impl or native()
    focus = focus or focus_of(seed)
    c = Chaos(seed, focus)
    w = World(c, seed, impl)
    c.world = w
    reads = random.Random(seed * 3 + 2 ** 20)
    outcomes = []
    thresholds = gc.get_threshold()
    w.install()
    _running.append(c)
    gc.callbacks.append(_gc_callback)
    gc.set_threshold(30, 5, 5)
    try:
        c.closed = False
        for _ in range(SEQUENCE):
            if focus.semantic and not focus.semantic_rate and reads.random() < 0.5:
                change = reads.choice(focus.semantic)
                c.log.append(("change", change.__name__))
                c.busy = True
                try:
                    change(c, w)
                finally:
                    c.busy = False
            c.budget = BUDGET
            outcomes.append(read(c, w, reads))
            w.retired = []
        if c.errors:
            raise AssertionError("the chaos host's neutral changes failed: {}".format(c.errors))
        return outcomes, c.log
    finally:
        c.closed = True
        if hooks is not None:
            hooks.update(c.stirred)
        gc.set_threshold(*thresholds)
        gc.callbacks.remove(_gc_callback)
        _running.remove(c)
        w.uninstall()


def difference(seed, focus=None, plain=None, ours=None):
    """None when both implementations run `seed` alike; else where they part."""
    ours = run(seed, ours, focus)
    theirs = run(seed, plain or reference(), focus)
    if ours == theirs:
        return None
    for what, a, b in (("outcome", ours[0], theirs[0]), ("host call", ours[1], theirs[1])):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return "{} {}: native {!r}, reference {!r}".format(what, i, x, y)
        if len(a) != len(b):
            return "{}s: native {} of them, reference {}".format(what, len(a), len(b))
    return "differs"


def kind_of(found):
    """A difference, by what kind of fault it shows."""
    if found.startswith("outcome"):
        return "value or error"
    if "reference ('oid hash'" in found or "reference ('oid eq'" in found:
        return "skips a key's __hash__/__eq__"
    return "host calls"


def main(argv):
    import argparse
    import subprocess
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", default="0:1000")
    parser.add_argument("--focus", default=None, choices=list(FOCUSES))
    parser.add_argument("--quiet", action="store_true", help="print only the seeds that differ")
    parser.add_argument("--isolate", action="store_true",
                        help="run in child interpreters: a crash is reported and the run goes on")
    parser.add_argument("--self", action="store_true",
                        help="the reference against a fresh copy of itself, no extension module imported: "
                             "the harness's own check")
    args = parser.parse_args(argv)
    start, stop = (int(x) for x in args.seeds.split(":"))
    failed = collections.Counter()
    if args.isolate:
        options = (["--focus", args.focus] if args.focus else []) + (["--self"] if args.self else [])
        while start < stop:
            child = subprocess.run([sys.executable, os.path.abspath(__file__), "--seeds", "{}:{}".format(start, stop)]
                                   + options, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True)
            last = start
            for line in child.stdout.splitlines():
                if line.startswith("seed "):
                    print(line, flush=True)
                    failed[re.match(r"seed \d+ \([^)]*\) \[([^\]]*)\]", line).group(1)] += 1
            for line in child.stderr.splitlines():
                if line.startswith("run "):
                    last = int(line.split()[1])
            if child.returncode in (0, 1):
                break
            print("seed {} ({}) [crash]: exit {}".format(last, (FOCUSES[args.focus] if args.focus
                                                               else focus_of(last)).name, child.returncode),
                  flush=True)
            failed["crash"] += 1
            start = last + 1
    else:
        plain = reference()
        ours = reference(fresh=True) if args.self else native()
        for seed in range(start, stop):
            focus = FOCUSES[args.focus] if args.focus else focus_of(seed)
            if not args.quiet:
                print("run {} ({})".format(seed, focus.name), file=sys.stderr, flush=True)
            found = difference(seed, focus, plain, ours)
            if found:
                failed[kind_of(found)] += 1
                print("seed {} ({}) [{}]: {}".format(seed, focus.name, kind_of(found), found), flush=True)
    print("seeds {}: {} differ: {}".format(args.seeds, sum(failed.values()), dict(failed)), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
