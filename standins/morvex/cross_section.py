"""Operators across instruments. Their kernels take a 2-D array, one row per
date and one column per instrument (a 1-D series counts as one instrument),
and work row by row."""
import numpy as np
import pandas as pd

from .interface import AbstractFactor, CombinedFactor


def _rank_kernel(x):
    x = np.asarray(x, dtype=float)
    table = x.reshape(len(x), -1) if x.ndim == 1 else x
    # ties share their average rank; instruments without a value are left out
    ranks = pd.DataFrame(table).rank(axis=1, method="average", pct=True).to_numpy(dtype=float)
    return ranks.reshape(x.shape)


_rank_kernel.cross_sectional = True


def RANK(X):
    """RANK(X): X's rank among the instruments on each date, as a fraction in (0, 1] (ties share their average rank)."""
    if not isinstance(X, AbstractFactor):
        raise TypeError("RANK: X must be a factor, got {!r}".format(X))
    return CombinedFactor(_rank_kernel, (X,), cross_sectional=True, name="RANK")
