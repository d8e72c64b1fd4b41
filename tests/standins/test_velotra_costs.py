"""The transfer fee and the dividend tax by holding period, and their configuration."""
import pandas as pd
import pytest
from velotra.config import make_config
from velotra.data.bars import CorporateAction
from velotra.portfolio import Portfolio, TradingRules
from velotra.utils.exception import VTConfigError

T = pd.Timestamp
OID = "600000.XSHG"


def account(**rules):
    return Portfolio(1000000.0, TradingRules(commission_rate=0.0, min_commission=0.0, stamp_duty={}, **rules),
                     lambda oid: 10.0)


def test_the_transfer_fee_is_paid_on_both_sides():
    a = account(transfer_fee=0.00001)
    a.execute(T("2024-03-04 15:00"), OID, 1000, 10.0)
    assert a.cash == pytest.approx(1000000.0 - 10000.0 - 0.1)
    a.execute(T("2024-03-05 15:00"), OID, -1000, 12.0)
    assert a.cash == pytest.approx(1000000.0 - 10000.1 + 12000.0 - 0.12)
    assert [t.transfer_fee for t in a.trades] == [pytest.approx(0.1), pytest.approx(0.12)]
    assert a.ledger[-1].note == "commission 0.00, transfer fee 0.12"


DIVIDEND = CorporateAction(T("2024-03-11"), T("2024-03-11"), 0.5, 1.0)

# bought on, sold on -> the rate of the tax on the dividend of 0.5 a share
HOLDING = [
    ("a week", "2024-03-04", "2024-03-12", 0.2),
    ("a month to the day", "2024-03-04", "2024-04-05", 0.2),   # held 03-04 .. 04-04: one month
    ("a month and a day", "2024-03-04", "2024-04-08", 0.1),
    ("a year to the day", "2023-03-03", "2024-03-04", 0.1),
    ("over a year", "2023-03-03", "2024-03-06", 0.0),
]


@pytest.mark.parametrize("bought, sold, rate", [c[1:] for c in HOLDING], ids=[c[0] for c in HOLDING])
def test_the_dividend_tax_goes_by_the_holding_period(bought, sold, rate):
    a = account(transfer_fee=0.0)
    a.execute(T(bought) + pd.Timedelta(hours=15), OID, 1000, 10.0)
    # the dividend on the shares held on its ex-date, whenever that falls
    a.apply_action(T(bought) + pd.Timedelta(days=1), OID, DIVIDEND)
    a.pay_dividends(T(sold))
    cash = a.cash
    a.execute(T(sold) + pd.Timedelta(hours=15), OID, -1000, 10.0)
    assert a.trades[-1].dividend_tax == pytest.approx(500.0 * rate)
    assert a.cash == pytest.approx(cash + 10000.0 - 500.0 * rate)
    assert ("dividend tax" in a.ledger[-1].note) == (rate > 0)


def test_the_dividend_tax_takes_the_oldest_shares_first_and_follows_a_split():
    a = account(transfer_fee=0.0)
    a.execute(T("2023-01-03 15:00"), OID, 1000, 10.0)   # held over a year at the sale: exempt
    a.execute(T("2024-03-04 15:00"), OID, 1000, 10.0)   # a week: 20 %
    a.apply_action(T("2024-03-06"), OID, CorporateAction(T("2024-03-06"), T("2024-03-06"), 0.5, 2.0))
    assert a.quantity(OID) == 4000  # each share earned 0.5 and became two
    a.execute(T("2024-03-12 15:00"), OID, -2000, 5.0)    # the old ones, now 2000: no tax
    assert a.trades[-1].dividend_tax == 0.0
    a.execute(T("2024-03-12 15:00"), OID, -1000, 5.0)    # half of the new ones: 20 % of 250
    assert a.trades[-1].dividend_tax == pytest.approx(50.0)
    # no tax configured: none charged
    b = account(transfer_fee=0.0, dividend_tax={})
    b.execute(T("2024-03-04 15:00"), OID, 1000, 10.0)
    b.apply_action(T("2024-03-06"), OID, DIVIDEND)
    b.execute(T("2024-03-12 15:00"), OID, -1000, 10.0)
    assert b.trades[-1].dividend_tax == 0.0


def test_defaults_and_configuration():
    base = make_config().base
    assert (base.transfer_fee, base.dividend_tax, base.price_limits) == (0.00001, ((1, 0.2), (12, 0.1)), True)
    # a schedule replaces the default as a whole
    assert make_config({"base": {"dividend_tax": {6: 0.05}}}).base.dividend_tax == ((6, 0.05),)
    assert make_config({"base": {"dividend_tax": None}}).base.dividend_tax == ()


@pytest.mark.parametrize("base, message", [
    ({"transfer_fee": -0.1}, "transfer_fee must lie in [0, 1), got -0.1"),
    ({"transfer_fee": "x"}, "transfer_fee must be a number, got 'x'"),
    ({"dividend_tax": 0.2}, "dividend_tax must be a dict of months: rate, got 0.2"),
    ({"dividend_tax": {"1m": 0.2}}, "dividend_tax: '1m' is not a whole number of months"),
    ({"dividend_tax": {1: 2}}, "dividend_tax rate for 1 months must be a number in [0, 1), got 2"),
    ({"price_limits": "no"}, "price_limits must be True or False, got 'no'"),
    ({"price_limit": False}, "unknown config key base.price_limit: did you mean base.price_limits?"),
])
def test_bad_cost_settings(base, message):
    with pytest.raises(VTConfigError) as info:
        make_config({"base": base})
    assert message in str(info.value)
