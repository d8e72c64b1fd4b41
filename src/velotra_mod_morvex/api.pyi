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

# Reads an indicator for one instrument while trading (see SignalDeck.get_indicator).
def get_indicator(order_book_id: str, name: str) -> Any: ...

# Registers an indicator in init: `freq` "1d" or minutes such as "5m"; `factor`
# may be a function returning the factor; `win_size` is accepted and not used.
def reg_indicator(
    name: str,
    factor: Union[AbstractFactor, Callable[[], AbstractFactor]],
    freq: str = "1d",
    win_size: Optional[int] = None,
) -> None: ...
