"""Intraday mean reversion with a 6-period RSI on 5-minute bars.

Buys when the RSI is oversold and the price is below its one-hour average,
sells when the RSI is overbought or at the end of the day. The average is
taken over raw traded prices (the unadjusted close leaf), so it compares
directly with the price an order fills at; the RSI uses post-adjusted
closes, which an ex-date does not disturb. Minute indicators are evaluated
at the current bar's time, including the 5-minute bar still forming.
"""
from morvex.interface import LeafFactor

__config__ = {
    "base": {"start_date": "2024-06-05", "end_date": "2024-06-28", "frequency": "1m", "cash": 1000000},
    "extra": {"chart_instrument": "600519.XSHG", "chart_adjust_type": "none"},
}

CLOSE_RAW = LeafFactor("close_unadjusted")
STOCK = "600519.XSHG"


def init(context):
    context.stock = STOCK
    reg_indicator("rsi", RSI(6), freq="5m")
    reg_indicator("avg_1h_raw", MA(CLOSE_RAW, 12), freq="5m")


def handle_bar(context, bar_dict):
    stock = context.stock
    bar = bar_dict[stock]
    rsi = get_indicator(stock, "rsi")
    avg = get_indicator(stock, "avg_1h_raw")
    plot("1h average (raw)", avg, panel="price")
    plot("RSI6 on 5m", rsi, panel="RSI")
    held = get_position(stock) > 0
    closing = bar.datetime.hour * 60 + bar.datetime.minute >= 14 * 60 + 55  # flat before the close
    if not held and not closing and rsi < 20 and bar.close < avg:
        order_target_percent(stock, 0.8)
    elif held and (rsi > 75 or closing):
        order_target_percent(stock, 0)
