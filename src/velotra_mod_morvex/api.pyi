# The names the mod publishes into a strategy, typed:
#     from velotra_mod_morvex.api import *
from typing import Any, Callable, List, Optional, Union

from morvex.interface import AbstractFactor

from .formula_kit import *

__all__: List[str] = [
    "OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME", "V", "VOL",
    "SMA", "MA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
    "EVERY", "COUNT", "HHV", "LLV", "IF", "IIF", "AVEDEV", "AMOUNT", "SQRT", "DMA",
    "KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
    "get_indicator", "reg_indicator",
]

def get_indicator(order_book_id: str, name: str) -> Any:
    """The value of the registered indicator `name` for one instrument; allowed in
    before_trading, handle_bar, handle_tick, the open auction and scheduled
    functions. An unknown name raises VTInvalidArgument (its notes name the
    registered ones and the closest).

    Daily ("1d"): the value as of the previous trading day, computed on
    post-adjusted prices (a backtest computes the instrument's series once, up
    to its end): on the trading day after a day without a bar (suspended, not
    yet listed, delisted) it reads NaN.

    Minute ("5m", ...): evaluated on every read from the bars of that
    frequency up to now, post-adjusted (*_unadjusted leaves raw). On a day
    without bars it repeats the last session's last value.

    bar.close and order prices are raw: compare an indicator with prices read
    the same way, e.g. register CLOSE itself and compare
    get_indicator(id, "close") with get_indicator(id, "ma").
    """

def reg_indicator(
    name: str,
    factor: Union[AbstractFactor, Callable[[], AbstractFactor]],
    freq: str = "1d",
    win_size: Optional[int] = None,
) -> None:
    """Registers the indicator `name`; allowed only in init.

    name      any hashable key, registered once
    factor    a factor built from the formula names, e.g. MA(CLOSE, 5), or a
              function with no arguments that returns one (called once)
    freq      "1d" (the default): computed by the factor library on daily bars,
              post-adjusted; a string ending in "m" ("1m", "5m", ...):
              evaluated on bars of that frequency on every read
    win_size  accepted and ignored

    A minute factor may use only the pricing leaves (OPEN, HIGH, LOW, CLOSE,
    VOLUME, AMOUNT and their *_unadjusted forms), no FIX, and no operator over
    every bar so far: SUM, COUNT, HHV and LLV with N=0 need a window of bars
    there. A refusal raises the host's VTInvalidArgument and registers nothing.
    """
