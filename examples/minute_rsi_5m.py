"""Mean reversion with a 6-period RSI on 5-minute bars, under T+1.

Buys when the RSI is oversold and the price is below its one-hour average;
sells when the RSI is overbought, on a later day than the buy: shares
bought today can only be sold from the next trading day, so a position is
held overnight at least.

Price and average are both post-adjusted. The stock splits 2-for-1 on
2024-06-13: over the first hour of that day a raw-price average would mix
prices from before the split with those after it (about twice the price,
then the price), while post-adjusted prices run on without a jump. Orders
still fill at the raw traded price. Minute indicators are evaluated at the
current bar's time, including the 5-minute bar still forming.
"""

__config__ = {
    "base": {"start_date": "2024-06-05", "end_date": "2024-06-28", "frequency": "1m", "cash": 1000000},
    "extra": {"chart_instrument": "000001.XSHE"},
}

STOCK = "000001.XSHE"


def init(context):
    context.stock = STOCK
    reg_indicator("rsi", RSI(6), freq="5m")
    reg_indicator("avg_1h", MA(CLOSE, 12), freq="5m")
    reg_indicator("price", CLOSE, freq="5m")  # the current price, post-adjusted like the average


def handle_bar(context, bar_dict):
    stock = context.stock
    rsi = get_indicator(stock, "rsi")
    avg = get_indicator(stock, "avg_1h")
    price = get_indicator(stock, "price")
    plot("1h average", avg, panel="price")
    plot("RSI6 on 5m", rsi, panel="RSI")
    if get_position(stock) == 0 and rsi < 20 and price < avg:
        order_target_percent(stock, 0.8)
    elif get_sellable(stock) > 0 and rsi > 80:
        order_target_percent(stock, 0)
