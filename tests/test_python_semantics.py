"""Rules of the Python language that the native modules keep, whichever
module runs: where and when a module-level name is looked up, what
`from <module> import <name>` raises, and how long keyword arguments live."""
import ctypes
import os
import weakref

import pytest
from morvex.interface import LeafFactor, UserDefinedLeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext
from velotra.utils.exception import VTInvalidArgument

from fake_host import FakeHost
from velotra_mod_morvex import intraday
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex import signal_deck as sd

CLOSE = LeafFactor("close")


def register(deck, *args):
    with ExecutionContext(P.ON_INIT):
        deck.reg_indicator(*args)


def read(deck, *args):
    with ExecutionContext(P.ON_BAR):
        return deck.get_indicator(*args)


# --- a deleted module-level name: the interpreter's builtins, never the caller's ------
# The module's functions fall back on the interpreter's builtins, never on those of
# the calling code (exec() with its own __builtins__, as hosts run strategies).

def impostor(*args, **kwargs):
    raise AssertionError("the caller's builtins were used")


# module, deleted name, the function and its arguments
BUILTIN_CASES = [
    ("intraday", intraday, "get_leaves", lambda host: (intraday.exec_intraday_factor, (None, "1m", "A", "T"))),
    ("signal_deck", sd, "Environment", lambda host: (sd.BTSignalDeck()._get_indicator, ("A", "x"))),
    ("mod", mod_module, "export_as_api", lambda host: (mod_module.MorvexMod().start_up, (host.env, None))),
]


@pytest.mark.parametrize("module, name, call", [c[1:] for c in BUILTIN_CASES], ids=[c[0] for c in BUILTIN_CASES])
def test_deleted_name_ignores_the_callers_builtins(monkeypatch, host, module, name, call):
    monkeypatch.delattr(module, name)
    function, args = call(host)
    # the module's function is called straight from code running with its own builtins
    scope = {"__builtins__": {name: impostor}, "function": function, "args": args}
    with pytest.raises(NameError, match=name):
        exec("function(*args)", scope)


# --- module-level names are read when the Python statement would read them -------------
# In `f(arg.attr)` or `raise Error(message.format(x))` Python loads the global first
# and evaluates the arguments afterwards, so code that runs while the arguments are
# evaluated (a property, a __repr__, a __format__) and rebinds the module attribute
# does not change which object the statement uses.

class Late(Exception):
    """What signal_deck.VTInvalidArgument is rebound to while a message is made."""


class Rebinding(object):
    """Rebinds signal_deck.VTInvalidArgument whenever it is shown in a message."""

    def __repr__(self):
        sd.VTInvalidArgument = Late
        return "shown"

    def __format__(self, spec):
        sd.VTInvalidArgument = Late
        return "shown"


def conflict(deck, name):
    register(deck, name, CLOSE)
    register(deck, name, CLOSE)


REFUSALS = [
    ("factor repr", {}, lambda deck, obj: register(deck, "x", obj),
     "factor: expect a function returns a factor or a factor, got shown"),
    ("name conflict", {}, conflict, "name: conflict, factor with the same name (shown) exists"),
    ("cross sectional", {"is_cross_sectional": lambda factor: True},
     lambda deck, obj: register(deck, obj, CLOSE), "cross sectional factor is not supported: shown"),
    ("user-defined leaf", {"get_leaves": lambda factor: [UserDefinedLeafFactor("u", None)]},
     lambda deck, obj: register(deck, obj, CLOSE, "1m"), "UserDefinedLeafFactor is not supported: shown"),
    ("non-pricing leaf", {"get_leaves": lambda factor: [LeafFactor("pe_ratio")]},
     lambda deck, obj: register(deck, obj, CLOSE, "1m"),
     "only pricing factors (OHLC volume total_turnover) are supported in minute level factor, "
     "a non-pricing factor found in factor shown"),
    ("unknown name", {}, lambda deck, obj: read(deck, "A", obj),
     "indicator shown not found"),
]


@pytest.mark.parametrize("patches, action, expected", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusal_class_is_read_before_the_message_is_made(monkeypatch, host, patches, action, expected):
    monkeypatch.setattr(sd, "VTInvalidArgument", VTInvalidArgument)  # restored after the test
    for name, value in patches.items():
        monkeypatch.setattr(sd, name, value)
    deck = sd.BTSignalDeck()
    with pytest.raises(Exception) as info:
        action(deck, Rebinding())
    assert type(info.value) is VTInvalidArgument
    assert info.value.args == (expected,)
    assert sd.VTInvalidArgument is Late  # the message was made, after the class was read


# --- a called function is read before its arguments ---------------------------------

def late(*args, **kwargs):
    return {"A": {"D": "late"}, -1: "late"}


def rebinding_property(module, name):
    """A property whose read rebinds module.<name> to `late`."""

    def read(self):
        setattr(module, name, late)
        return self.values[name]

    return property(read)


def rebinding_when(label, module, name):
    """A host watch that rebinds module.<name> to `late` when the host sees `label`."""

    def watch(seen):
        if seen == label:
            setattr(module, name, late)

    return watch


def daily_backtest_read(monkeypatch, host):
    host.watch = rebinding_when("base.end_date", sd, "execute_factor")
    monkeypatch.setattr(sd, "execute_factor", lambda f, ids, start, end: {"A": {start: "first"}})
    deck = sd.BTSignalDeck()
    register(deck, "x", CLOSE)
    return read(deck, "A", "x")


def minute_read(monkeypatch, host):
    host.watch = rebinding_when("env.calendar_dt", sd, "exec_intraday_factor")
    monkeypatch.setattr(sd, "exec_intraday_factor", lambda *args: "first")
    deck = sd.PTSignalDeck()
    register(deck, "x", CLOSE, "1m")
    return read(deck, "A", "x")


def intraday_evaluation(monkeypatch, host):
    class Factor(object):
        shift = 0
        expr = rebinding_property(intraday, "_exec_expr")
        values = {"_exec_expr": ["first"]}

    monkeypatch.setattr(intraday, "get_leaves", lambda factor: [])
    monkeypatch.setattr(intraday, "use_dma", lambda factor: False)
    monkeypatch.setattr(intraday, "_exec_expr", intraday._exec_expr)
    return intraday.exec_intraday_factor(Factor(), "1m", "A", "T")


def published_deck_method(monkeypatch, host):
    published = []

    class Deck(sd.BTSignalDeck):
        get_indicator = rebinding_property(mod_module, "export_as_api")
        values = {"export_as_api": "get"}

    monkeypatch.setattr(mod_module, "BTSignalDeck", Deck)
    monkeypatch.setattr(mod_module, "export_as_api", lambda obj, name: published.append(name))
    mod_module.MorvexMod().start_up(host.env, None)
    return "first" if "get_indicator" in published else "late"


CALLS = [
    pytest.param(daily_backtest_read, id="backtest execute_factor before end_date"),
    pytest.param(minute_read, id="exec_intraday_factor before calendar_dt"),
    pytest.param(intraday_evaluation, id="_exec_expr before factor.expr"),
    pytest.param(published_deck_method, id="export_as_api before the deck method"),
]


@pytest.mark.parametrize("call", CALLS)
def test_called_function_is_read_before_its_arguments(monkeypatch, host, call):
    assert call(monkeypatch, host) == "first"


# --- from <module> import <name> ----------------------------------------------------
# When the module lacks the name and its __name__ is not a str: ImportError, as for
# the statement (and no crash).

# Each case doctors a module in a fresh interpreter, then triggers the import.
IMPORT_CASES = [
    ("library module at import", """
        import velotra.environment as source
        del source.Environment
        source.__name__ = 2 ** 40 + 5
    """, "import velotra_mod_morvex.signal_deck"),
    ("package at start-up", """
        import velotra_mod_morvex, velotra_mod_morvex.formula_kit
        from velotra_mod_morvex.mod import MorvexMod

        class PackageName(object):
            # formats as the package's name, so the import system still finds
            # the submodule in sys.modules
            def __format__(self, spec):
                return "velotra_mod_morvex"

        class NS(object):
            pass
        env = NS(); env.config = NS(); env.config.base = NS(); env.config.base.run_type = "p"
        del velotra_mod_morvex.formula_kit
        velotra_mod_morvex.__name__ = PackageName()
    """, "MorvexMod().start_up(env, None)"),
]


@pytest.mark.parametrize("doctor, trigger", [c[1:] for c in IMPORT_CASES], ids=[c[0] for c in IMPORT_CASES])
def test_unknown_module_name_gives_import_error(run_python, doctor, trigger):
    proc = run_python("""
        {}
        try:
            {}
        except ImportError as error:
            print(type(error).__name__, str(error).startswith("cannot import name"))
    """.format(doctor, trigger), check=False)
    assert (proc.returncode, proc.stdout.split()) == (0, ["ImportError", "True"]), proc.stderr


# --- arguments passed by keyword live as long as the call that received them ------------
# A caller may hand its own dict over as the keyword arguments: Python 3.7 does so for
# `f(**d)`, and any C caller may. Code that runs during the call (a host callback, an
# operator, a property) may empty that dict; a Python function keeps its arguments in
# its locals, so they stay alive until it returns. Each case runs in a fresh
# interpreter: a body that used a freed argument could take the test process down.

_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.restype = ctypes.py_object
_PyObject_Call.argtypes = [ctypes.py_object] * 3


def call_with_own_dict(function, kwargs):
    """function(**kwargs), the callee receiving `kwargs` itself."""
    return _PyObject_Call(function, (), kwargs)


class Token(object):
    """A hashable, weakly referenceable argument held by nothing but the call."""


class Died(Exception):
    pass


class Dropper(object):
    """Called from inside the call: empties the caller's dict, then checks that
    the tracked arguments survived (before the body could use a dead one)."""

    def arm(self, kwargs, tracked):
        self.kwargs = kwargs
        self.refs = dict((key, weakref.ref(kwargs[key])) for key in tracked)

    def __call__(self):
        self.kwargs.clear()
        dead = sorted(key for key, ref in self.refs.items() if ref() is None)
        if dead:
            raise Died("freed while the call still runs: " + ", ".join(dead))


def dropping_at(label, drop):
    """A fake host that runs `drop` when it sees `label`."""
    return FakeHost(watch=lambda seen: seen == label and drop())


def deck_init(monkeypatch, drop):
    class Deck(sd.SignalDeck):
        def __setattr__(self, name, value):
            drop()
            object.__setattr__(self, name, value)

    return sd.SignalDeck.__init__, {"self": Deck.__new__(Deck)}, ["self"], None


def deck_read(monkeypatch, drop):
    monkeypatch.setattr(sd, "Environment", dropping_at("get_instance()", drop).Environment)
    monkeypatch.setattr(sd, "exec_intraday_factor", lambda factor, freq, oid, dt: type(oid).__name__)
    deck = sd.BTSignalDeck()
    deck._factors["x"] = (CLOSE, "1m")
    return (sd.BTSignalDeck._get_indicator, {"self": deck, "order_book_id": Token(), "name": "x"},
            ["self", "order_book_id"], "Token")


def registration(monkeypatch, drop):
    def factor():
        drop()
        return CLOSE

    deck = sd.SignalDeck()
    kwargs = {"self": deck, "name": Token(), "factor": factor}
    return sd.SignalDeck.reg_indicator.__wrapped__, kwargs, ["name"], None


def dispatch(monkeypatch, drop):
    class Deck(sd.SignalDeck):
        @property
        def _get_indicator(self):
            drop()
            return lambda oid, name: (type(oid).__name__, name)

    kwargs = {"self": Deck(), "order_book_id": Token(), "name": "x"}
    return sd.SignalDeck.get_indicator.__wrapped__, kwargs, ["self", "order_book_id"], ("Token", "x")


def start_up(monkeypatch, drop):
    monkeypatch.setattr(mod_module, "export_as_api", lambda obj, name: None)
    env = dropping_at("env.config", drop).env
    kwargs = {"self": mod_module.MorvexMod(), "env": env, "mod_config": None}
    return mod_module.MorvexMod.start_up, kwargs, ["self"], None


def intraday_factor(monkeypatch, drop):
    class Factor(object):
        shift = 0
        expr = [1, 2, 3]

    monkeypatch.setattr(intraday, "Environment", dropping_at("get_instance()", drop).Environment)
    monkeypatch.setattr(intraday, "get_leaves", lambda factor: [])
    monkeypatch.setattr(intraday, "use_dma", lambda factor: False)
    kwargs = {"factor": Factor(), "freq": "1m", "order_book_id": "A", "dt": "T"}
    return intraday.exec_intraday_factor, kwargs, ["factor"], 3


def expression(monkeypatch, drop):
    class Context(object):
        def get(self, leaf):
            return "bars"

    def first():
        drop()
        return 1

    kwargs = {"expr": (lambda *args: args, ((first, ()), CLOSE)), "context": Context()}
    return intraday._exec_expr, kwargs, ["context"], (1, "bars")


LIFETIME_CASES = [
    pytest.param(deck_init, id="SignalDeck.__init__"),
    pytest.param(deck_read, id="BTSignalDeck._get_indicator"),
    pytest.param(registration, id="reg_indicator body"),
    pytest.param(dispatch, id="get_indicator body"),
    pytest.param(start_up, id="MorvexMod.start_up"),
    pytest.param(intraday_factor, id="exec_intraday_factor"),
    pytest.param(expression, id="_exec_expr"),
]


class Patcher(object):
    """monkeypatch.setattr for a throwaway interpreter."""

    @staticmethod
    def setattr(obj, name, value):
        setattr(obj, name, value)


def run_case(name):
    """Runs one case: "ok", or what went wrong."""
    drop = Dropper()
    function, kwargs, tracked, expected = globals()[name](Patcher(), drop)
    drop.arm(kwargs, tracked)
    try:
        result = call_with_own_dict(function, kwargs)
    except Died as error:
        return str(error)
    return "ok" if result == expected and kwargs == {} else "returned {!r}".format(result)


@pytest.mark.parametrize("case", LIFETIME_CASES)
def test_arguments_outlive_the_callers_dict(run_python, case):
    proc = run_python("""
        import sys
        sys.path.insert(0, {!r})
        import test_python_semantics
        print(test_python_semantics.run_case({!r}))
    """.format(os.path.dirname(os.path.abspath(__file__)), case.__name__), check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr


# --- a module whose state was cleared ----------------------------------------------
# The garbage collector (or shutdown) may clear a module while a class or
# function of it is still reachable: every entry point then refuses.

def test_entry_points_of_a_cleared_module_refuse(run_python):
    out = run_python("""
        import ctypes, sys
        from velotra_mod_morvex import formula_kit, intraday, mod, signal_deck

        # the module type's tp_clear, as the garbage collector would call it
        # (tp_clear is the 25th word of a type object; two more lead a trace-refs build)
        offset = (24 + 2 * hasattr(sys, "getobjects")) * ctypes.sizeof(ctypes.c_void_p)
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            ctypes.c_void_p.from_address(id(type(sys)) + offset).value)

        deck_class, mod_class, exec_expr = signal_deck.BTSignalDeck, mod.MorvexMod, intraday._exec_expr
        deck = deck_class()
        for module in (signal_deck, mod, intraday):
            clear(module)
        for call in (deck_class, lambda: deck._get_indicator("A", "x"), mod_class,
                     lambda: exec_expr(1, {})):
            try:
                call()
            except RuntimeError as error:
                print(error)
    """).stdout.splitlines()
    assert out == ["velotra_mod_morvex.signal_deck is no longer usable: its module was cleared"] * 2 + [
        "velotra_mod_morvex.mod is no longer usable: its module was cleared",
        "velotra_mod_morvex.intraday is no longer usable: its module was cleared"]
