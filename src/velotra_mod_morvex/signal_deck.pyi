# The decks through which strategies register named indicators and read them.
from typing import Any, Callable, Dict, Optional, Tuple, Union

from morvex.engine_v2.exec_context import PRICING_FACTORS as PRICING_FACTORS
from morvex.interface import AbstractFactor

class SignalDeck:
    # indicator name -> (factor, frequency)
    _factors: Dict[Any, Tuple[AbstractFactor, str]]
    # (order_book_id, name) -> the deck's cached daily result
    _cache: Dict[Tuple[Any, Any], Any]
    def __init__(self) -> None: ...
    # In the initialisation phase: `freq` is "1d" or minutes such as "1m" or
    # "5m"; `factor` may be a function returning the factor. `win_size` is
    # accepted and not used.
    def reg_indicator(
        self,
        name: str,
        factor: Union[AbstractFactor, Callable[[], AbstractFactor]],
        freq: str = "1d",
        win_size: Optional[int] = None,
    ) -> None: ...
    # While trading: the indicator's current value for one instrument.
    def get_indicator(self, order_book_id: str, name: str) -> Any: ...
    def _get_indicator(self, order_book_id: str, name: str) -> Any: ...

# The backtest deck: a daily indicator's series is computed once per instrument, up
# to the backtest's end, and read by date.
class BTSignalDeck(SignalDeck):
    def _get_indicator(self, order_book_id: str, name: str) -> Any: ...

# The paper deck, for every other run type (paper and live trading): a daily indicator's first value is cached per instrument.
class PTSignalDeck(SignalDeck):
    def _get_indicator(self, order_book_id: str, name: str) -> Any: ...
