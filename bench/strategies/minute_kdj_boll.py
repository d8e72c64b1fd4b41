"""Two stocks, five minute indicators read on every 1-minute bar: a 15-minute
KDJ (K and D) and a 30-minute BOLL (upper and lower) plus the 30-minute
close. The minute-read benchmark's strategy (bench/minute_reads.py,
bench/main_job.py --strategy); three days by default.

Buys a stock when K crosses above D below 30 on the 15-minute bars and the
price is inside the bands; sells it when the price leaves the upper band or
K falls below D above 70.
"""

__config__ = {
    "base": {"start_date": "2024-06-05", "end_date": "2024-06-07", "frequency": "1m", "cash": 1000000},
}

STOCKS = ["000001.XSHE", "600519.XSHG"]


def init(context):
    context.stocks = STOCKS
    context.last = {}
    reg_indicator("k", KDJ(line="K"), freq="15m")
    reg_indicator("d", KDJ(line="D"), freq="15m")
    reg_indicator("upper", BOLL(line="UPPER"), freq="30m")
    reg_indicator("lower", BOLL(line="LOWER"), freq="30m")
    reg_indicator("close", CLOSE, freq="30m")


def handle_bar(context, bar_dict):
    for stock in context.stocks:
        k = get_indicator(stock, "k")
        d = get_indicator(stock, "d")
        upper = get_indicator(stock, "upper")
        lower = get_indicator(stock, "lower")
        close = get_indicator(stock, "close")
        was_below = context.last.get(stock, False)
        context.last[stock] = k < d
        if get_position(stock) == 0:
            if was_below and k > d and k < 30 and lower < close < upper:
                order_target_percent(stock, 0.45)
        elif get_sellable(stock) > 0 and (close > upper or (k < d and k > 70)):
            order_target_percent(stock, 0)
