"""Numeric kernels of the operators: numpy, 1-D along time (oldest first).

Every kernel takes the evaluated series of its factor arguments (1-D arrays,
or numbers where a constant is allowed) and its integer parameters, and
returns a float array as long as its input. Conventions:

- a rolling window of N bars needs N values; a NaN inside the window, or too
  few bars (the warm-up), gives NaN;
- window averages and deviations are taken around the window's last value,
  so a window of equal values gives exactly that value (and a deviation of
  exactly 0): ``C > MA(C, N)`` must not be true on a flat price. Each window
  is computed on its own, so a date's value never depends on the bars
  before its window (an online add-and-remove sum would);
- N = 0 where allowed means "every bar so far";
- accumulations over every bar so far and recursive smoothers skip a NaN
  input: the running state is kept and the output at that bar is NaN;
  smoothers start from the first value and report NaN until ``min_periods``
  values were seen;
- conditions are numbers: nonzero is true, NaN is unknown.
"""
import numpy as np

try:
    from numpy.lib.stride_tricks import sliding_window_view
except ImportError:  # pragma: no cover - numpy < 1.20 is not supported
    raise ImportError("morvex needs numpy >= 1.20")


def _series(x):
    a = np.asarray(x, dtype=float)
    if a.ndim != 1:
        raise ValueError("expected a 1-D series, got shape {}".format(a.shape))
    return a


def _rolling(x, n, reduce):
    """reduce(windows) over each full window of n bars, NaN during warm-up."""
    x = _series(x)
    out = np.full(x.shape, np.nan)
    if 0 < n <= len(x):
        with np.errstate(invalid="ignore", divide="ignore"):
            out[n - 1:] = reduce(sliding_window_view(x, n))
    return out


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


def _recursive(x, alpha, min_periods):
    """Y = alpha*X + (1-alpha)*Y', seeded with the first value; computed as
    Y' + alpha*(X - Y') so that a constant input keeps Y exactly."""
    x = _series(x)
    alphas = np.broadcast_to(np.asarray(alpha, dtype=float), x.shape)
    out = np.full(x.shape, np.nan)
    y = None
    seen = 0
    # plain floats: a Python loop over them is several times faster than over numpy scalars
    for i, (xi, ai) in enumerate(zip(x.tolist(), alphas.tolist())):
        if xi != xi or ai != ai:
            continue
        y = xi if y is None else y + ai * (xi - y)
        seen += 1
        if seen >= min_periods:
            out[i] = y
    return out


def _truth(cond):
    """A condition series as 1.0 / 0.0, NaN kept."""
    c = _series(cond)
    return np.where(np.isnan(c), np.nan, (c != 0).astype(float))


def _mean(w):
    last, dev = _around_last(w)
    return last + dev.mean(axis=1)


def ma(x, n):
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
        return last * n + dev.sum(axis=1)  # n equal values sum to n * value, rounded once
    return _rolling(x, n, total)


def abs_(x):
    return np.abs(_series(x))


def _deviations(w):
    """Deviations from the window's mean, exact zeros for a flat window."""
    _, dev = _around_last(w)
    return dev - dev.mean(axis=1, keepdims=True)


def std(x, n):
    return _rolling(x, n, lambda w: np.sqrt((_deviations(w) ** 2).sum(axis=1) / (n - 1)))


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
    return _rolling(_truth(cond), n, lambda w: w.min(axis=1))


def count(cond, n):
    if n == 0:
        return _cumulative(_truth(cond), np.cumsum, 0.0)
    return _rolling(_truth(cond), n, lambda w: w.sum(axis=1))


def hhv(x, n):
    if n == 0:
        return _cumulative(x, np.maximum.accumulate, -np.inf)
    return _rolling(x, n, lambda w: w.max(axis=1))


def llv(x, n):
    if n == 0:
        return _cumulative(x, np.minimum.accumulate, np.inf)
    return _rolling(x, n, lambda w: w.min(axis=1))


def if_(cond, a, b):
    c = np.asarray(cond, dtype=float)
    with np.errstate(invalid="ignore"):
        r = np.where(np.isnan(c), np.nan, np.where(c != 0, a, b)).astype(float)
    return r[()] if r.ndim == 0 else r


def avedev(x, n):
    return _rolling(x, n, lambda w: np.abs(_deviations(w)).mean(axis=1))


def dma(x, a):
    return _recursive(x, a, 1)
