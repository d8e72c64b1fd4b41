"""Moving-average crossover with a MACD filter, on daily bars.

Each day, for each stock: hold it while the 10-day average of the close is
above the 30-day average; enter only when the MACD histogram agrees (above
zero) and the 14-day RSI is not overbought. Daily indicators read the value
as of the previous trading day's close, so today's order acts on
yesterday's signal at today's close.

The two windows are the context variables ``fast`` and ``slow``: try others
with ``--param fast=5``, or a grid with ``--sweep fast=5:20:5 --sweep slow=20:60:10``.
"""

__config__ = {
    "base": {"start_date": "2023-01-03", "end_date": "2024-06-28", "frequency": "1d", "cash": 1000000},
    "extra": {"chart_instrument": "000001.XSHE", "context_vars": {"fast": 10, "slow": 30}},
}

STOCKS = ["000001.XSHE", "600519.XSHG", "300750.XSHE"]
WEIGHT = 0.3


def init(context):
    context.stocks = STOCKS
    reg_indicator("ma_fast", MA(CLOSE, context.fast))
    reg_indicator("ma_slow", MA(CLOSE, context.slow))
    reg_indicator("macd_hist", MACD(12, 26, 9, line="MACD"))
    reg_indicator("rsi", RSI(14))


def handle_bar(context, bar_dict):
    for stock in context.stocks:
        fast = get_indicator(stock, "ma_fast")
        slow = get_indicator(stock, "ma_slow")
        hist = get_indicator(stock, "macd_hist")
        rsi = get_indicator(stock, "rsi")
        if stock == STOCKS[0]:
            plot("MA{}".format(context.fast), fast, panel="price")
            plot("MA{}".format(context.slow), slow, panel="price")
            plot("MACD histogram", hist, panel="MACD")
            plot("RSI14", rsi, panel="RSI")
        held = get_position(stock) > 0
        if not held and fast > slow and hist > 0 and rsi < 75:
            order_target_percent(stock, WEIGHT)
        elif held and fast < slow:
            order_target_percent(stock, 0)
