"""A daily chart's axis is by session, as a minute chart's: no line across a
weekend or a holiday; and the summary's time says how long loading took."""
import re

import matplotlib
import numpy as np
import pytest
from velotra.report import figure, summary
from velotra.runner import run

matplotlib.use("Agg")

TRADER = """
def init(context):
    reg_indicator("ma", MA(CLOSE, 3))

def handle_bar(context, bar_dict):
    plot("ma", get_indicator("000002.XSHE", "ma"), panel="price")
    plot("spread", bar_dict["000002.XSHE"].close - 1, panel="spread")
    if context.now.day in (7, 11):
        order_target_percent("000002.XSHE", 0.5 if context.now.day == 7 else 0)
"""


@pytest.fixture
def result():
    # 2024-06-07 is a Friday, 06-10 a holiday: the next session is Tuesday 06-11
    return run(source=TRADER, config={"base": {"start_date": "2024-06-03", "end_date": "2024-06-14"}})


def test_each_session_is_one_step_of_the_daily_axis(result):
    import matplotlib.pyplot as plt
    fig = figure(result)
    try:
        price, value = fig.axes[0], fig.axes[-1]
        days = list(result.portfolio_values.index.strftime("%m-%d"))
        assert days == ["06-03", "06-04", "06-05", "06-06", "06-07", "06-11", "06-12", "06-13", "06-14"]
        for line in price.lines + fig.axes[1].lines + value.lines:
            assert list(np.asarray(line.get_xdata(), dtype=float)) == list(range(len(days))), line.get_label()
        trades = [c for c in price.collections if c.get_label().startswith(("buy", "sell"))]
        assert sorted(float(x) for c in trades for x, _ in c.get_offsets()) == [days.index("06-07"),
                                                                              days.index("06-11")]
        labels = [t.get_text() for t in value.get_xticklabels()]
        assert labels == ["2024-06"]
    finally:
        plt.close(fig)


def test_the_summary_says_how_long_loading_took(result):
    head = summary(result).splitlines()[0]
    assert re.search(r", 9 trading days, run \d+\.\d s, data loaded in \d+\.\d s\)$", head), head
    assert result.load_seconds == result.data.load_seconds > 0
