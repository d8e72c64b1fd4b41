"""Pricing leaves known to the engines."""
from ..interface import LeafFactor

PRICING_FIELDS = ("open", "high", "low", "close", "volume", "total_turnover")

# names of leaves read without price adjustment; each ends in "_unadjusted"
UNADJUSTED_PRICING_FACTORS = frozenset(f + "_unadjusted" for f in PRICING_FIELDS)

PRICING_FACTORS = frozenset(
    [LeafFactor(f) for f in PRICING_FIELDS] + [LeafFactor(n) for n in UNADJUSTED_PRICING_FACTORS]
)
