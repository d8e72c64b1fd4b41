"""The figures of a run's summary, against small portfolios worked out by hand."""
import collections
import math

import pandas as pd
import pytest
from velotra.report import metrics, share_steps

T = pd.Timestamp
Trade = collections.namedtuple("Trade", "datetime order_book_id side quantity price commission")
DAYS = pd.DatetimeIndex(["2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06"])


def test_figures_of_a_four_day_portfolio():
    # cash 1000; closes 1010, 990, 1030, 1020
    values = pd.Series([1010.0, 990.0, 1030.0, 1020.0], index=DAYS)
    trades = [
        Trade(T("2024-06-03 15:00"), "A", "BUY", 10, 50.0, 1.0),    # cost 501 for 10 shares
        Trade(T("2024-06-04 15:00"), "A", "SELL", 4, 60.0, 1.0),    # gets 239 for a cost of 200.40: a win
        Trade(T("2024-06-05 15:00"), "A", "SELL", 6, 40.0, 1.0),    # gets 239 for a cost of 300.60: a loss
    ]
    m = metrics(values, 1000.0, trades)
    # daily returns: 10/1000, -20/1010, 40/990, -10/1030
    r = [0.01, -0.0198019801980198, 0.0404040404040404, -0.0097087378640777]
    mean = sum(r) / 4                                           # 0.0052233
    std = math.sqrt(sum((x - mean) ** 2 for x in r) / 3)        # 0.0265187
    assert m.total_return == pytest.approx(0.02)
    assert m.annual_return == pytest.approx(1.02 ** 63 - 1)     # 252 / 4 days = 63 periods
    assert m.annual_return == pytest.approx(2.48186, abs=1e-5)
    assert m.volatility == pytest.approx(std * math.sqrt(252))
    assert m.volatility == pytest.approx(0.42097, abs=1e-5)
    assert m.sharpe == pytest.approx(mean / std * math.sqrt(252))
    assert m.sharpe == pytest.approx(3.12676, abs=1e-5)
    # from the peak of 1010 on day one to 990 on day two, back above on day three
    assert m.max_drawdown == pytest.approx(990 / 1010 - 1)
    assert (m.drawdown_peak, m.drawdown_trough, m.drawdown_recovery) == (DAYS[0], DAYS[1], DAYS[2])
    assert (m.winning_sells, m.sells, m.win_rate) == (1, 2, 0.5)
    assert m.traded_value == pytest.approx(500 + 240 + 240)
    assert m.turnover == pytest.approx(980 / 1012.5)            # over the average daily value
    assert m.costs == pytest.approx(3.0)


@pytest.mark.parametrize("closes, peak, trough, recovery, drawdown", [
    ([990.0, 980.0, 985.0, 999.0], 0, 1, None, -0.02),           # the starting cash is the peak, never regained
    ([1000.0, 1000.0, 1000.0, 1000.0], 0, 0, None, 0.0),         # flat: no drawdown
    ([1100.0, 1200.0, 900.0, 1200.0], 1, 2, 3, -0.25),           # regained exactly at the peak
])
def test_drawdown_dates(closes, peak, trough, recovery, drawdown):
    m = metrics(pd.Series(closes, index=DAYS), 1000.0, [])
    assert m.max_drawdown == pytest.approx(drawdown)
    assert m.drawdown_peak == DAYS[peak] and m.drawdown_trough == DAYS[trough]
    assert m.drawdown_recovery == (DAYS[recovery] if recovery is not None else None)


def test_a_flat_run_has_no_sharpe_ratio_and_no_win_rate():
    m = metrics(pd.Series([1000.0] * 4, index=DAYS), 1000.0, [])
    assert m.volatility == 0.0 and math.isnan(m.sharpe)
    assert m.sells == 0 and math.isnan(m.win_rate)
    assert m.total_return == m.annual_return == m.costs == m.traded_value == 0.0


def test_a_split_carries_the_average_cost():
    # 100 shares at 10, a 2-for-1 split, half of the 200 shares sold at 6: 600 for a cost of 500
    trades = [Trade(T("2024-06-03 15:00"), "A", "BUY", 100, 10.0, 0.0),
              Trade(T("2024-06-06 15:00"), "A", "SELL", 100, 6.0, 0.0)]
    values = pd.Series([1000.0] * 4, index=DAYS)
    holdings = [(0.0, {"A": (100.0, 10.0)}), (0.0, {"A": (100.0, 10.0)}), (0.0, {"A": (200.0, 5.0)}),
                (600.0, {"A": (100.0, 5.0)})]
    steps = share_steps(DAYS, holdings, trades)
    assert steps == {("A", DAYS[2]): 2.0}  # the split, seen in the holdings; the sell explained by its trade
    assert metrics(values, 1000.0, trades, steps).winning_sells == 1
    assert metrics(values, 1000.0, trades).winning_sells == 0  # blind to the split: all 100 shares' cost


def test_other_trading_costs_count_as_costs():
    Taxed = collections.namedtuple("Taxed", "datetime order_book_id side quantity price commission tax")
    trades = [Taxed(T("2024-06-03 15:00"), "A", "BUY", 10, 50.0, 1.0, 0.0),
              Taxed(T("2024-06-04 15:00"), "A", "SELL", 10, 50.3, 1.0, 2.5)]
    m = metrics(pd.Series([1000.0] * 4, index=DAYS), 1000.0, trades)
    assert m.costs == pytest.approx(4.5)
    assert m.winning_sells == 0  # 503 - 3.5 does not beat a cost of 501
