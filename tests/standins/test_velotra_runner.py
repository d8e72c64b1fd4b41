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
from velotra.portfolio import cents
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


def test_daily_run_calls_each_function_in_its_phase(fake_mod):
    run_type, expected = "backtest", RUN_TYPE.BACKTEST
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


PLOTTED = """
def init(context):
    reg("x", 42)
    context.started = context.now
def handle_bar(context, bar_dict):
    plot("session start", context.started.day)
    plot("held", get_position("000001.XSHE"))
    order_shares("000001.XSHE", 100)
"""


def test_paper_trading_runs_one_session_per_trading_day(fake_mod):
    # as a process started each morning: a new environment, the mods loaded and
    # the strategy run anew, init included; the account, the plots and the
    # context's attributes carry over (restored after init: what init set on
    # the first day is kept, as in the backtest)
    result = run(source=PLOTTED, config=cfg("2024-06-06", "2024-06-12", run_type="paper_trading"))
    days = ["2024-06-06", "2024-06-07", "2024-06-11", "2024-06-12"]
    assert result.sessions == 4
    assert fake_mod.EVENTS == [("start_up", RUN_TYPE.PAPER_TRADING, {"flavour": "plain"}),
                               ("tear_down", EXIT_CODE.EXIT_SUCCESS, None)] * 4
    assert list(result.plots["session start"].series) == [6] * 4
    assert list(result.plots["held"].series) == [0, 100, 200, 300]
    assert [t.datetime for t in result.trades] == [T(d + " 15:00") for d in days]
    assert result.positions == {"000001.XSHE": 400}
    assert list(result.portfolio_values.index) == [T(d) for d in days]
    assert result.context.started == T("2024-06-06 09:00")
    backtest = run(source=PLOTTED, config=cfg("2024-06-06", "2024-06-12"))
    assert backtest.sessions == 1 and len(fake_mod.EVENTS) == 10
    assert list(backtest.plots["session start"].series) == [6] * 4
    assert list(backtest.portfolio_values) == list(result.portfolio_values)


def test_a_failing_paper_session_ends_the_run_and_its_mods_hear_of_it(fake_mod):
    source = "def handle_bar(context, bar_dict):\n    if context.now.day == 7:\n        1 / 0\n"
    with pytest.raises(ZeroDivisionError):
        run(source=source, config=cfg("2024-06-06", "2024-06-12", run_type="paper_trading"))
    assert [e[:2] for e in fake_mod.EVENTS] == [
        ("start_up", RUN_TYPE.PAPER_TRADING), ("tear_down", EXIT_CODE.EXIT_SUCCESS),
        ("start_up", RUN_TYPE.PAPER_TRADING), ("tear_down", EXIT_CODE.EXIT_INTERNAL_ERROR)]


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
            context.out.append((order_shares("000001.XSHE", 1000), bar_dict["000001.XSHE"].close))
        else:
            context.out.append((order_shares("000001.XSHE", -400), bar_dict["000001.XSHE"].close))
    """)
    (buy, buy_close), (sell, sell_close) = result.context.out
    assert buy.status == sell.status == "filled" and (buy.price, sell.price) == (buy_close, sell_close)
    rate = result.config.base.commission_rate
    fee = result.config.base.transfer_fee
    # each fee in cents, half up
    buy_cost = cents(1000, buy_close) + cents(1000 * buy_close, fee) + max(cents(1000 * buy_close, rate), 5.0)
    # stamp duty, transfer fee, the minimum commission
    sell_gain = cents(400, sell_close) - cents(400 * sell_close, 0.0005) - cents(400 * sell_close, fee) - 5.0
    cash = 100000.0 - buy_cost + sell_gain
    assert result.env.portfolio.cash == pytest.approx(cash, abs=1e-6)
    assert result.positions == {"000001.XSHE": 600}
    assert [(t.side, t.quantity) for t in result.trades] == [("BUY", 1000), ("SELL", 400)]
    assert result.trades[1].tax == cents(400 * sell_close, 0.0005)
    day_close = result.env.data_proxy.history_bars("000001.XSHE", 1, "1d", "close", "2024-06-12 15:00", adjust_type="none")[0]
    assert result.portfolio_values.iloc[-1] == pytest.approx(cash + 600 * day_close)
    assert [(e.kind, e.quantity, round(e.amount, 6)) for e in result.ledger] == [
        ("BUY", 1000, round(-buy_cost, 6)), ("SELL", 400, round(sell_gain, 6))]


PINGAN, MOUTAI = "000001.XSHE", "600519.XSHG"

# orders by day, and what became of each: status, the reason's start, the
# commission (MIN: the minimum of 5, else the rate) and the stamp duty rate
MIN, RATE = "min", "rate"
TRADING_RULES = [
    ("odd lots and fractions are no buys", {}, "2024-06-03", "2024-06-03",
     {"2024-06-03": [(PINGAN, 150), (PINGAN, 50), (PINGAN, 100.5), (PINGAN, 0)]},
     [("rejected", "buy of 150 shares: buys are whole lots of 100"),
      ("rejected", "buy of 50 shares: buys are whole lots of 100"),
      ("rejected", "100.5 is not a whole number of shares"), ("rejected", "zero quantity")]),
    ("commission has a minimum per order", {}, "2024-06-03", "2024-06-03",
     {"2024-06-03": [(PINGAN, 100), (MOUTAI, 100)]},
     [("filled", "", MIN, 0.0), ("filled", "", RATE, 0.0)]),
    ("T+1: what was bought today is sold from the next trading day", {}, "2024-06-06", "2024-06-07",
     {"2024-06-06": [(PINGAN, 20000), (PINGAN, -20000)],
      "2024-06-07": [(PINGAN, 10000), (PINGAN, -24000), (PINGAN, -20000), (PINGAN, -500)]},
     [("filled", "", RATE, 0.0),
      ("rejected", "T+1: 20,000 of the 20,000 shares held were bought today and can be sold from the next "
                   "trading day; 0 sellable now"),
      ("filled", "", RATE, 0.0),
      ("rejected", "T+1: 10,000 of the 30,000 shares held were bought today and can be sold from the next "
                   "trading day; 20,000 sellable now"),
      ("filled", "", RATE, 0.0005), ("rejected", "T+1: 10,000 of the 10,000 shares held")]),
    ("stamp duty at the rate of the trade date", {}, "2023-08-24", "2023-08-28",
     {"2023-08-24": [(PINGAN, 40000)], "2023-08-25": [(PINGAN, -20000)], "2023-08-28": [(PINGAN, -20000)]},
     [("filled", "", RATE, 0.0), ("filled", "", RATE, 0.001), ("filled", "", RATE, 0.0005)]),
    ("a bonus issue leaves an odd remainder, sold with lots", {}, "2022-07-19", "2022-07-21",
     {"2022-07-19": [(MOUTAI, 300)], "2022-07-20": [(MOUTAI, -50), (MOUTAI, -130)],
      "2022-07-21": [(MOUTAI, -30), (MOUTAI, -200), (MOUTAI, -100)]},
     [("filled", "", RATE, 0.0),
      ("rejected", "sell of 50 shares: sells are whole lots of 100, or include the whole odd remainder of 30 shares"),
      ("filled", "", RATE, 0.001),
      ("rejected", "sell of 30 shares: sells are whole lots of 100"), ("filled", "", RATE, 0.001),
      ("rejected", "only 0 shares held")]),
    ("an odd remainder sold alone", {}, "2022-07-19", "2022-07-20",
     {"2022-07-19": [(MOUTAI, 100), (MOUTAI, 200)], "2022-07-20": [(MOUTAI, -30), (MOUTAI, -300)]},
     [("filled", "", RATE, 0.0), ("filled", "", RATE, 0.0), ("filled", "", RATE, 0.001),
      ("filled", "", RATE, 0.001)]),
    ("a whole holding with its odd remainder", {}, "2022-07-19", "2022-07-20",
     {"2022-07-19": [(MOUTAI, 100)], "2022-07-20": [(MOUTAI, -110)]},
     [("filled", "", RATE, 0.0), ("filled", "", RATE, 0.001)]),
    ("no odd lot sells without an odd remainder", {}, "2024-06-06", "2024-06-07",
     {"2024-06-06": [(PINGAN, 1000)], "2024-06-07": [(PINGAN, -50)]},
     [("filled", "", RATE, 0.0), ("rejected", "sell of 50 shares: sells are whole lots of 100")]),
    ("cash covers the shares and the commission", {"cash": 2000.0}, "2024-06-03", "2024-06-03",
     {"2024-06-03": [(PINGAN, 100)]}, [("rejected", "not enough cash (")]),
    ("rules of another market", {"t_plus_one": False, "lot_size": 1, "min_commission": 0.0, "stamp_duty": {}},
     "2024-06-03", "2024-06-03", {"2024-06-03": [(PINGAN, 150), (PINGAN, -150)]},
     [("filled", "", RATE, 0.0), ("filled", "", RATE, 0.0)]),
]

TRADER = """
ORDERS = {orders!r}
def init(context):
    context.out = []
def handle_bar(context, bar_dict):
    for oid, amount in ORDERS.get(context.now.strftime("%Y-%m-%d"), []):
        context.out.append(order_shares(oid, amount))
"""


@pytest.mark.parametrize("base, start, end, orders, expected", [c[1:] for c in TRADING_RULES],
                         ids=[c[0] for c in TRADING_RULES])
def test_trading_rules(base, start, end, orders, expected):
    base = dict(base, start_date=start, end_date=end)
    result = run(source=TRADER.format(orders=orders), config={"base": base, "mod": NO_MORVEX})
    got = result.context.out
    assert len(got) == len(expected)
    fills = iter(result.trades)
    refusals = iter(e for e in result.ledger if e.kind == "REFUSED")
    for order, want in zip(got, expected):
        assert order.status == want[0] and order.reason.startswith(want[1]), order
        if order.status == "filled":
            trade = next(fills)
            value = trade.quantity * trade.price
            commission = 5.0 if want[2] == MIN else cents(value, 0.0003)
            assert (trade.commission, trade.tax) == (commission, cents(value, want[3]))
            assert max(cents(value, 0.0003), 5.0 if base.get("min_commission") is None else 0.0) == trade.commission
        else:
            assert next(refusals).note == order.reason  # the ledger says why
    assert all(t.quantity == int(t.quantity) for t in result.trades)
    assert all(q == int(q) for q in result.positions.values())


def test_the_summary_says_why_orders_were_refused():
    from velotra.report import summary
    orders = {"2024-06-06": [(PINGAN, 150), (PINGAN, 1000), (PINGAN, -1000)], "2024-06-07": [(PINGAN, -50)]}
    result = run(source=TRADER.format(orders=orders),
                 config={"base": {"start_date": "2024-06-06", "end_date": "2024-06-07"}, "mod": NO_MORVEX})
    lines = summary(result).splitlines()
    start = lines.index("  refused orders (last 3 of 3):")
    assert lines[start + 1:start + 4] == [
        "    2024-06-06  000001.XSHE       150: buy of 150 shares: buys are whole lots of 100",
        "    2024-06-06  000001.XSHE    -1,000: T+1: 1,000 of the 1,000 shares held were bought today and can be "
        "sold from the next trading day; 0 sellable now",
        "    2024-06-07  000001.XSHE       -50: sell of 50 shares: sells are whole lots of 100"]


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


def test_split_and_dividend_reach_the_holding_as_whole_shares_and_cash(fake_mod):
    # 000001.XSHE splits 2-for-1 on 2024-06-13; 600519.XSHG pays 30.876 a share on 2024-06-19
    result = ledger_run("""
    def handle_bar(context, bar_dict):
        if not context.out:
            order_shares("000001.XSHE", 1000)
            order_shares("600519.XSHG", 100)
        context.out.append((context.now.strftime("%m-%d"), get_position("000001.XSHE"),
                            get_position("600519.XSHG"), context.portfolio.cash))
    """, start="2024-06-12", end="2024-06-19", cash=1000000.0)
    days = [r[0] for r in result.context.out]
    held = {r[0]: r[1:3] for r in result.context.out}
    assert held["06-12"] == (1000, 100) and held["06-13"] == (2000, 100) and held["06-19"] == (2000, 100)
    cash = {r[0]: r[3] for r in result.context.out}
    assert cash["06-19"] - cash["06-18"] == pytest.approx(100 * 30.876)
    assert len(set(cash[d] for d in days[:-1])) == 1
    assert [(e.kind, e.order_book_id, e.quantity, e.amount) for e in result.ledger if e.kind not in ("BUY",)] == [
        ("SHARES", "000001.XSHE", 1000, 0.0), ("DIVIDEND", "600519.XSHG", 100, 0.0),
        ("PAID", "600519.XSHG", 0.0, pytest.approx(3087.6))]
    assert result.ledger[-1].datetime == T("2024-06-19 09:00")


def test_a_dividend_is_a_receivable_until_its_pay_date(tmp_path, fake_mod):
    from velotra.data.csv_loader import load_folder
    header = "datetime,open,high,low,close,volume,total_turnover\n"
    rows = ["2024-01-0{},10,10,10,10,100,1000".format(d) for d in (2, 3, 4, 5)]
    rows[2:] = ["2024-01-0{},9.5,9.5,9.5,9.5,100,950".format(d) for d in (4, 5)]  # ex-date: 0.5 a share
    (tmp_path / "daily").mkdir()
    (tmp_path / "actions").mkdir()
    (tmp_path / "daily" / "AAA.XSHE.csv").write_text(header + "\n".join(rows) + "\n")
    (tmp_path / "actions" / "AAA.XSHE.csv").write_text("ex_date,pay_date,cash_per_share\n2024-01-04,2024-01-05,0.5\n")
    source = """
def init(context):
    context.out = []
def handle_bar(context, bar_dict):
    if context.now.day == 3:
        order_shares("AAA.XSHE", 1000)
    context.out.append((context.now.day, context.portfolio.cash, context.portfolio.total_value))
"""
    result = run(source=source, data=load_folder(str(tmp_path)),
                 config={"base": {"start_date": "2024-01-03", "end_date": "2024-01-05", "cash": 20000.0},
                         "mod": NO_MORVEX})
    (_, cash3, value3), (_, cash4, value4), (_, cash5, value5) = result.context.out
    assert cash4 == cash3 and cash5 == cash3 + 500.0
    # the minimum commission and the transfer fee
    assert value3 == value4 == value5 == pytest.approx(20000.0 - 5.0 - 10000 * 0.00001)
    assert result.env.portfolio.receivables == []


# --- configuration errors ------------------------------------------------------------------

CONFIG_ERRORS = [
    ({"base": {"start_date": "2021-01-04"}}, "start date 2021-01-04 is outside the data: the daily bars of "
                                             "the embedded data cover 2022-01-04 to 2024-06-28"),
    ({"base": {"start_date": "2024-01-04", "end_date": "2025-01-01"}}, "end date 2025-01-01 is outside the data"),
    ({"base": {"start_date": "2024-06-12", "end_date": "2024-06-11"}}, "start date 2024-06-12 is after end date"),
    ({"base": {"start_date": "2022-01-04"}}, "the run cannot start on the first trading date of the data"),
    ({"base": {"start_date": "2024-06-10", "end_date": "2024-06-10"}}, "no trading day between 2024-06-10 and"),
    ({"base": {"start_date": "2024-05-06", "frequency": "1m"}}, "the minute bars of the embedded data "
                                                                "cover 2024-05-31 to 2024-06-28"),
    ({"base": {"frequency": "5m"}}, "a run steps by \"1d\" or \"1m\" bars"),
    ({"base": {"run_type": "live"}}, "unknown run type 'live'"),
    ({"base": {"start_date": "June"}}, "start date 'June' is not a date"),
    ({"base": {"cash": -5}}, "cash must be positive"),
    ({"mod": {"no_such_mod_package": {}}}, "mod 'no_such_mod_package' is not installed"),
    ({"mod": {"json": {}}}, "package 'json' is not a mod: it has no load_mod()"),
    ({"base": {"frequncy": "1m"}}, "unknown config key base.frequncy: did you mean base.frequency?"),
    ({"base": {"comission_rate": 0.001}}, "unknown config key base.comission_rate: did you mean base.commission_rate?"),
    ({"bsae": {"cash": 1}}, "unknown config section 'bsae': did you mean base?"),
    ({"base": {"xyzzy": 1}}, "unknown config key base.xyzzy: known: base.start_date, base.end_date, base.frequency"),
    ({"mod": {"velotra_mod_morvex": True}}, "config mod.velotra_mod_morvex: a mod's configuration must be a dict"),
    ({"base": {"lot_size": 0}}, "lot_size must be a positive whole number of shares, got 0"),
    ({"base": {"lot_size": 100.0}}, "lot_size must be a positive whole number of shares, got 100.0"),
    ({"base": {"t_plus_one": "yes"}}, "t_plus_one must be True or False, got 'yes'"),
    ({"base": {"commission_rate": "x"}}, "commission_rate must be a number, got 'x'"),
    ({"base": {"min_commission": -1}}, "min_commission must not be negative"),
    ({"base": {"stamp_duty": {"2023-08-28": 2}}}, "stamp_duty rate for 2023-08-28 must be a number in [0, 1), got 2"),
    ({"base": {"stamp_duty": {"soon": 0.001}}}, "stamp_duty date 'soon' is not a date"),
    ({"base": {"stamp_duty": 0.001}}, "stamp_duty must be a dict of date: rate"),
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
    path.write_text("__config__ = {'base': {'frequncy': '1m'}}\n")
    with pytest.raises(VTConfigError) as info:
        run(str(path))
    assert str(info.value) == "{}: __config__: unknown config key base.frequncy: did you mean base.frequency?".format(
        path)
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


# --- a paper run keeps the strategy's state ------------------------------------------------------

KEEPER = """
import collections
def init(context):
    if not hasattr(context, "n"):
        context.n = 0
    context.size = 100                       # init's default: the saved value wins from the second day on
    context.seen = collections.OrderedDict()
def handle_bar(context, bar_dict):
    context.n += 1
    context.seen[context.now.day] = context.n
    if context.n == 2:
        context.size = 300
        context.entry_price = bar_dict["000001.XSHE"].close
    plot("n", context.n)
    plot("size", context.size)
    order_shares("000001.XSHE", context.size)
"""


def test_a_paper_run_keeps_the_context_across_days_and_matches_the_backtest(fake_mod):
    paper = run(source=KEEPER, config=cfg("2024-06-06", "2024-06-12", run_type="paper_trading"))
    back = run(source=KEEPER, config=cfg("2024-06-06", "2024-06-12"))
    assert paper.sessions == 4 and len(fake_mod.EVENTS) == 2 * 4 + 2
    assert list(paper.plots["n"].series) == [1, 2, 3, 4]
    assert list(paper.plots["size"].series) == [100, 300, 300, 300]
    assert dict(paper.context.seen) == {6: 1, 7: 2, 11: 3, 12: 4}
    assert paper.context.entry_price == back.context.entry_price
    for name in ("n", "size"):
        assert list(paper.plots[name].series) == list(back.plots[name].series)
    assert [(t.datetime, t.quantity, t.price) for t in paper.trades] == \
        [(t.datetime, t.quantity, t.price) for t in back.trades]
    assert list(paper.portfolio_values) == list(back.portfolio_values)


UNPICKLABLE = [
    ("a lock", "import threading\n", "context.guard = threading.Lock()", "guard", "TypeError: "),
    ("a generator", "", "context.ticks = (i for i in range(3))", "ticks", "TypeError: "),
    ("a lambda", "", "context.rule = lambda x: x > 1", "rule", "<lambda>"),
]


@pytest.mark.parametrize("imports, line, name, why", [c[1:] for c in UNPICKLABLE], ids=[c[0] for c in UNPICKLABLE])
def test_a_context_attribute_that_cannot_be_pickled_is_refused_by_name(fake_mod, imports, line, name, why):
    from velotra.utils.exception import VTStateError
    source = imports + "def init(context):\n    context.n = 1\n    " + line + "\n"
    with pytest.raises(VTStateError) as info:
        run(source=source, config=cfg("2024-06-06", "2024-06-07", run_type="paper_trading"))
    text = str(info.value)
    assert text.startswith("context.{} cannot be kept for the next trading day: a paper run pickles".format(name))
    assert why in text and "\n" not in text
    assert fake_mod.EVENTS[-1][:2] == ("tear_down", EXIT_CODE.EXIT_USER_ERROR)
    # a backtest keeps its one context in memory and needs no pickle
    run(source=source, config=cfg("2024-06-06", "2024-06-07"))


# --- a bar of volume 0 is a day without trading -----------------------------------------------------

def test_a_bar_of_volume_zero_trades_nothing(tmp_path):
    from velotra.data.csv_loader import load_folder
    root = tmp_path / "bars"
    (root / "daily").mkdir(parents=True)
    (root / "daily" / "600000.XSHG.csv").write_text(
        "datetime,open,high,low,close,volume,total_turnover\n"
        "2024-03-04,10,10.1,9.9,10,1000,10000\n2024-03-05,10,10,10,10,0,0\n2024-03-06,10,10.2,9.9,10.1,800,8080\n")
    source = """
def init(context):
    context.seen = []
def handle_bar(context, bar_dict):
    bar = bar_dict["600000.XSHG"]
    context.seen.append((context.now.day, is_suspended("600000.XSHG"), bar.is_trading, bar.close,
                         "600000.XSHG" in bar_dict, order_shares("600000.XSHG", 1000).status,
                         order_target_value("600000.XSHG", 5000)))
"""
    result = run(source=source, data=load_folder(str(root)),
                 config={"base": {"start_date": "2024-03-05", "end_date": "2024-03-06"}, "mod": NO_MORVEX})
    (day5, suspended5, trading5, close5, in5, status5, target5), day6 = result.context.seen
    assert (day5, suspended5, trading5, close5, in5, status5) == (5, True, False, 10.0, False, "rejected")
    reason = "no trading: 600000.XSHG has a bar of volume 0 on 2024-03-05 (a suspension)"
    assert target5.status == "rejected" and target5.reason == reason
    assert [e.note for e in result.ledger if e.kind == "REFUSED" and e.datetime.day == 5] == [reason, reason]
    assert day6[1:6] == (False, True, 10.1, True, "filled")
    assert [t.datetime.day for t in result.trades] == [6]  # the target sell is T+1


# --- fees in cents --------------------------------------------------------------------------------

def test_fees_and_cash_are_in_cents_rounded_half_up():
    from velotra.portfolio import Portfolio, TradingRules
    account = Portfolio(1000000.0, TradingRules(), lambda oid: 9.94)
    # 29,995 shares would not be a lot; 30,000 at 9.9385 is not a price: the 298,155 of value
    account.execute(T("2024-03-04 15:00"), "600000.XSHG", 29900, 9.97)   # 298,103.00
    buy = account.trades[-1]
    assert (buy.commission, buy.transfer_fee) == (89.43, 2.98)           # 89.4309, 2.98103
    assert account.cash == 1000000.0 - 298103.0 - 89.43 - 2.98
    account.execute(T("2024-03-05 15:00"), "600000.XSHG", -29900, 9.97)
    sell = account.trades[-1]
    assert (sell.commission, sell.tax, sell.transfer_fee) == (89.43, 149.05, 2.98)  # stamp duty 149.0515
    cents_only = [account.cash] + [e.amount for e in account.ledger]
    assert all(round(v * 100) == pytest.approx(v * 100, abs=1e-6) for v in cents_only)


@pytest.mark.parametrize("amount, times, billed", [
    (298155.0, 0.0003, 89.45),     # 89.4465: the float product is 89.44649999..., round() gives 89.44
    (298155.0, 0.00001, 2.98),     # 2.98155
    (2.675, None, 2.68),           # stored as 2.67499999...
    (0.125, None, 0.13),           # half up, not to even
    (3000.0, 0.0005, 1.5),
])
def test_cents_round_the_exact_decimal_half_up(amount, times, billed):
    assert cents(amount, times) == billed


def test_a_paper_run_keeps_objects_of_the_strategys_own_classes(fake_mod):
    source = """
class Stop(object):
    def __init__(self, level):
        self.level = level

def init(context):
    if not hasattr(context, "stop"):
        context.stop = Stop(1.0)
def handle_bar(context, bar_dict):
    context.stop.level += 1
    plot("stop", context.stop.level)
"""
    result = run(source=source, config=cfg("2024-06-06", "2024-06-12", run_type="paper_trading"))
    assert list(result.plots["stop"].series) == [2.0, 3.0, 4.0, 5.0]
    assert type(result.context.stop) is result.namespace["Stop"]  # the last session's class
    assert "__strategy__" not in sys.modules
