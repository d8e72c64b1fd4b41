"""Numeric kernels of the operators: numpy, bottleneck's moving windows and
a compiled recursion for the smoothers; 1-D along time (oldest first).

Every kernel takes the evaluated series of its factor arguments (1-D arrays,
or numbers where a constant is allowed) and its integer parameters, and
returns a float array as long as its input. Conventions:

- a rolling window of N bars needs N values; a NaN inside the window, or too
  few bars (the warm-up), gives NaN;
- window averages and deviations are taken around the window's last value,
  so a window of equal values gives exactly that value (and a deviation of
  exactly 0): ``C > MA(C, N)`` must not be true on a flat price. A date's
  value never depends on the bars before its window (an online
  add-and-remove sum would make it): windows are computed on their own, or
  by a moving window that is exact (maxima, minima, counts of 0 and 1);
- N = 0 where allowed means "every bar so far";
- accumulations over every bar so far and recursive smoothers skip a NaN
  input: the running state is kept and the output at that bar is NaN;
  smoothers start from the first value and report NaN until ``min_periods``
  values were seen;
- conditions are numbers: nonzero is true, NaN is unknown.
"""
import numpy as np

import bottleneck

from . import _smoother


def _series(x):
    a = np.asarray(x, dtype=float)
    if a.ndim != 1:
        raise ValueError("expected a 1-D series, got shape {}".format(a.shape))
    return a


def _windows(x, n):
    """Every full window of n bars as the rows of a read-only view (x contiguous)."""
    step = x.itemsize
    return np.ndarray((len(x) - n + 1, n), x.dtype, x, 0, (step, step))


def _rolling(x, n, reduce):
    """reduce(windows) over each full window of n bars, NaN during warm-up.
    Each window's reduction is a few whole-array operations, no Python per
    window; only an input with an infinity (inf - inf) needs the error state
    switched, NaN arithmetic raises nothing."""
    x = np.ascontiguousarray(_series(x))
    out = np.empty(len(x))
    if not 0 < n <= len(x):
        out[:] = np.nan
        return out
    out[:n - 1] = np.nan
    if np.isinf(x).any():
        with np.errstate(invalid="ignore", divide="ignore"):
            out[n - 1:] = reduce(_windows(x, n))
    else:
        out[n - 1:] = reduce(_windows(x, n))
    return out


def _moving(x, n, move):
    """bottleneck's moving-window function over full windows of n bars: NaN
    during warm-up and where the window holds a NaN. For maxima, minima and
    counts of 0/1 its running window is exact, and O(n) whatever the window."""
    x = _series(x)
    if not 0 < n <= len(x):
        return np.full(x.shape, np.nan)
    return move(x, n)


def _cumulative(x, accumulate, fill):
    """accumulate over the values so far; a NaN bar (replaced by fill, the
    accumulation's neutral value) is NaN in the output."""
    x = _series(x)
    missing = np.isnan(x)
    out = accumulate(np.where(missing, fill, x)).astype(float)
    out[missing] = np.nan
    return out


def _around_last(windows):
    """(last, windows - last): each window's last value and the deviations
    from it, exact zeros where the window is flat."""
    last = windows[:, -1:]
    return last[:, 0], windows - last


def _row_mean(a):
    # np.mean's own arithmetic (a sum, then one division) without its Python layer
    return np.add.reduce(a, axis=1) / a.shape[1]


def _recursive(x, alpha, min_periods):
    """Y = alpha*X + (1-alpha)*Y', seeded with the first value; NaN bars are
    skipped (the state kept, the output NaN), NaN until min_periods values
    were seen. alpha: a number, or one per bar. The recursion runs compiled,
    bar by bar (morvex/_smoother.c, which says how precise it is)."""
    x = np.ascontiguousarray(_series(x))
    if isinstance(alpha, (float, int, np.floating, np.integer)):
        alpha = float(alpha)
    else:
        alpha = np.asarray(alpha, dtype=float)
        alpha = float(alpha) if alpha.ndim == 0 else np.ascontiguousarray(np.broadcast_to(alpha, x.shape))
    out = np.empty(len(x))
    _smoother.recursive(x, alpha, min_periods, out)
    return out


def _truth(cond):
    """A condition series as 1.0 / 0.0, NaN kept."""
    c = _series(cond)
    return np.where(np.isnan(c), np.nan, (c != 0).astype(float))


def _mean(w):
    last, dev = _around_last(w)
    return last + _row_mean(dev)


def _one_window(x, n):
    """Whether x is a single window of n finite values: what a minute read of
    a windowed operator asks for. Its reduction then takes a few 1-D steps,
    the same arithmetic as a row of the windows below (the same value)."""
    return n == len(x) and np.abs(x).max() < np.inf


def ma(x, n):
    x = _series(x)
    if _one_window(x, n):
        out = np.empty(n)
        out[:-1] = np.nan
        last = x[-1]
        out[-1] = last + np.add.reduce(x - last) / n
        return out
    return _rolling(x, n, _mean)


def sma(x, n, m):
    return _recursive(x, float(m) / n, n)


def ema(x, n):
    return _recursive(x, 2.0 / (n + 1), n)


def wma(x, n):
    weights = np.arange(1, n + 1, dtype=float)

    def weighted(w):
        last, dev = _around_last(w)
        return last + dev.dot(weights) / weights.sum()
    return _rolling(x, n, weighted)


def sum_(x, n):
    if n == 0:
        return _cumulative(x, np.cumsum, 0.0)
    def total(w):
        last, dev = _around_last(w)
        return last * n + np.add.reduce(dev, axis=1)  # n equal values sum to n * value, rounded once
    return _rolling(x, n, total)


def abs_(x):
    return np.abs(_series(x))


def _deviations(w):
    """Deviations from the window's mean, exact zeros for a flat window."""
    _, dev = _around_last(w)
    return dev - _row_mean(dev)[:, None]


def std(x, n):
    x = _series(x)
    if n > 1 and _one_window(x, n):
        d = x - x[-1]
        d -= np.add.reduce(d) / n
        out = np.empty(n)
        out[:-1] = np.nan
        out[-1] = np.sqrt(np.add.reduce(d * d) / (n - 1))
        return out

    def deviation(w):
        d = _deviations(w)
        return np.sqrt(np.add.reduce(d * d, axis=1) / (n - 1))
    return _rolling(x, n, deviation)


def _shifted(x, n):
    out = np.full(x.shape, np.nan)
    if n == 0:
        out[:] = x
    elif n < len(x):
        out[n:] = x[:-n]
    return out


def ref(x, n):
    return _shifted(_series(x), n)


def cross(a, b):
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    if a.ndim != 1:
        raise ValueError("CROSS needs at least one series argument")
    prev_a, prev_b = _shifted(a, 1), _shifted(b, 1)
    with np.errstate(invalid="ignore"):
        crossed = ((prev_a <= prev_b) & (a > b)).astype(float)
    unknown = np.isnan(a) | np.isnan(b) | np.isnan(prev_a) | np.isnan(prev_b)
    return np.where(unknown, np.nan, crossed)


def max_(a, b):
    return np.maximum(np.asarray(a, dtype=float), np.asarray(b, dtype=float))


def min_(a, b):
    return np.minimum(np.asarray(a, dtype=float), np.asarray(b, dtype=float))


def every(cond, n):
    return _moving(_truth(cond), n, bottleneck.move_min)


def count(cond, n):
    if n == 0:
        return _cumulative(_truth(cond), np.cumsum, 0.0)
    return _moving(_truth(cond), n, bottleneck.move_sum)  # sums of 0 and 1: exact


def hhv(x, n):
    if n == 0:
        return _cumulative(x, np.maximum.accumulate, -np.inf)
    return _moving(x, n, bottleneck.move_max)


def llv(x, n):
    if n == 0:
        return _cumulative(x, np.minimum.accumulate, np.inf)
    return _moving(x, n, bottleneck.move_min)


def if_(cond, a, b):
    c = np.asarray(cond, dtype=float)
    with np.errstate(invalid="ignore"):
        r = np.where(np.isnan(c), np.nan, np.where(c != 0, a, b)).astype(float)
    return r[()] if r.ndim == 0 else r


def avedev(x, n):
    return _rolling(x, n, lambda w: _row_mean(np.abs(_deviations(w))))


def dma(x, a):
    return _recursive(x, a, 1)
