"""morvex: a small factor library (stand-in).

Factors are expressions over leaves (``Pricing.close``, ...) built with the
operators below and with arithmetic; ``morvex.indicators`` holds technical
indicators, ``morvex.cross_section`` operators across instruments and
``morvex.engine_v2.execute_factor`` evaluates a factor on daily bars."""
from .fix import FIX  # noqa: F401
from .interface import AbstractFactor, LeafFactor, UserDefinedLeafFactor  # noqa: F401
from .operators import (  # noqa: F401
    MA, SMA, EMA, WMA, SUM, ABS, STD, CROSS, REF, MAX, MIN, EVERY, COUNT, HHV, LLV, IF, AVEDEV, DMA,
)
from .pricing import Pricing  # noqa: F401
