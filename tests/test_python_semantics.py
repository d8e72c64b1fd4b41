"""Arguments passed by keyword live as long as the call that received them.

A caller may hand its own dict over as the keyword arguments: Python 3.7 does
so for `f(**d)`, and any C caller may. Code that runs during the call (a host
callback, an operator, a property) may empty that dict; a Python function
keeps its arguments in its locals, so they stay alive until it returns.

Each case runs in a fresh interpreter: a body that used a freed argument could
take the test process down with it.
"""
import os
import ctypes
import weakref

import pytest
from morvex.interface import LeafFactor
from velotra.const import RUN_TYPE

from velotra_mod_morvex import intraday
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex import signal_deck as sd

CLOSE = LeafFactor("close")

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


class Env(object):
    trading_dt = calendar_dt = "T"

    class data_proxy(object):
        @staticmethod
        def get_previous_trading_date(dt):
            return "D"


def environment(drop):
    class Environment(object):
        @staticmethod
        def get_instance():
            drop()
            return Env

    return Environment


def deck_init(monkeypatch, drop):
    class Deck(sd.SignalDeck):
        def __setattr__(self, name, value):
            drop()
            object.__setattr__(self, name, value)

    return sd.SignalDeck.__init__, {"self": Deck.__new__(Deck)}, ["self"], None


def board_read(monkeypatch, drop):
    monkeypatch.setattr(sd, "Environment", environment(drop))
    monkeypatch.setattr(sd, "exec_intraday_factor", lambda factor, freq, oid, dt: type(oid).__name__)
    board = sd.BTSignalDeck()
    board._factors["x"] = (CLOSE, "1m")
    return (sd.BTSignalDeck._get_indicator, {"self": board, "order_book_id": Token(), "name": "x"},
            ["self", "order_book_id"], "Token")


def registration(monkeypatch, drop):
    def factor():
        drop()
        return CLOSE

    board = sd.SignalDeck()
    kwargs = {"self": board, "name": Token(), "factor": factor}
    return sd.SignalDeck.reg_indicator.__wrapped__, kwargs, ["name"], None


def dispatch(monkeypatch, drop):
    class Board(sd.SignalDeck):
        @property
        def _get_indicator(self):
            drop()
            return lambda oid, name: (type(oid).__name__, name)

    kwargs = {"self": Board(), "order_book_id": Token(), "name": "x"}
    return sd.SignalDeck.get_indicator.__wrapped__, kwargs, ["self", "order_book_id"], ("Token", "x")


def start_up(monkeypatch, drop):
    monkeypatch.setattr(mod_module, "export_as_api", lambda obj, name: None)

    class StartEnv(object):
        @property
        def config(self):
            drop()
            return type("Config", (), {"base": type("Base", (), {"run_type": RUN_TYPE.BACKTEST})})

    kwargs = {"self": mod_module.MorvexMod(), "env": StartEnv(), "mod_config": None}
    return mod_module.MorvexMod.start_up, kwargs, ["self"], None


def intraday_factor(monkeypatch, drop):
    class Factor(object):
        shift = 0
        expr = [1, 2, 3]

    monkeypatch.setattr(intraday, "Environment", environment(drop))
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


CASES = [
    pytest.param(deck_init, id="SignalDeck.__init__"),
    pytest.param(board_read, id="BTSignalDeck._get_indicator"),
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


@pytest.mark.parametrize("case", CASES)
def test_arguments_outlive_the_callers_dict(run_python, case):
    proc = run_python("""
        import sys
        sys.path.insert(0, {!r})
        import test_python_semantics
        print(test_python_semantics.run_case({!r}))
    """.format(os.path.dirname(os.path.abspath(__file__)), case.__name__), check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr
