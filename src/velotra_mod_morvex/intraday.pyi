# A factor's value for one instrument at one time, from minute bars.
from typing import Any

from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS as UNADJUSTED_PRICING_FACTORS
from morvex.interface import AbstractFactor

# The value of one node of a factor's expression tree; `context` maps each
# leaf to its bar series (only its `get` is used).
def _exec_expr(expr: Any, context: Any) -> Any: ...

# Fetches the leaves' bars of frequency `freq` up to `dt` and returns the
# factor's last value.
def exec_intraday_factor(factor: AbstractFactor, freq: str, order_book_id: str, dt: Any) -> Any: ...
