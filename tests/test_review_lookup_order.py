"""Module-level names are read when the Python statement would read them.

In `f(arg.attr)` or `raise Error(message.format(x))` Python loads the global
first and evaluates the arguments afterwards, so code that runs while the
arguments are evaluated (a property, a __repr__, a __format__) and rebinds the
module attribute does not change which object the statement uses.
"""
import pytest
from morvex.interface import LeafFactor, UserDefinedLeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext
from velotra.utils.exception import VTInvalidArgument

from velotra_mod_morvex import intraday
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex import signal_deck as sd

CLOSE = LeafFactor("close")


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


class Env(object):
    """A host environment with a clock and a data proxy, nothing else."""

    trading_dt = "T"
    calendar_dt = "C"

    class data_proxy(object):
        @staticmethod
        def get_previous_trading_date(dt):
            return "D"


class Environment(object):
    env = Env()

    @classmethod
    def get_instance(cls):
        return cls.env


def register(board, *args):
    with ExecutionContext(P.ON_INIT):
        board.reg_indicator(*args)


def read(board, *args):
    with ExecutionContext(P.ON_BAR):
        return board.get_indicator(*args)


def conflict(board, name):
    register(board, name, CLOSE)
    register(board, name, CLOSE)


REFUSALS = [
    ("factor repr", {}, lambda board, obj: register(board, "x", obj),
     "factor: expect a function returns a factor or a factor, got shown"),
    ("name conflict", {}, conflict, "name: conflict, factor with the same name (shown) exists"),
    ("cross sectional", {"is_cross_sectional": lambda factor: True},
     lambda board, obj: register(board, obj, CLOSE), "cross sectional factor is not supported: shown"),
    ("user-defined leaf", {"get_leaves": lambda factor: [UserDefinedLeafFactor("u", None)]},
     lambda board, obj: register(board, obj, CLOSE, "1m"), "UserDefinedLeafFactor is not supported: shown"),
    ("non-pricing leaf", {"get_leaves": lambda factor: [LeafFactor("pe_ratio")]},
     lambda board, obj: register(board, obj, CLOSE, "1m"),
     "only pricing factors (OHLC volume total_turnover) are supported in minute level factor, "
     "a non-pricing factor found in factor shown"),
    ("unknown name", {"Environment": Environment}, lambda board, obj: read(board, "A", obj),
     "indicator shown not found"),
]


@pytest.mark.parametrize("patches, action, expected", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusal_class_is_read_before_the_message_is_made(monkeypatch, patches, action, expected):
    monkeypatch.setattr(sd, "VTInvalidArgument", VTInvalidArgument)  # restored after the test
    for name, value in patches.items():
        monkeypatch.setattr(sd, name, value)
    board = sd.BTSignalDeck()
    with pytest.raises(Exception) as info:
        action(board, Rebinding())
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


def daily_backtest_read(monkeypatch):
    class Base(object):
        end_date = rebinding_property(sd, "execute_factor")
        values = {"execute_factor": "E"}

    class Config(object):
        base = Base()

    monkeypatch.setattr(Env, "config", Config(), raising=False)
    monkeypatch.setattr(sd, "Environment", Environment)
    monkeypatch.setattr(sd, "execute_factor", lambda f, ids, start, end: {"A": {start: "first"}})
    board = sd.BTSignalDeck()
    register(board, "x", CLOSE)
    return read(board, "A", "x")


def minute_read(monkeypatch):
    class Clock(Env):
        calendar_dt = rebinding_property(sd, "exec_intraday_factor")
        values = {"exec_intraday_factor": "C"}

    monkeypatch.setattr(Environment, "env", Clock())
    monkeypatch.setattr(sd, "Environment", Environment)
    monkeypatch.setattr(sd, "exec_intraday_factor", lambda *args: "first")
    board = sd.PTSignalDeck()
    register(board, "x", CLOSE, "1m")
    return read(board, "A", "x")


def intraday_evaluation(monkeypatch):
    class Factor(object):
        shift = 0
        expr = rebinding_property(intraday, "_exec_expr")
        values = {"_exec_expr": ["first"]}

    monkeypatch.setattr(intraday, "Environment", Environment)
    monkeypatch.setattr(intraday, "get_leaves", lambda factor: [])
    monkeypatch.setattr(intraday, "use_dma", lambda factor: False)
    monkeypatch.setattr(intraday, "_exec_expr", intraday._exec_expr)
    return intraday.exec_intraday_factor(Factor(), "1m", "A", "T")


def published_board_method(monkeypatch):
    published = []

    class Board(sd.BTSignalDeck):
        get_indicator = rebinding_property(mod_module, "export_as_api")
        values = {"export_as_api": "get"}

    monkeypatch.setattr(mod_module, "BTSignalDeck", Board)
    monkeypatch.setattr(mod_module, "export_as_api", lambda obj, name: published.append(name))

    class Base(object):
        run_type = mod_module.RUN_TYPE.BACKTEST

    class StartEnv(object):
        class config(object):
            base = Base()

    mod_module.MorvexMod().start_up(StartEnv(), None)
    return "first" if "get_indicator" in published else "late"


CALLS = [
    pytest.param(daily_backtest_read, id="backtest execute_factor before end_date"),
    pytest.param(minute_read, id="exec_intraday_factor before calendar_dt"),
    pytest.param(intraday_evaluation, id="_exec_expr before factor.expr"),
    pytest.param(published_board_method, id="export_as_api before the board method"),
]


@pytest.mark.parametrize("call", CALLS)
def test_called_function_is_read_before_its_arguments(monkeypatch, call):
    assert call(monkeypatch) == "first"
