"""A deleted module-level name is a NameError, whoever calls: the module's
functions fall back on the interpreter's builtins, never on the builtins of
the calling code (exec() with its own __builtins__, as hosts run strategies)."""
import pytest
from velotra.const import RUN_TYPE

from velotra_mod_morvex import intraday
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex import signal_deck as sd


class Env(object):
    trading_dt = "T"

    class data_proxy(object):
        @staticmethod
        def get_previous_trading_date(dt):
            return "D"

    class config(object):
        class base(object):
            run_type = RUN_TYPE.BACKTEST


class Environment(object):
    @staticmethod
    def get_instance():
        return Env


def impostor(*args, **kwargs):
    raise AssertionError("the caller's builtins were used")


# module, deleted name, other attributes to set, the function and its arguments
CASES = [
    ("intraday", intraday, "get_leaves", {"Environment": Environment},
     lambda: (intraday.exec_intraday_factor, (None, "1m", "A", "T"))),
    ("signal_deck", sd, "Environment", {}, lambda: (sd.BTSignalDeck()._get_indicator, ("A", "x"))),
    ("mod", mod_module, "export_as_api", {}, lambda: (mod_module.MorvexMod().start_up, (Env, None))),
]


@pytest.mark.parametrize("module, name, patches, call", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_deleted_name_ignores_the_callers_builtins(monkeypatch, module, name, patches, call):
    for attr, value in patches.items():
        monkeypatch.setattr(module, attr, value)
    monkeypatch.delattr(module, name)
    function, args = call()
    # the module's function is called straight from code running with its own builtins
    scope = {"__builtins__": {name: impostor}, "function": function, "args": args}
    with pytest.raises(NameError, match=name):
        exec("function(*args)", scope)
