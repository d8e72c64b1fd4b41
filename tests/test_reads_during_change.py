"""Python code that runs *during* a read (a key's __eq__ or __hash__, the
__del__ of what a store replaces, a finalizer of what the read lets go)
changes the host, and the native module still does what the plain-Python
reference (bench/pyimpl.py) does: the same value or the same error, never a
crash.

The host is made of plain classes (no __getattribute__ of their own), so that
every fast path of the modules is taken. A scenario that could crash the
interpreter runs the native module in a subprocess, under the debug
allocator (freed memory is overwritten there, so a use after free shows).
"""
import abc
import ast
import functools
import gc
import os
import sys
import types
import weakref

import pytest
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext

import fake_host
import forked
from conftest import load_reference

HERE = os.path.dirname(os.path.abspath(__file__))


def native_decks():
    from velotra_mod_morvex import signal_deck
    return signal_deck


def native_intraday():
    from velotra_mod_morvex import intraday
    return intraday


# the host's plain classes, the env's config on its class
HOST = fake_host.host_classes(env_config=fake_host.Namespace(base=fake_host.Namespace(end_date="E")))


SERIES = {"d1": 1.0, "d2": 2.0, "d3": 3.0, "d4": 4.0}


def world(module, deck_class_name="BTSignalDeck", proxy_dates=None):
    """A deck (of a subclass made here) with the daily indicator "x", and a
    host of plain objects installed in `module`'s namespace."""
    w = types.SimpleNamespace()
    w.proxy = HOST.Proxy(dates=proxy_dates or {"t1": "d1", "t2": "d2"})
    w.env = HOST.Env(data_proxy=w.proxy, trading_dt="t1", calendar_dt="C")
    w.environment = HOST.Environment(env=w.env)
    module.Environment = w.environment
    module.execute_factor = lambda factor, ids, start, end: {ids[0]: dict(SERIES)}
    w.Deck = type("Deck", (getattr(module, deck_class_name),), {})
    w.deck = w.Deck()
    w.deck._factors["x"] = (LeafFactor("close"), "1d")
    w.log = []
    return w


def read(deck, order_book_id="A", name="x", entry="_get_indicator"):
    try:
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            return ("value", getattr(deck, entry)(order_book_id, name))
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc))


def warm(w, times=5):
    """Reads that let every memory learn the host as it is."""
    return [read(w.deck) for _ in range(times)] + [read(w.deck, entry="get_indicator") for _ in range(times)]


def dict_first(first_key, first_value, rest):
    """A dict whose first entry is `first_key`: probed before the names of
    `rest` that share its hash."""
    d = {first_key: first_value}
    d.update(rest)
    return d


class HashesLike(object):
    """A key with the hash of `text`, equal to nothing; once armed with a
    hook, its next __eq__ runs it."""

    def __init__(self, text):
        self.hash, self.hook = hash(text), None

    def arm(self, hook):
        self.hook = hook

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return False


class Flaky(str):
    """A str key that matches `text` for its first `matches` comparisons, then not."""

    def __new__(cls, text, matches):
        self = str.__new__(cls, text)
        self.matches = matches
        return self

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.matches -= 1
        return self.matches >= 0 and str.__eq__(self, other)


# --- during a probe of an instance's dict ----------------------------------------------

def dict_replaced_mid_probe(owner, attribute):
    """A key of the instance dict of `owner` ("env" or "deck") that hashes like
    `attribute` and, compared, gives the instance a new dict: the old one (and
    what only it held) goes while the read probes it."""

    def scenario(module):
        w = world(module)
        log = warm(w)
        target = getattr(w, owner)
        fresh = dict(vars(target))
        fresh["trading_dt"] = "t2"
        fresh["data_proxy"] = HOST.Proxy(dates={"t1": "d3", "t2": "d4"})
        fresh["_factors"] = {"x": (LeafFactor("close"), "1d")}

        def rebind():
            target.__dict__ = fresh

        old = dict(vars(target))
        if attribute in old:  # what only the old dict holds
            old[attribute] = {"data_proxy": lambda: HOST.Proxy(dates={"t1": "d2", "t2": "d2"}),
                              "trading_dt": lambda: "".join(["t", "2"]),
                              "_factors": lambda: {"x": (LeafFactor("close"), "1d")}}[attribute]()
        key = HashesLike(attribute)
        target.__dict__ = dict_first(key, 0, old)
        key.arm(rebind)
        del old
        log += [read(w.deck), read(w.deck), read(w.deck, entry="get_indicator")]
        return log

    return scenario


def other_deck_read_mid_probe(module):
    """A key of the deck's dict that hashes like "_get_indicator" reads
    another deck, of a class with a _get_indicator of its own, through
    get_indicator: the outer read still runs its own deck's method."""
    w = world(module)

    class Other(module.SignalDeck):
        def _get_indicator(self, order_book_id, name):
            return "Other._get_indicator"

    other = Other()
    log = warm(w)
    inner = []
    key = HashesLike("_get_indicator")
    w.deck.__dict__ = dict_first(key, 0, vars(w.deck))
    key.arm(lambda: inner.append(read(other, entry="get_indicator")))
    log += [read(w.deck, entry="get_indicator"), inner, read(w.deck, entry="get_indicator")]
    return log


def attribute_store_frees_old_value(module):
    """`env.data_proxy = new` in warmed-up code: the old proxy's __del__ reads
    the indicator, and finds the new proxy (the store wrote it first)."""
    w = world(module)
    w.env.__dict__ = dict(vars(w.env))  # a dict of its own, not sharing the class's keys
    log = warm(w)
    seen = []

    class Dying(HOST.Proxy):
        def __del__(self):
            seen.append(read(w.deck))

    def store(env, proxy):
        env.data_proxy = proxy

    keep = HOST.Proxy(dates={"t1": "d1"})
    for _ in range(200):  # the interpreter specialises the store
        store(w.env, keep)
    store(w.env, Dying(dates={"t1": "d2"}))
    log += warm(w, 2)
    store(w.env, HOST.Proxy(dates={"t1": "d3"}))  # the dying one goes here
    log += [seen, read(w.deck)]
    return log


def flaky_instance_attribute(module):
    """An instance attribute behind a str-subclass key that stops matching:
    each read compares it again, as Python does."""
    w = world(module)
    log = warm(w)
    w.env.__dict__ = {Flaky("trading_dt", 6): "t2", "data_proxy": w.proxy, "calendar_dt": "C"}
    log += [read(w.deck) for _ in range(8)]
    return log


def flaky_cache_key(module):
    """The cache's stored key answers __eq__ with True, then False: the
    membership test and the subscript each ask it."""
    w = world(module)
    log = warm(w)

    class Id(object):
        def __init__(self, answers):
            self.answers = answers

        def __hash__(self):
            return 7

        def __eq__(self, other):
            return self.answers.pop(0) if self.answers else False

        def __repr__(self):
            return "Id"

    answers = [True, False, True, True]
    stored = Id(answers)
    w.deck._cache[(stored, "x")] = dict(SERIES)
    log += [read(w.deck, Id([])), read(w.deck, Id([])), answers]
    return log


def equal_hash_stored_key(module):
    """A stored cache key of the same hash as ("A", "x") that starts to
    answer __eq__ with True: the last hit is not replayed past it."""
    w = world(module)
    log = warm(w)
    matches = []

    class Twin(object):
        def __hash__(self):
            return hash(("A", "x"))

        def __eq__(self, other):
            return bool(matches)

    w.deck._cache = dict_first(Twin(), {"d1": "twin"}, w.deck._cache)
    log += [read(w.deck) for _ in range(3)]
    matches.append(True)
    log += [read(w.deck) for _ in range(3)]
    return log


def id_finalizer_rebinds_cache(module):
    """The previous read's id (a str subclass equal to "A") goes when that
    read ends; its finalizer gives the deck a new cache: the next read sees it."""
    w = world(module)
    log = warm(w)

    class Id(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

        def __del__(self):
            w.deck._cache = {}

    log.append(read(w.deck, Id("A")))
    log += [read(w.deck), read(w.deck)]
    return log


def flaky_module_global(module):
    """A module global behind a str-subclass key that stops matching: the
    next read looks it up again (NameError, as a Python function gives)."""
    w = world(module)
    log = warm(w)
    namespace = vars(module)
    environment = namespace.pop("Environment")
    namespace[Flaky("Environment", 4)] = environment
    try:
        log += [read(w.deck) for _ in range(6)]
    finally:
        for key in [k for k in namespace if type(k) is Flaky]:
            del namespace[key]
        namespace["Environment"] = environment
    return log


def module_global_store_frees_old_value(module):
    """`holder.Environment = new` in warmed-up code, where `holder.__dict__`
    is the module's own dict: a weakref callback of the old Environment reads
    the indicator, and finds the new one (the store wrote it first)."""
    w = world(module)
    log = warm(w)
    namespace = vars(module)
    holder = HOST.Plain()
    holder.__dict__ = namespace

    def store(owner, value):
        owner.Environment = value

    for _ in range(200):  # the interpreter specialises the store
        store(holder, w.environment)
    old = HOST.Environment(env=HOST.Env(data_proxy=HOST.Proxy(dates={"t1": "d2"}), trading_dt="t1", calendar_dt="C"))
    store(holder, old)
    log += warm(w, 2)
    seen = []
    ref = weakref.ref(old, lambda gone: seen.append(read(w.deck)))
    del old
    store(holder, w.environment)  # the old one goes here
    log += [seen, read(w.deck), ref() is None]
    return log


def classmethod_rebinds_after_class_changed_mid_probe(module):
    """The proxy's get_previous_trading_date is a classmethod of its class; a
    key of the proxy's dict that hashes like that name gives the proxy another
    class when compared, and the old class goes: the method binds to the class
    the proxy has after the probe, as Python's method lookup does."""
    w = world(module)

    def proxy_class(name, date):
        return type(name, (HOST.Proxy,), {"date": date, "get_previous_trading_date": classmethod(lambda cls, dt: cls.date)})

    w.proxy.__class__ = proxy_class("Old", "d1")
    log = warm(w)
    new = proxy_class("New", "d2")
    key = HashesLike("get_previous_trading_date")
    w.proxy.__dict__ = dict_first(key, 0, vars(w.proxy))

    def retype():
        w.proxy.__class__ = new
        gc.collect()  # the old class (in cycles of its own) goes now

    key.arm(retype)
    log += [read(w.deck), read(w.deck), type(w.proxy).__name__]
    return log


DECK_SCENARIOS = {
    "env.__dict__ replaced while data_proxy is probed": dict_replaced_mid_probe("env", "data_proxy"),
    "env.__dict__ replaced while trading_dt is probed": dict_replaced_mid_probe("env", "trading_dt"),
    "deck.__dict__ replaced while _factors is probed": dict_replaced_mid_probe("deck", "_factors"),
    "deck.__dict__ replaced while _get_indicator is probed": dict_replaced_mid_probe("deck", "_get_indicator"),
    "another deck read while _get_indicator is probed": other_deck_read_mid_probe,
    "the old value's __del__ reads during a store": attribute_store_frees_old_value,
    "instance attribute behind a key that stops matching": flaky_instance_attribute,
    "stored cache key answers True, then False": flaky_cache_key,
    "stored cache key of equal hash starts matching": equal_hash_stored_key,
    "the last id's finalizer rebinds the cache": id_finalizer_rebinds_cache,
    "module global behind a key that stops matching": flaky_module_global,
    "the old global's weakref callback reads during a store": module_global_store_frees_old_value,
    "the proxy's class changes while a classmethod's name is probed": classmethod_rebinds_after_class_changed_mid_probe,
}


# --- the expression interpreter -----------------------------------------------------------

class Node(object):
    """A literal node of a plain class (neither a number nor a leaf)."""


def evaluate(module, expr, times=3):
    try:
        return [("value", module._exec_expr(expr, {})) for _ in range(times)]
    except Exception as exc:
        return [("raised", type(exc).__name__, str(exc))]


def shape(outcomes):
    """What the tree's node was taken for: itself (a literal) or a leaf (None from the context)."""
    return [o if o[0] != "value" else ("value", [type(v).__name__ for v in o[1]]) for o in outcomes]


class RegistersLeaf(str):
    """A class-dict key that hashes like "__class__"; compared once armed, it
    registers its class as a LeafFactor."""

    def __hash__(self):
        return hash("__class__")

    def __eq__(self, other):
        cls, self.cls = getattr(self, "cls", None), None
        if cls is not None:
            LeafFactor.register(cls)
        return False


def leaf_registered_during_lookup(module):
    """A key of the node class's dict that hashes like "__class__" registers
    the class as a LeafFactor when compared: from then on the node is a leaf."""
    key = RegistersLeaf("k")
    Kind = type("Kind", (Node,), {key: 1})
    tree = (lambda *values: list(values), (Kind(),))
    log = shape(evaluate(module, tree))
    key.cls = Kind
    Kind.changed = True  # the class changes: what was known of it is asked again
    log += shape(evaluate(module, tree))
    return log


def abc_instancecheck_rebound(module):
    """abc's module-level _abc_instancecheck rebound: the next isinstance asks it."""
    Kind = type("Kind", (Node,), {})
    tree = (lambda *values: list(values), (Kind(),))
    log = shape(evaluate(module, tree))
    original = abc._abc_instancecheck
    abc._abc_instancecheck = lambda cls, instance: (cls is LeafFactor and type(instance) is Kind) or original(
        cls, instance)
    try:
        log += shape(evaluate(module, tree))
    finally:
        abc._abc_instancecheck = original
    log += shape(evaluate(module, tree))
    return log


def leaf_subclasscheck_changes_its_mind(module):
    """A __subclasscheck__ of LeafFactor's own answers yes, then no: nothing
    caches its answers, so each isinstance asks it again."""
    Kind = type("Kind", (Node,), {})
    tree = (lambda *values: list(values), (Kind(),))
    answer = [True]
    LeafFactor.__subclasscheck__ = classmethod(lambda cls, subclass: answer[0] and subclass is Kind)
    try:
        log = shape(evaluate(module, tree))
        answer[0] = False
        log += shape(evaluate(module, tree))
    finally:
        del LeafFactor.__subclasscheck__
    return log + shape(evaluate(module, tree))


def node_metaclass_compares(module):
    """The node class's metaclass has an __eq__ of its own: ABCMeta's cache
    probes compare the class through it at every isinstance, which logs."""
    compared = []

    class Meta(type):
        __hash__ = type.__hash__

        def __eq__(cls, other):
            compared.append(cls.__name__)
            return type.__eq__(cls, other)

    Kind = Meta("Kind", (Node,), {})
    tree = (lambda *values: list(values), (Kind(),))
    log = shape(evaluate(module, tree)) + shape(evaluate(module, tree))
    return log + [len(compared) > 0, len(compared)]


def stored_class_changes_its_mind(module):
    """A class stored in LeafFactor's positive cache hashes like the node's
    class, and its metaclass's __eq__ says "the same class" and then not:
    ABCMeta's cache probe compares the two through it at every isinstance
    (the node is a leaf, then not), with nothing of either class changed."""
    Kind = type("Kind", (Node,), {})
    same = [True]

    class Meta(type):
        def __hash__(cls):
            return type.__hash__(Kind)

        def __eq__(cls, other):
            return same[0] and other is Kind

    Twin = Meta("Twin", (object,), {})
    LeafFactor.register(Twin)
    assert issubclass(Twin, LeafFactor)  # in the positive cache now
    tree = (lambda *values: list(values), (Kind(),))
    log = shape(evaluate(module, tree))
    same[0] = False
    log += shape(evaluate(module, tree))
    same[0] = True
    return log + shape(evaluate(module, tree)) + [Twin.__name__]


TREE_SCENARIOS = {
    "a class registered as a leaf by a key's __eq__": leaf_registered_during_lookup,
    "abc._abc_instancecheck rebound": abc_instancecheck_rebound,
    "LeafFactor's own __subclasscheck__ changes its mind": leaf_subclasscheck_changes_its_mind,
    "the node class's metaclass compares": node_metaclass_compares,
    "a class in LeafFactor's cache compares like the node's, then not": stored_class_changes_its_mind,
}


@functools.lru_cache(maxsize=None)
def scenario_server(module):
    """Runs scenarios on `module` ("native_decks", "native_intraday" or
    "load_reference"), each in a child forked from an interpreter that has
    imported this file and the module (tests/forked.py): as fresh as a new
    process, ending as one ends, under the debug allocator, and every run with
    the same string hashes, which decide how dicts are probed."""
    env = dict(os.environ, PYTHONMALLOC=os.environ.get("PYTHONMALLOC") or "debug", PYTHONHASHSEED="17")
    warm = "import sys; sys.path.insert(0, {!r}); import test_reads_during_change as t; t.{}()".format(HERE, module)
    return forked.Server([], warm=warm, env=env)


SCENARIO = "import test_reads_during_change as t; print(repr(t.{}[{!r}](t.{}())))"


@functools.lru_cache(maxsize=None)
def table_outcomes(table, module):
    """{scenario name: Completed} of every scenario of `table` run on
    `module`, side by side (a child that crashes leaves the others as they
    are)."""
    server = scenario_server(module)
    names = sorted(getattr(sys.modules[__name__], table))
    runs = server.run_all([dict(code=SCENARIO.format(table, name, module), cwd=HERE, env=server.env) for name in names])
    return dict(zip(names, runs))


def in_subprocess(table, name, module):
    """The outcome of one scenario run on `module` in a fresh interpreter."""
    proc = table_outcomes(table, module)[name]
    assert proc.returncode == 0, "the {} run of {!r} failed ({}):\n{}".format(
        module, name, proc.returncode, proc.stderr[-3000:])
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", sorted(DECK_SCENARIOS))
def test_deck_reads_as_python_does_while_the_host_changes(name):
    ours = in_subprocess("DECK_SCENARIOS", name, "native_decks")
    assert ours == in_subprocess("DECK_SCENARIOS", name, "load_reference")


@pytest.mark.parametrize("name", sorted(TREE_SCENARIOS))
def test_tree_nodes_are_asked_as_python_asks_while_classes_change(name):
    ours = in_subprocess("TREE_SCENARIOS", name, "native_intraday")
    assert ours == in_subprocess("TREE_SCENARIOS", name, "load_reference")


# --- what a read leaves behind -------------------------------------------------------------

class Instrument(object):
    """An order_book_id that refers back to the deck: a cycle through the cache."""

    def __init__(self, deck):
        self.deck = deck

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("module_of", [native_decks, load_reference], ids=["native", "reference"])
def test_a_cycle_through_a_cache_key_is_collected(module_of, monkeypatch):
    module = module_of()
    for name in ("Environment", "execute_factor"):  # restored after the test
        monkeypatch.setattr(module, name, getattr(module, name))
    w = world(module)
    warm(w)
    read(w.deck, "A")
    gc.collect()  # the collector untracks tuples of strs: a key once made of those must not be reused
    instrument = Instrument(w.deck)
    assert read(w.deck, instrument) == ("value", 1.0)
    gone = weakref.ref(w.deck)
    del w.deck, instrument
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("module_of", [native_decks, load_reference], ids=["native", "reference"])
def test_a_read_keeps_nothing_of_its_arguments(module_of, monkeypatch):
    module = module_of()
    for name in ("Environment", "execute_factor"):  # restored after the test
        monkeypatch.setattr(module, name, getattr(module, name))
    w = world(module)
    warm(w)

    class Id(str):
        pass

    oid = Id("A")
    assert read(w.deck, oid) == ("value", 1.0)
    gone = weakref.ref(oid)
    del oid
    assert gone() is None  # no collection needed
