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


def _recursive_stepwise(x, alphas, min_periods):
    """The recursion bar by bar: the definition, kept for inputs with an
    infinity (where the order of operations decides between inf and NaN)."""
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


_BLOCK = 256  # bars per matrix product of the constant-alpha smoother
_weights = {}  # (alpha, n) -> (W, decay) below, a few kept


def _smoothing_weights(alpha, n):
    """W[j, i] = alpha * (1-alpha)**(j-i) for i <= j < n (contiguous: a
    product with a slice would copy it first), and decay[j] = (1-alpha)**(j+1):
    n bars of Z = (1-alpha)*Z' + alpha*D are W @ D + decay * Z_before."""
    key = (alpha, n)
    found = _weights.get(key)
    if found is None:
        if len(_weights) >= 32:
            _weights.clear()
        with np.errstate(under="ignore", over="ignore", invalid="ignore"):
            decay = (1.0 - alpha) ** np.arange(n + 1, dtype=float)
            h = alpha * decay[:n]  # the weight of a deviation m bars back
        # row j is h[j], h[j-1], ..., h[0], then zeros: windows of h reversed and zero-padded
        padded = np.concatenate([h[::-1], np.zeros(n - 1)])
        w = np.ascontiguousarray(sliding_window_view(padded, n)[::-1])
        found = _weights[key] = (w, decay[1:])
    return found


def _matvec(w, d):
    # numpy's own loop: BLAS would wake its threads for each small product
    # (~1 ms a call on a busy machine against ~7 us here)
    return np.einsum("ij,j->i", w, d)


def _smooth_constant(d, alpha):
    n = len(d)
    if n <= _BLOCK:
        return _matvec(_smoothing_weights(alpha, n)[0], d)
    z = np.empty(n)
    for start in range(0, n, _BLOCK):
        part = d[start:start + _BLOCK]
        w, decay = _smoothing_weights(alpha, len(part))
        block = _matvec(w, part)
        if start:
            block += decay * z[start - 1]
        z[start:start + len(part)] = block
    return z


def _affine_scan(c, b):
    """Z[k] = c[k]*Z[k-1] + b[k] for every k at once, with c[0] = 0: a prefix
    scan of the affine maps, log2(n) vector steps."""
    c, b = c.copy(), b.copy()
    s = 1
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        while s < len(b):
            b[s:] = c[s:] * b[:-s] + b[s:]
            c[s:] = c[s:] * c[:-s]
            s *= 2
    return b


def _recursive(x, alpha, min_periods):
    """Y = alpha*X + (1-alpha)*Y', seeded with the first value. Computed on
    the deviations D = X - X0 from that first value, Y = X0 + Z with
    Z = (1-alpha)*Z' + alpha*D, Z0 = 0: a constant input gives D = 0, Z = 0
    and Y exactly X0. Z is a weighted sum of D (a matrix product per block
    of bars for a constant alpha, a scan of affine maps for a series); it
    agrees with the bar-by-bar recursion to rounding (1e-14 of the input's
    scale). NaN bars are taken out first; an input with an infinity or
    beyond 1e150 goes bar by bar."""
    x = _series(x)
    if not isinstance(alpha, (float, int, np.floating, np.integer)):
        alpha = np.asarray(alpha, dtype=float)
        if alpha.ndim:
            return _recursive_series(x, np.broadcast_to(alpha, x.shape), min_periods)
    alpha = float(alpha)
    first = max(min_periods, 1) - 1
    if len(x) <= first or alpha != alpha:
        return _recursive_stepwise(x, np.broadcast_to(alpha, x.shape), min_periods)
    if not alpha * alpha < 1e300:
        return _recursive_stepwise(x, np.broadcast_to(alpha, x.shape), min_periods)
    if abs(x[0]) < 1e150:  # (inf - inf would warn)
        d = x - x[0]
        if d.dot(d) < 1e300:  # no NaN, no infinity: the common case
            y = _smooth_constant(d, alpha) + x[0]
            y[:first] = np.nan
            return y
    where = np.nonzero(~np.isnan(x))[0]
    xs = x[where]
    if len(xs) <= first:
        return np.full(x.shape, np.nan)
    if not abs(xs[0]) < 1e150:
        return _recursive_stepwise(x, np.broadcast_to(alpha, x.shape), min_periods)
    d = xs - xs[0]
    if not d.dot(d) < 1e300:
        return _recursive_stepwise(x, np.broadcast_to(alpha, x.shape), min_periods)
    out = np.full(x.shape, np.nan)
    out[where[first:]] = (_smooth_constant(d, alpha) + xs[0])[first:]
    return out


def _recursive_series(x, alphas, min_periods):
    """_recursive with an alpha per bar (a NaN alpha skips the bar, like a NaN X)."""
    where = np.nonzero(~(np.isnan(x) | np.isnan(alphas)))[0]
    first = max(min_periods, 1) - 1
    if len(where) <= first:
        return np.full(x.shape, np.nan)
    xs, a = x[where], alphas[where]
    if not (abs(xs[0]) < 1e150 and a.dot(a) < 1e300):
        return _recursive_stepwise(x, alphas, min_periods)
    d = xs - xs[0]
    if not d.dot(d) < 1e300:
        return _recursive_stepwise(x, alphas, min_periods)
    c = 1.0 - a
    c[0] = 0.0  # the seed: Z0 = 0 whatever came before
    b = a * d
    b[0] = 0.0
    out = np.full(x.shape, np.nan)
    out[where[first:]] = (_affine_scan(c, b) + xs[0])[first:]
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
