"""Whatever Python code changes between two reads of an indicator, the next
read sees, as the plain-Python decks do.

Anything the decks might remember of plain host objects (what a class has
under a name, where an instance keeps it, a cache hit, how a dict subclass
subscripts) must give way to the change. Here
the host is made of plain classes and instances, each scenario changes them step
by step, and after each step the native deck and the plain reference
(bench/pyimpl.py) read in a world of their own: they must give the same value
or the same error every time.
"""
import abc
import types

import pytest
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext

from velotra_mod_morvex import signal_deck

import fake_host
from conftest import load_reference

DATES = {"t{}".format(i): "d{}".format(i) for i in range(10)}


def build_world(module, deck_class_name, meta=type):
    """A host of plain objects and a deck (of a subclass made here, so that
    classes can be changed freely) with one daily indicator registered; the
    classes are made afresh by `meta` (3.7 gives classes of ABCMeta no version tag)."""
    host = fake_host.host_classes(meta, env_config=fake_host.Namespace(base=fake_host.Namespace(end_date="E")))
    deck_class = meta("Deck", (getattr(module, deck_class_name),), {})
    w = types.SimpleNamespace(Deck=deck_class, computed=[], **vars(host))
    w.proxy = w.Proxy(dates=DATES)
    w.env = w.Env(data_proxy=w.proxy, trading_dt="t1")
    w.environment = w.Environment(env=w.env)
    w.values = {date: float(i) for i, date in enumerate(sorted(DATES.values()))}

    def execute(factor, ids, start, end):
        w.computed.append((ids[0], start))
        return {ids[0]: w.Series(w.values)}

    w.execute = execute
    w.deck = deck_class()
    w.deck._factors["x"] = (LeafFactor("close"), "1d")
    w.oid, w.name = "A", "x"
    return w


def run(module, deck_class_name, meta, steps, monkeypatch):
    w = build_world(module, deck_class_name, meta)
    monkeypatch.setattr(module, "Environment", w.environment)
    monkeypatch.setattr(module, "execute_factor", w.execute)

    def read(entry):
        try:
            with ExecutionContext(EXECUTION_PHASE.ON_BAR):
                return ("value", getattr(w.deck, entry)(w.oid, w.name))
        except Exception as exc:
            return ("raised", type(exc).__name__, str(exc))

    def reads():  # the second of each is the one a memory would answer
        return [read("_get_indicator"), read("_get_indicator"), read("get_indicator"), read("get_indicator")]

    seen = reads()
    for step in steps:
        step(w)
        seen.extend(reads())
    return seen, w.computed


def setter(path, value):
    """A step: `w.<path> = value(w)`, or `= value` for what is not callable
    (mutable values are made by a callable: each world gets its own)."""
    *owner, name = path.split(".")

    def step(w):
        target = w
        for part in owner:
            target = getattr(target, part)
        setattr(target, name, value(w) if callable(value) else value)

    return step


def deleter(path):
    *owner, name = path.split(".")

    def step(w):
        target = w
        for part in owner:
            target = getattr(target, part)
        delattr(target, name)

    return step


def dict_of(path):
    """A step that asks for an instance's __dict__ (3.11 then keeps its attributes in a dict)."""
    return lambda w: vars(eval("w." + path))


def retype_env(w):
    class Other(object, metaclass=type(type(w.env))):
        trading_dt = property(lambda self: "t3")

    w.env.__class__ = Other


def second_env(w):
    w.env2 = w.Env(data_proxy=w.proxy, trading_dt="t4")


def alternate(w):
    w.environment.env = w.env2 if w.environment.env is w.env else w.env


class EqualNames(object):
    """Steps reading with str objects equal to, but not, the ones cached."""

    @staticmethod
    def copies(w):
        w.oid, w.name = "".join(["A"]), "".join(["x"])

    @staticmethod
    def originals(w):
        w.oid, w.name = "A", "x"


SCENARIOS = {
    "instance attributes rebound": [
        setter("env.trading_dt", "t2"),
        setter("env.data_proxy", lambda w: w.Proxy(dates={"t2": "d5"})),
        setter("environment.env", lambda w: w.Env(data_proxy=w.proxy, trading_dt="t6")),
    ],
    "attribute deleted, then set again": [
        deleter("env.trading_dt"),
        setter("env.trading_dt", "t2"),
        deleter("deck._factors"),
        setter("deck._factors", lambda w: {}),
    ],
    "class gains a property over the instance's attribute": [
        setter("Env.trading_dt", property(lambda self: "t3")),
        deleter("Env.trading_dt"),
        setter("Base.trading_dt", property(lambda self: "t4")),
        deleter("Base.trading_dt"),
    ],
    "class gains a plain attribute: the instance's still wins": [
        setter("Env.trading_dt", "t4"),
        deleter("env.trading_dt"),
    ],
    "class gains __getattr__ or __getattribute__": [
        setter("Env.__getattr__", lambda w: lambda self, name: "t5"),
        deleter("env.trading_dt"),
        setter("Env.__getattribute__",
               lambda w: lambda self, name: "t2" if name == "trading_dt" else object.__getattribute__(self, name)),
    ],
    "instance retyped": [retype_env],
    "instance dict replaced or read out": [
        dict_of("env"),
        setter("env.trading_dt", "t3"),
        setter("env.__dict__", lambda w: {"data_proxy": w.proxy, "trading_dt": "t2"}),
        setter("env.__dict__", lambda w: type("D", (dict,), {})(data_proxy=w.proxy, trading_dt="t7")),
        dict_of("deck"),
        setter("deck.__dict__", lambda w: dict(vars(w.deck))),
    ],
    "two instances of one class, read in turn": [second_env, alternate, alternate, alternate],
    "methods shadowed and replaced": [
        setter("proxy.get_previous_trading_date", lambda w: lambda dt: "d8"),
        deleter("proxy.get_previous_trading_date"),
        setter("Proxy.get_previous_trading_date", lambda w: lambda self, dt: "d9"),
        setter("environment.get_instance", lambda w: lambda: w.Env(data_proxy=w.proxy, trading_dt="t2")),
        setter("Environment.get_instance", lambda w: lambda self: None),
        deleter("environment.get_instance"),
    ],
    "the deck's own read shadowed or replaced": [
        setter("deck._get_indicator", lambda w: lambda oid, name: "instance's"),
        deleter("deck._get_indicator"),
        setter("Deck._get_indicator", lambda w: lambda self, oid, name: "class's"),
        dict_of("deck"),
        setter("deck._get_indicator", lambda w: lambda oid, name: "instance's, in its dict"),
        deleter("Deck._get_indicator"),
        deleter("deck._get_indicator"),
    ],
    "cache entries and the cache changed": [
        lambda w: w.deck._cache.__setitem__(("A", "x"), w.Series({"d1": "stored"})),
        setter("deck._cache", lambda w: {("A", "x"): w.Series({"d1": "new dict"})}),
        setter("deck._cache", lambda w: {}),
        setter("Deck._cache", property(lambda self: {("A", "x"): {"d1": "property"}})),
    ],
    "equal but distinct names": [EqualNames.copies, EqualNames.originals, EqualNames.copies],
    "series class changes": [
        setter("Series.__getitem__", lambda w: lambda self, key: "own getitem"),
        deleter("Series.__getitem__"),
        setter("Series.__missing__", lambda w: lambda self, key: "missing"),
        setter("env.trading_dt", "t0"),
        setter("proxy.dates", lambda w: {"t0": "absent"}),
    ],
}


@pytest.mark.parametrize("meta", [type, abc.ABCMeta], ids=["plain classes", "ABC classes"])
@pytest.mark.parametrize("deck_class_name", ["BTSignalDeck", "PTSignalDeck"])
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_each_read_sees_what_changed_before_it(monkeypatch, scenario, deck_class_name, meta):
    steps = SCENARIOS[scenario]
    ours = run(signal_deck, deck_class_name, meta, steps, monkeypatch)
    plain = run(load_reference(), deck_class_name, meta, steps, monkeypatch)
    assert ours == plain
    if deck_class_name == "BTSignalDeck" and scenario != "equal but distinct names":
        assert len(set(map(repr, ours[0]))) > 1  # the steps did change what a read gives
