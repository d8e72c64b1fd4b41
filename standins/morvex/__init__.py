"""morvex: a small factor library (stand-in)."""
from .interface import LeafFactor


class Pricing(object):
    """Pricing leaves by field name."""
    open = LeafFactor("open")
    high = LeafFactor("high")
    low = LeafFactor("low")
    close = LeafFactor("close")
    volume = LeafFactor("volume")
    total_turnover = LeafFactor("total_turnover")


from .operators import (  # noqa: E402
    MA, SMA, EMA, WMA, SUM, ABS, STD, CROSS, REF, MAX, MIN, EVERY, COUNT, HHV, LLV, IF, AVEDEV, DMA,
)
