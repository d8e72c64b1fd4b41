"""Small worlds in which every entry point of the package runs once.

Each world rebinds the module-level names an entry point reads (they are read
at each use) and hands it fake library objects and the fake host of
fake_host.py, watched by `Faults.hit`. Every operation the
entry point asks of the host or the library — an attribute read, a call, a
membership test, an item read or write, a hash, a truth test, an isinstance
through the library's classes — goes through `Faults.hit`, which counts it and,
when armed at that count, raises a fresh `Planted` exception instead.

A scenario is a function `(faults, impl) -> Run`; its world is built anew for
every run. Its host is the watched fake host, or with `plain` the fake host
made of plain classes (fake_host.py): then the modules take their fast paths,
and only the host's calls are operations. `impl` names the modules whose entry points run: the extension
modules (NATIVE), or, for the hot paths (HOT_PATHS), the plain-Python
reference of them (`reference()`), so that the two can be run side by side.
The proofs iterate over SCENARIOS: the fault injection test (every
operation made to fail), the reference-leak check (every path, clean and
failing, many times) and anything else that needs "every entry point". A new
entry point is a new scenario in the table.

Pure Python on purpose: no numpy or pandas, so the same worlds run on a debug
interpreter.
"""
import collections
import operator
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fake_host import FakeHost  # noqa: E402
from morvex import SUM, Pricing  # noqa: E402
from velotra.const import EXECUTION_PHASE, RUN_TYPE  # noqa: E402
from velotra.execution_context import ExecutionContext  # noqa: E402
from velotra.utils.exception import VTInvalidArgument  # noqa: E402

from velotra_mod_morvex import intraday  # noqa: E402
from velotra_mod_morvex import mod as mod_module  # noqa: E402
from velotra_mod_morvex import signal_deck as sd  # noqa: E402


class Planted(Exception):
    """The exception a fault injects; each injection raises a new one."""


class Faults(object):
    def __init__(self, arm_at=None):
        self.count = 0
        self.labels = []
        self.arm_at = arm_at
        self.raised = None

    def hit(self, label):
        self.count += 1
        self.labels.append(label)
        if self.count == self.arm_at:
            self.raised = Planted(label)
            raise self.raised


# --- fake objects whose every use is a hit ------------------------------------------

class Obj(object):
    """Attributes read from it are hits."""

    def __init__(self, faults, label, **attrs):
        object.__setattr__(self, "_faults", faults)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, name):
        get = object.__getattribute__
        get(self, "_faults").hit(get(self, "_label") + "." + name)
        try:
            return get(self, "_attrs")[name]
        except KeyError:
            raise AttributeError(name)


class Fn(object):
    """A callable whose calls are hits."""

    def __init__(self, faults, label, answer):
        self._faults, self._label, self._answer = faults, label, answer

    def __call__(self, *args, **kwargs):
        self._faults.hit(self._label + "()")
        return self._answer(*args, **kwargs)


class Truth(object):
    def __init__(self, faults, label, value):
        self._faults, self._label, self._value = faults, label, value

    def __bool__(self):
        self._faults.hit(self._label + " truth")
        return self._value

    __nonzero__ = __bool__


class Items(object):
    """A collection: iteration, membership and item reads are hits."""

    def __init__(self, faults, label, items, contains=None):
        self._faults, self._label, self._items, self._contains = faults, label, list(items), contains

    def __iter__(self):
        self._faults.hit(self._label + " iter")
        return iter(self._items)

    def __contains__(self, item):
        self._faults.hit(self._label + " contains")
        return self._contains(item)

    def __getitem__(self, key):
        self._faults.hit("{}[{!r}]".format(self._label, key))
        return self._items[key] if isinstance(key, int) else self._contains(key)


class HitDict(dict):
    """A registry or cache dict whose reads and writes are hits."""

    def __init__(self, faults, label):
        dict.__init__(self)
        self._faults, self._label = faults, label

    def __getitem__(self, key):
        self._faults.hit(self._label + " getitem")
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self._faults.hit(self._label + " contains")
        return dict.__contains__(self, key)

    def __setitem__(self, key, value):
        self._faults.hit(self._label + " setitem")
        dict.__setitem__(self, key, value)


class Name(str):
    """A string whose slicing is a hit (a leaf's name, cut to a field name)."""

    def __getitem__(self, key):
        self.faults.hit("name[:]")
        return str.__getitem__(self, key)


def hit_class(faults, label, base=object, check=None):
    """A library class: isinstance against it is a hit (answered by `check`
    when given)."""

    class Meta(type):
        def __instancecheck__(cls, obj):
            faults.hit("isinstance " + label)
            return check(obj) if check else type.__instancecheck__(cls, obj)

    return Meta(label, (base,), {})


def make_leaf_class(faults):
    """Leaves: their name, hash and equality are the library's, so hits."""
    base = hit_class(faults, "LeafFactor")

    class Leaf(base):
        def __init__(self, name):
            self._name = Name(name)
            self._name.faults = faults

        @property
        def name(self):
            faults.hit("leaf.name")
            return self._name

        def __hash__(self):
            faults.hit("leaf hash")
            return hash(str(self._name))

        def __eq__(self, other):
            faults.hit("leaf eq")
            return type(other) is type(self) and other._name == self._name

    return Leaf


class Patch(object):
    """Rebinds attributes; undo() puts them back (pytest-free monkeypatch)."""

    def __init__(self):
        self._undo = []

    def set(self, obj, name, value):
        self._undo.append((obj, name, obj.__dict__.get(name, Patch)))
        setattr(obj, name, value)

    def undo(self):
        for obj, name, old in reversed(self._undo):
            if old is Patch:
                delattr(obj, name)
            else:
                setattr(obj, name, old)
        self._undo = []


# A scenario's run: `call()` makes the one entry-point call; `state()` is a
# snapshot of what a failed call must leave as it was (None: nothing to
# check); `patch` is undone when the run is over.
Run = collections.namedtuple("Run", "call state patch")


def outcome(call):
    """What a call gave: ("value", value) or ("raised", type, message, the
    exception itself)."""
    try:
        return ("value", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc), exc)


# Where the entry points are: the modules a world rebinds names in and calls.
Implementation = collections.namedtuple("Implementation", "intraday signal_deck")
NATIVE = Implementation(intraday, sd)


def reference():
    """The plain-Python reference of the hot paths (bench/pyimpl.py, from its
    source) as an implementation of both modules."""
    from conftest import load_reference
    plain = load_reference()
    return Implementation(plain, plain)


# which host the worlds being built get: run_once sets it
HOST = {"plain": False}


def fake_host(**kwargs):
    return FakeHost(plain=HOST["plain"], **kwargs)


# --- intraday --------------------------------------------------------------------------

def _intraday_world(faults, patch, tree_of, module):
    Leaf = make_leaf_class(faults)
    raw, close, open_ = Leaf("close_unadjusted"), Leaf("close"), Leaf("open")
    patch.set(module, "LeafFactor", Leaf)

    def op(label, function):
        return Fn(faults, label, function)

    result = Items(faults, "result", [1.0, 2.0, 3.0])
    tree = tree_of(op, raw, close, open_, lambda *a: result)
    unadjusted = Items(faults, "UNADJUSTED_PRICING_FACTORS", [], contains=lambda n: str(n).endswith("_unadjusted"))
    bars = Items(faults, "bars", [], contains=lambda field: 10.0)
    host = fake_host(watch=faults.hit, history_bars=lambda *a, **k: bars)
    patch.set(module, "Environment", host.Environment)
    patch.set(module, "UNADJUSTED_PRICING_FACTORS", unadjusted)
    patch.set(module, "get_leaves", Fn(faults, "get_leaves", lambda f: Items(faults, "leaves", [raw, close, open_])))
    patch.set(module, "use_dma", Fn(faults, "use_dma", lambda f: Truth(faults, "use_dma", True)))
    return tree, close


class Shift(object):
    def __init__(self, faults):
        self._faults = faults

    def __add__(self, other):
        self._faults.hit("shift + 1")
        return 3 + other


def minute_read(faults, impl=NATIVE):
    patch = Patch()

    def tree_of(op, raw, close, open_, finish):
        return (op("finish", finish), ((op("sub", operator.sub), (raw, close)), open_, 2.5))

    tree, _ = _intraday_world(faults, patch, tree_of, impl.intraday)
    factor = Obj(faults, "factor", shift=Shift(faults), expr=tree)
    return Run(lambda: impl.intraday.exec_intraday_factor(factor, "1m", "AAA", "T"), None, patch)


class NodeSubclass(tuple):
    """An operator node that unpacks through its own __iter__."""

    def __iter__(self):
        self.faults.hit("node iter")
        return tuple.__iter__(self)


def expression(faults, impl=NATIVE):
    patch = Patch()
    holder = {}

    def tree_of(op, raw, close, open_, finish):
        node = NodeSubclass((op("add", operator.add), Items(faults, "args", [close, 1.0])))
        node.faults = faults
        holder["close"] = close
        return (op("collect", lambda *a: a), (node, raw, "literal", None, (op("neg", operator.neg), (open_,))))

    tree, close = _intraday_world(faults, patch, tree_of, impl.intraday)
    context = Obj(faults, "context", get=Fn(faults, "context.get", lambda leaf: 2.0))
    return Run(lambda: impl.intraday._exec_expr(tree, context), None, patch)


# --- signal_deck ---------------------------------------------------------------------

class Series(object):
    """A daily series: by date, and by position through iloc."""

    def __init__(self, faults, value):
        self._faults, self._value = faults, value
        self.iloc = Items(faults, "series.iloc", [value])

    def __getitem__(self, date):
        self._faults.hit("series[date]")
        return self._value


def _deck_world(faults, patch, module, deck_name, phase, refuse=None):
    Leaf = make_leaf_class(faults)
    abstract = hit_class(faults, "AbstractFactor")
    # the factor's tree: a node with N=0 whose kernel takes it as a plain
    # argument, and with refuse="whole" one whose kernel reads it as every bar
    # so far: SUM's own, as the modules learn it from the library at import
    whole = SUM(Pricing.close, 0).expr[0] if refuse == "whole" else operator.add

    def expr(self):
        faults.hit("factor.expr")
        return (operator.add, ((operator.neg, (leaves[0],)), (whole, (leaves[1], 0))))

    factor_class = type("Factor", (abstract,), {"expr": property(expr)})
    patch.set(module, "AbstractFactor", abstract)
    patch.set(module, "Callable", hit_class(faults, "Callable", check=callable))
    # `refuse` makes the second leaf fail one check, or the factor cross-sectional
    patch.set(module, "UserDefinedLeafFactor",
              hit_class(faults, "UserDefinedLeafFactor", check=lambda leaf: refuse == "user" and leaf.tag == 2))
    patch.set(module, "FixedFactor",
              hit_class(faults, "FixedFactor", check=lambda leaf: refuse == "fixed" and leaf.tag == 2))
    patch.set(module, "PRICING_FACTORS",
              Items(faults, "PRICING_FACTORS", [], contains=lambda leaf: refuse != "pricing" or leaf.tag == 1))
    leaves = [Leaf("close"), Leaf("open")]
    leaves[0].tag, leaves[1].tag = 1, 2
    patch.set(module, "get_leaves", Fn(faults, "get_leaves", lambda f: Items(faults, "leaves", leaves)))
    patch.set(module, "is_cross_sectional",
              Fn(faults, "is_cross_sectional", lambda f: Truth(faults, "cross", refuse == "cross")))

    host = fake_host(trading_dt="2024-03-05 10:00", calendar_dt="2024-03-05 10:00", end_date="2024-12-31",
                    watch=faults.hit, get_previous_trading_date=lambda dt: "2024-03-04")
    patch.set(module, "Environment", host.Environment)
    frame = Items(faults, "frame", [], contains=lambda oid: Series(faults, 7.0))
    patch.set(module, "execute_factor", Fn(faults, "execute_factor", lambda *a: frame))
    patch.set(module, "exec_intraday_factor", Fn(faults, "exec_intraday_factor", lambda *a: "minute value"))
    patch.set(ExecutionContext, "get_active",
              classmethod(lambda cls: (faults.hit("get_active"), phase)[1]))

    deck = getattr(module, deck_name)()
    deck._factors = HitDict(faults, "_factors")
    deck._cache = HitDict(faults, "_cache")

    def state():
        return (sorted(dict.items(deck._factors), key=repr), sorted(dict.items(deck._cache), key=repr))

    return deck, factor_class, state


def _registered(faults, deck, factor_class):
    dict.__setitem__(deck._factors, "daily", (factor_class(), "1d"))
    dict.__setitem__(deck._factors, "minute", (factor_class(), "5m"))


def register(deck_name, freq, factor_kind="factor", name="ind", refuse=None):
    def scenario(faults, impl=NATIVE):
        patch = Patch()
        deck, factor_class, state = _deck_world(faults, patch, impl.signal_deck, deck_name, EXECUTION_PHASE.ON_INIT,
                                                refuse)
        _registered(faults, deck, factor_class)
        factor = factor_class()
        if factor_kind == "callable":
            factor = Fn(faults, "factor callable", lambda: factor_class())
        elif factor_kind == "none":
            factor = None
        return Run(lambda: deck.reg_indicator(name, factor, freq=freq), state, patch)
    return scenario


def read(deck_name, name, cached=False):
    def scenario(faults, impl=NATIVE):
        patch = Patch()
        deck, factor_class, state = _deck_world(faults, patch, impl.signal_deck, deck_name, EXECUTION_PHASE.ON_BAR)
        _registered(faults, deck, factor_class)
        if cached:
            value = Series(faults, 7.0) if deck_name == "BTSignalDeck" else 7.0
            dict.__setitem__(deck._cache, ("AAA", "daily"), value)
        return Run(lambda: deck.get_indicator("AAA", name), state, patch)
    return scenario


# --- mod -------------------------------------------------------------------------------

def start_up(run_type):
    def scenario(faults, impl=NATIVE):
        patch = Patch()
        patch.set(mod_module, "export_as_api", Fn(faults, "export_as_api", lambda obj, name: obj))
        patch.set(mod_module, "RUN_TYPE", Obj(faults, "RUN_TYPE", BACKTEST=RUN_TYPE.BACKTEST))
        env = fake_host(run_type=run_type, watch=faults.hit).env
        mod = mod_module.MorvexMod()
        # start_up keeps the new deck when a later step fails; nothing to compare
        return Run(lambda: (mod.start_up(env, None), type(mod._signal_deck).__name__)[1], None, patch)
    return scenario


# --- formula_kit -------------------------------------------------------------------------

class Power(object):
    def __init__(self, faults):
        self._faults = faults

    def __pow__(self, exponent):
        self._faults.hit("factor ** 0.5")
        return ("sqrt", exponent)


def square_root(faults, impl=NATIVE):
    from velotra_mod_morvex import formula_kit
    factor = Power(faults)
    return Run(lambda: formula_kit.SQRT(factor), None, Patch())


# name -> scenario; the reads and registrations on both decks
SCENARIOS = collections.OrderedDict([
    ("intraday.exec_intraday_factor", minute_read),
    ("intraday._exec_expr", expression),
    ("BTSignalDeck.reg_indicator daily", register("BTSignalDeck", "1d")),
    ("BTSignalDeck.reg_indicator minute", register("BTSignalDeck", "5m")),
    ("PTSignalDeck.reg_indicator callable minute", register("PTSignalDeck", "1m", "callable")),
    ("BTSignalDeck.get_indicator daily, computed", read("BTSignalDeck", "daily")),
    ("BTSignalDeck.get_indicator daily, cached", read("BTSignalDeck", "daily", cached=True)),
    ("BTSignalDeck.get_indicator minute", read("BTSignalDeck", "minute")),
    ("PTSignalDeck.get_indicator daily, computed", read("PTSignalDeck", "daily")),
    ("PTSignalDeck.get_indicator daily, cached", read("PTSignalDeck", "daily", cached=True)),
    ("PTSignalDeck.get_indicator minute", read("PTSignalDeck", "minute")),
    ("MorvexMod.start_up backtest", start_up(RUN_TYPE.BACKTEST)),
    ("MorvexMod.start_up paper trading", start_up(RUN_TYPE.PAPER_TRADING)),
    ("formula_kit.SQRT", square_root),
])

# Refusals: each message path of the decks, by scenario
REFUSALS = collections.OrderedDict([
    ("reg_indicator bad freq", register("BTSignalDeck", "2h")),
    ("reg_indicator not a factor", register("BTSignalDeck", "1d", "none")),
    ("reg_indicator name conflict", register("BTSignalDeck", "1d", name="daily")),
    ("reg_indicator cross-sectional", register("BTSignalDeck", "1d", refuse="cross")),
    ("reg_indicator user-defined leaf", register("BTSignalDeck", "5m", refuse="user")),
    ("reg_indicator FIX", register("BTSignalDeck", "5m", refuse="fixed")),
    ("reg_indicator non-pricing leaf", register("BTSignalDeck", "5m", refuse="pricing")),
    ("reg_indicator minute N=0", register("BTSignalDeck", "5m", refuse="whole")),
    ("get_indicator not found (BT)", read("BTSignalDeck", "nope")),
    ("get_indicator not found (PT)", read("PTSignalDeck", "nope")),
])

# The scenarios whose entry points the plain-Python reference has too
HOT_PATHS = [name for name in list(SCENARIOS) + list(REFUSALS) if not name.startswith(("MorvexMod.", "formula_kit."))]


# operations: how many hits the first call made
Result = collections.namedtuple("Result", "faults operations first before after second")


def run_once(scenario, arm_at=None, again=False, impl=NATIVE, plain=False):
    """Builds the scenario's world (its host of plain classes with `plain`),
    makes its call (with the fault armed at that operation), and with `again`
    a second call with no fault; then undoes the world. Operations are
    counted from the call on."""
    faults = Faults()
    HOST["plain"] = plain
    try:
        run = scenario(faults, impl)
    finally:
        HOST["plain"] = False
    try:
        before = run.state() if run.state else None
        faults.count, faults.labels, faults.arm_at = 0, [], arm_at
        first = outcome(run.call)
        operations = faults.count
        after = run.state() if run.state else None
        second = None
        if again:
            faults.arm_at = None
            second = outcome(run.call)
        return Result(faults, operations, first, before, after, second)
    finally:
        run.patch.undo()


if __name__ == "__main__":  # lists what each scenario asks of the host and library
    for name, scenario in list(SCENARIOS.items()) + list(REFUSALS.items()):
        result = run_once(scenario)
        print("{}: {} operations -> {!r}".format(name, result.faults.count, result.first[:2]))
        for label in result.faults.labels:
            print("    " + label)
    sys.exit(0)
