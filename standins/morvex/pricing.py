"""Pricing leaves: the post-adjusted daily or minute bar fields."""
from .interface import LeafFactor


class Pricing(object):
    """Pricing leaves by field name (post-adjusted prices)."""
    open = LeafFactor("open")
    high = LeafFactor("high")
    low = LeafFactor("low")
    close = LeafFactor("close")
    volume = LeafFactor("volume")
    total_turnover = LeafFactor("total_turnover")
