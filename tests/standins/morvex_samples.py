"""Sample data and a small evaluation helper for the morvex stand-in tests."""
import numpy as np
import pandas as pd
from morvex.utils import get_leaves

from velotra_mod_morvex.intraday import _exec_expr

FIELDS = ("open", "high", "low", "close", "volume", "total_turnover")


def random_bars(n, seed, start="2021-01-04", split_at=None):
    """n business days of a random walk with consistent OHLC; post-adjusted
    columns and raw ``*_unadjusted`` ones, which differ before ``split_at``
    (a 2-for-1 split: raw prices halve there)."""
    rng = np.random.RandomState(seed)
    close = 20 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    high = close * (1 + rng.uniform(0, 0.03, n))
    low = close * (1 - rng.uniform(0, 0.03, n))
    open_ = low + (high - low) * rng.uniform(0, 1, n)
    volume = rng.randint(1000, 9000, n).astype(float)
    index = pd.bdate_range(start, periods=n)
    bars = pd.DataFrame({"open": open_, "high": high, "low": low, "close": close,
                         "volume": volume, "total_turnover": volume * close}, index=index)
    raw_factor = np.ones(n)
    if split_at is not None:
        raw_factor[:split_at] = 2.0
    for field in FIELDS:
        raw = bars[field] * (raw_factor if field in ("open", "high", "low", "close") else 1.0)
        bars[field + "_unadjusted"] = raw
    return bars


def evaluate(factor, bars):
    """The factor's series over the bars, through the minute path's interpreter."""
    context = {leaf: np.asarray(bars[leaf.name], dtype=float) for leaf in get_leaves(factor)}
    return np.asarray(_exec_expr(factor.expr, context), dtype=float)
