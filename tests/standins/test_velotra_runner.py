"""The runner with a small mod of the tests' own: loading, phases, clock, ledger, errors."""
import math
import sys
import textwrap

import pandas as pd
import pytest
from velotra import api
from velotra.const import EXECUTION_PHASE as P
from velotra.const import EXIT_CODE, RUN_TYPE
from velotra.execution_context import ExecutionContext
from velotra.runner import run, strategy_config
from velotra.utils.exception import VTConfigError, VTInvalidArgument, VTPhaseError

T = pd.Timestamp
FAKE_MOD = '''
from velotra.api import export_as_api
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext
from velotra.interface import AbstractMod

EVENTS = []


class Deck(object):
    def __init__(self):
        self.names = {}

    def reg(self, name, value):
        self.names[name] = value

    def read(self, name):
        return self.names[name]


class FakeMod(AbstractMod):
    def start_up(self, env, mod_config):
        EVENTS.append(("start_up", env.config.base.run_type, mod_config))
        deck = Deck()
        export_as_api(ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)(deck.reg), name="reg")
        export_as_api(ExecutionContext.enforce_phase(EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR)(
            deck.read), name="read")

    def tear_down(self, code, exception=None):
        EVENTS.append(("tear_down", code, exception))


def load_mod():
    return FakeMod()
'''

NO_MORVEX = {"velotra_mod_morvex": {"enabled": False}}


@pytest.fixture
def fake_mod(tmp_path, monkeypatch):
    (tmp_path / "fake_mod.py").write_text(FAKE_MOD)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("fake_mod", None)
    import fake_mod
    yield fake_mod
    sys.modules.pop("fake_mod", None)


def cfg(start, end, frequency="1d", run_type="backtest", **base):
    base.update(start_date=start, end_date=end, frequency=frequency, run_type=run_type)
    return {"base": base, "mod": dict(NO_MORVEX, fake_mod={"flavour": "plain"})}


TRACE = """
def init(context):
    context.log = [("init", phase(), context.now)]
    reg("x", 42)
def before_trading(context):
    context.log.append(("before_trading", phase(), context.now, read("x")))
def handle_bar(context, bar_dict):
    context.log.append(("handle_bar", phase(), context.now, read("x")))
def after_trading(context):
    context.log.append(("after_trading", phase(), context.now))
"""


def run_traced(config):
    namespace_extra = "from velotra.execution_context import ExecutionContext\nphase = ExecutionContext.get_active\n"
    return run(source=namespace_extra + TRACE, config=config)


@pytest.mark.parametrize("run_type, expected", [("backtest", RUN_TYPE.BACKTEST),
                                                ("paper_trading", RUN_TYPE.PAPER_TRADING)])
def test_daily_run_calls_each_function_in_its_phase(fake_mod, run_type, expected):
    result = run_traced(cfg("2024-06-07", "2024-06-11", run_type=run_type))
    log = result.context.log
    assert log == [
        ("init", P.ON_INIT, T("2024-06-07 09:00")),
        ("before_trading", P.BEFORE_TRADING, T("2024-06-07 09:00"), 42),
        ("handle_bar", P.ON_BAR, T("2024-06-07 15:00"), 42),
        ("after_trading", P.AFTER_TRADING, T("2024-06-07 15:00")),
        ("before_trading", P.BEFORE_TRADING, T("2024-06-11 09:00"), 42),
        ("handle_bar", P.ON_BAR, T("2024-06-11 15:00"), 42),
        ("after_trading", P.AFTER_TRADING, T("2024-06-11 15:00")),
    ]
    assert fake_mod.EVENTS == [("start_up", expected, {"flavour": "plain"}),
                               ("tear_down", EXIT_CODE.EXIT_SUCCESS, None)]
    assert result.run_type is expected and result.env.config.base.end_date == T("2024-06-11")
    assert ExecutionContext.get_active() == P.GLOBAL


def test_minute_run_steps_through_every_minute_bar(fake_mod):
    result = run_traced(cfg("2024-06-07", "2024-06-11", frequency="1m"))
    bars = [entry for entry in result.context.log if entry[0] == "handle_bar"]
    assert len(bars) == 480
    assert [b[2] for b in bars[:2]] == [T("2024-06-07 09:31"), T("2024-06-07 09:32")]
    assert [b[2] for b in bars[119:122]] == [T("2024-06-07 11:30"), T("2024-06-07 13:01"), T("2024-06-07 13:02")]
    assert bars[-1][2] == T("2024-06-11 15:00")
    assert [e[0] for e in result.context.log[:3]] == ["init", "before_trading", "handle_bar"]
    assert list(result.portfolio_values.index) == [T("2024-06-07"), T("2024-06-11")]


def test_environment_clock_follows_the_bars(fake_mod):
    source = """
from velotra.environment import Environment
def init(context):
    context.seen = []
def before_trading(context):
    env = Environment.get_instance()
    context.seen.append((env.trading_dt, env.calendar_dt, env.data_proxy.get_previous_trading_date(env.trading_dt)))
handle_bar = lambda context, bar_dict: before_trading(context)
"""
    result = run(source=source, config=cfg("2024-06-11", "2024-06-11"))
    assert result.context.seen == [(T("2024-06-11 09:00"), T("2024-06-11 09:00"), T("2024-06-07")),
                                   (T("2024-06-11 15:00"), T("2024-06-11 15:00"), T("2024-06-07"))]


REFUSED = [
    ("init", "order_shares('000001.XSHE', 100)"),
    ("before_trading", "order_shares('000001.XSHE', 100)"),
    ("after_trading", "order_target_percent('000001.XSHE', 0.5)"),
    ("init", "history_bars('000001.XSHE', 5, '1d', 'close')"),
    ("init", "plot('x', 1.0)"),
    ("handle_bar", "reg('y', 1)"),
    ("init", "read('x')"),
    ("after_trading", "read('x')"),
]


@pytest.mark.parametrize("where, call", REFUSED)
def test_calls_outside_their_phase_are_refused(fake_mod, where, call):
    body = {"init": "reg('x', 1)", "before_trading": "pass", "handle_bar": "pass", "after_trading": "pass"}
    body[where] = call
    source = "\n".join("def {}(context{}):\n    {}".format(name, ", bar_dict" if name == "handle_bar" else "", code)
                       for name, code in body.items())
    with pytest.raises(VTPhaseError, match="may not be called in phase"):
        run(source=source, config=cfg("2024-06-11", "2024-06-12"))
    code, exc = fake_mod.EVENTS[-1][1:]
    assert code == EXIT_CODE.EXIT_USER_ERROR and isinstance(exc, VTPhaseError)
    assert ExecutionContext.get_active() == P.GLOBAL


def test_strategy_errors_reach_the_caller_and_the_mods_hear_of_them(fake_mod):
    with pytest.raises(ZeroDivisionError):
        run(source="def handle_bar(context, bar_dict):\n    1 / 0\n", config=cfg("2024-06-11", "2024-06-12"))
    assert fake_mod.EVENTS[-1][1] == EXIT_CODE.EXIT_INTERNAL_ERROR


def test_the_namespace_holds_host_and_published_names(fake_mod):
    result = run(source="x = 1\n", config=cfg("2024-06-11", "2024-06-11"))
    ns = result.namespace
    for name in ("order_shares", "order_target_percent", "order_target_value", "history_bars", "plot",
                 "get_position", "get_previous_trading_date", "reg", "read"):
        assert callable(ns[name]), name
    assert list(api.exported()) == ["reg", "read"]


# --- the ledger ---------------------------------------------------------------------------

def ledger_run(body, start="2024-06-11", end="2024-06-12", frequency="1d", cash=100000.0):
    source = "def init(context):\n    context.out = []\n" + textwrap.dedent(body)
    return run(source=source, config=cfg(start, end, frequency=frequency, cash=cash))


def test_orders_fill_at_the_close_and_move_cash_and_positions(fake_mod):
    result = ledger_run("""
    def handle_bar(context, bar_dict):
        if not context.out:
            context.out.append(order_shares("000001.XSHE", 1000))
            context.out.append(order_shares("000001.XSHE", -400))
            context.out.append(bar_dict["000001.XSHE"].close)
    """)
    buy, sell, close = result.context.out
    assert buy.status == sell.status == "filled" and buy.price == sell.price == close
    rate = result.config.base.commission_rate
    cash = 100000.0 - 1000 * close * (1 + rate) + 400 * close * (1 - rate)
    assert result.env.portfolio.cash == pytest.approx(cash)
    assert result.positions == {"000001.XSHE": 600}
    assert [(t.side, t.quantity) for t in result.trades] == [("BUY", 1000), ("SELL", 400)]
    day_close = result.env.data_proxy.history_bars("000001.XSHE", 1, "1d", "close", "2024-06-12 15:00", adjust_type="none")[0]
    assert result.portfolio_values.iloc[-1] == pytest.approx(cash + 600 * day_close)


def test_rejected_orders(fake_mod):
    result = ledger_run("""
    def handle_bar(context, bar_dict):
        if not context.out:
            context.out.append(order_shares("000001.XSHE", 10 ** 6))
            context.out.append(order_shares("000001.XSHE", -100))
    """, cash=10000.0)
    big, short = result.context.out
    assert big.status == "rejected" and "not enough cash" in big.reason
    assert short.status == "rejected" and "only 0 shares held" in short.reason
    assert result.trades == [] and result.final_value == 10000.0
    with pytest.raises(VTInvalidArgument, match="unknown instrument 'NOPE'"):
        ledger_run("def handle_bar(context, bar_dict):\n    order_shares('NOPE', 100)\n")
    with pytest.raises(VTInvalidArgument, match="amount must be a number"):
        ledger_run("def handle_bar(context, bar_dict):\n    order_shares('000001.XSHE', '100')\n")
    with pytest.raises(VTInvalidArgument, match="percent must lie between 0 and 1"):
        ledger_run("def handle_bar(context, bar_dict):\n    order_target_percent('000001.XSHE', 1.5)\n")


def test_target_percent_trades_whole_lots(fake_mod):
    result = ledger_run("""
    def handle_bar(context, bar_dict):
        if not context.out:
            context.out.append(order_target_percent("600519.XSHG", 0.5))
        else:
            context.out.append(order_target_percent("600519.XSHG", 0))
    """, cash=2000000.0)
    first, second = result.context.out
    assert first.quantity % 100 == 0 and first.quantity * first.price <= 1000000.0 < (first.quantity + 100) * first.price
    assert second.quantity == -first.quantity and result.positions == {}


def test_split_and_dividend_carry_the_holding(fake_mod):
    # hold 000001.XSHE over its 2-for-1 split (2024-06-13) and 600519.XSHG over its dividend (2024-06-19):
    # shares times raw close, over the post-adjusted close, stays constant
    result = ledger_run("""
    def handle_bar(context, bar_dict):
        if not context.out:
            order_shares("000001.XSHE", 1000)
            order_shares("600519.XSHG", 100)
        context.out.append(tuple(
            (get_position(oid), get_position(oid) * bar_dict[oid].close / history_bars(oid, 1, "1d", "close")[0])
            for oid in ("000001.XSHE", "600519.XSHG")))
    """, start="2024-06-12", end="2024-06-19", cash=1000000.0)
    (a0, a_ratio), (b0, b_ratio) = result.context.out[0]
    assert (a0, b0) == (1000, 100)
    for (a, ar), (b, br) in result.context.out:
        assert ar == pytest.approx(a_ratio) and br == pytest.approx(b_ratio)
    assert result.context.out[1][0][0] == 2000 and result.context.out[-1][1][0] > 100
    assert result.context.out[-2][1][0] == 100


# --- configuration errors ------------------------------------------------------------------

CONFIG_ERRORS = [
    ({"base": {"start_date": "2021-01-04"}}, "start date 2021-01-04 is outside the data: the daily bars of "
                                             "embedded default data cover 2022-01-04 to 2024-06-28"),
    ({"base": {"start_date": "2024-01-04", "end_date": "2025-01-01"}}, "end date 2025-01-01 is outside the data"),
    ({"base": {"start_date": "2024-06-12", "end_date": "2024-06-11"}}, "start date 2024-06-12 is after end date"),
    ({"base": {"start_date": "2022-01-04"}}, "the run cannot start on the first trading date of the data"),
    ({"base": {"start_date": "2024-06-10", "end_date": "2024-06-10"}}, "no trading day between 2024-06-10 and"),
    ({"base": {"start_date": "2024-05-06", "frequency": "1m"}}, "the minute bars of embedded default data "
                                                                "cover 2024-05-31 to 2024-06-28"),
    ({"base": {"frequency": "5m"}}, "a run steps by \"1d\" or \"1m\" bars"),
    ({"base": {"run_type": "live"}}, "unknown run type 'live'"),
    ({"base": {"start_date": "June"}}, "start date 'June' is not a date"),
    ({"base": {"cash": -5}}, "cash must be positive"),
    ({"mod": {"no_such_mod_package": {}}}, "mod 'no_such_mod_package' is not installed"),
    ({"mod": {"json": {}}}, "package 'json' is not a mod: it has no load_mod()"),
]


@pytest.mark.parametrize("config, message", CONFIG_ERRORS)
def test_configuration_errors(config, message):
    config = dict(config)
    config["mod"] = dict(NO_MORVEX, **config.get("mod", {}))
    with pytest.raises(VTConfigError) as info:
        run(source="pass\n", config=config)
    assert message in str(info.value)


def test_strategy_file_and_its_config(tmp_path):
    path = tmp_path / "s.py"
    path.write_text("__config__ = {'base': {'start_date': '2024-06-03', 'end_date': '2024-06-04'}}\n"
                    "def handle_bar(context, bar_dict):\n    context.n = getattr(context, 'n', 0) + 1\n")
    result = run(str(path), config={"mod": NO_MORVEX, "base": {"end_date": "2024-06-05"}})
    assert result.name == "s" and result.context.n == 3 and result.start_date == T("2024-06-03")
    with pytest.raises(VTConfigError, match="strategy file .*missing.py does not exist"):
        run(str(tmp_path / "missing.py"))
    with pytest.raises(VTConfigError, match="__config__ must be a literal dict"):
        strategy_config("__config__ = dict(a=1)\n")
    assert strategy_config("x = 1\n") == {}


def test_the_daily_bars_source_is_registered_with_the_factor_library(monkeypatch):
    import morvex.engine_v2 as engine

    seen = []
    monkeypatch.setattr(engine, "set_daily_bars_source", seen.append)
    run(source="pass\n", config={"mod": NO_MORVEX, "base": {"start_date": "2024-06-11", "end_date": "2024-06-11"}})
    (source,) = seen
    df = source("000002.XSHE")
    assert df.index[-1] == T("2024-06-28") and "close_unadjusted" in df.columns
    assert not math.isnan(df["close"].iloc[-1])
