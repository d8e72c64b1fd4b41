"""The operators of the morvex stand-in: formulas, warm-up, NaN handling,
argument checks."""
import numpy as np
import pandas as pd
import pytest
from morvex import (ABS, AVEDEV, COUNT, CROSS, DMA, EMA, EVERY, HHV, IF, LLV, MA, MAX, MIN, REF, SMA,
                    STD, SUM, WMA, LeafFactor, Pricing)
from morvex.interface import AbstractFactor

import morvex
from morvex_samples import evaluate

X = LeafFactor("x")
Y = LeafFactor("y")
OPERATOR_NAMES = ["MA", "SMA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
                  "EVERY", "COUNT", "HHV", "LLV", "IF", "AVEDEV", "DMA"]


def run(factor, x, y=None):
    data = {"x": np.asarray(x, dtype=float)}
    if y is not None:
        data["y"] = np.asarray(y, dtype=float)
    return evaluate(factor, data)


def sample(n=80, seed=3, leading_nan=0):
    values = np.cumsum(np.random.RandomState(seed).normal(0, 1, n)) + 50
    values[:leading_nan] = np.nan
    return values


def wma_by_hand(w):
    weights = np.arange(1, len(w) + 1)
    return (w * weights).sum() / weights.sum()


# operator, its pandas counterpart on a Series
PANDAS_EQUIVALENTS = [
    ("MA", lambda x: MA(x, 5), lambda s: s.rolling(5).mean()),
    ("STD", lambda x: STD(x, 6), lambda s: s.rolling(6).std()),
    ("SUM", lambda x: SUM(x, 4), lambda s: s.rolling(4).sum()),
    ("SUM0", lambda x: SUM(x, 0), lambda s: s.cumsum()),
    ("HHV", lambda x: HHV(x, 7), lambda s: s.rolling(7).max()),
    ("HHV0", lambda x: HHV(x, 0), lambda s: s.cummax()),
    ("LLV", lambda x: LLV(x, 7), lambda s: s.rolling(7).min()),
    ("LLV0", lambda x: LLV(x, 0), lambda s: s.cummin()),
    ("REF", lambda x: REF(x, 3), lambda s: s.shift(3)),
    ("ABS", lambda x: ABS(x - 50), lambda s: (s - 50).abs()),
    ("WMA", lambda x: WMA(x, 5), lambda s: s.rolling(5).apply(wma_by_hand, raw=True)),
    ("AVEDEV", lambda x: AVEDEV(x, 5),
     lambda s: s.rolling(5).apply(lambda w: np.abs(w - w.mean()).mean(), raw=True)),
    ("EMA", lambda x: EMA(x, 10), lambda s: s.ewm(span=10, adjust=False, min_periods=10).mean()),
    ("SMA", lambda x: SMA(x, 7, 2), lambda s: s.ewm(alpha=2 / 7, adjust=False, min_periods=7).mean()),
    ("SMA-default-M", lambda x: SMA(x, 5), lambda s: s.ewm(alpha=1 / 5, adjust=False, min_periods=5).mean()),
    ("DMA", lambda x: DMA(x, 0.3), lambda s: s.ewm(alpha=0.3, adjust=False).mean()),
]


@pytest.mark.parametrize("leading_nan", [0, 9], ids=["full", "leading-nan"])
@pytest.mark.parametrize("build, expected", [c[1:] for c in PANDAS_EQUIVALENTS],
                         ids=[c[0] for c in PANDAS_EQUIVALENTS])
def test_operators_match_pandas(build, expected, leading_nan):
    x = sample(leading_nan=leading_nan)
    want = expected(pd.Series(x)).to_numpy()
    np.testing.assert_allclose(run(build(X), x), want, rtol=1e-10, atol=1e-12, equal_nan=True)


NAN = np.nan

# operator, x (and y), expected: small cases worked out by hand
HAND_CHECKED = [
    ("CROSS up only", CROSS(X, Y), [1, 2, 3, 2, 3, 1], [2, 2, 2, 2, 2, 2], [NAN, 0, 1, 0, 1, 0]),
    ("CROSS touch then up", CROSS(X, Y), [1, 2, 2, 3], [2, 2, 2, 2], [NAN, 0, 0, 1]),
    ("CROSS number", CROSS(X, 2), [1, 3, 1, 3], None, [NAN, 1, 0, 1]),
    ("CROSS number first", CROSS(2, X), [1, 3, 1, 3], None, [NAN, 0, 1, 0]),
    ("CROSS unknown", CROSS(X, Y), [1, NAN, 3, 1, 3], [2, 2, 2, 2, 2], [NAN, NAN, NAN, 0, 1]),
    ("EVERY", EVERY(X, 3), [1, 1, 0, 1, 1, 1, 5], None, [NAN, NAN, 0, 0, 0, 1, 1]),
    ("EVERY unknown", EVERY(X, 2), [1, NAN, 1, 1], None, [NAN, NAN, NAN, 1]),
    ("COUNT", COUNT(X, 2), [1, 0, 1, 1, 0], None, [NAN, 1, 1, 2, 1]),
    ("COUNT all bars", COUNT(X, 0), [1, 0, 1, NAN, 1], None, [1, 1, 2, NAN, 3]),
    ("COUNT of a comparison", COUNT(X > Y, 3), [1, 5, 6, 0], [2, 4, 4, 4], [NAN, NAN, 2, 2]),
    ("IF", IF(X, Y, -1), [1, 0, NAN, 2], [10, 20, 30, 40], [10, -1, NAN, 40]),
    ("IF numbers", IF(X > 2, 1, 0), [1, 3, NAN], None, [0, 1, NAN]),
    ("REF 0", REF(X, 0), [1, 2, 3], None, [1, 2, 3]),
    ("REF 2", REF(X, 2), [1, 2, 3, 4], None, [NAN, NAN, 1, 2]),
    ("REF beyond", REF(X, 5), [1, 2, 3], None, [NAN, NAN, NAN]),
    ("AVEDEV", AVEDEV(X, 3), [1, 2, 3, 6], None, [NAN, NAN, 2 / 3, 14 / 9]),
    ("WMA", WMA(X, 3), [1, 2, 3, 4], None, [NAN, NAN, 14 / 6, 20 / 6]),
    ("MAX", MAX(X, Y), [1, 5, NAN], [3, 2, 1], [3, 5, NAN]),
    ("MIN number", MIN(X, 2), [1, 5, NAN], None, [1, 2, NAN]),
    ("MA window with nan", MA(X, 2), [1, NAN, 3, 5], None, [NAN, NAN, NAN, 4]),
    ("SUM all bars skips nan", SUM(X, 0), [NAN, 1, NAN, 2], None, [NAN, 1, NAN, 3]),
    ("HHV all bars", HHV(X, 0), [2, 1, 3, NAN, 0], None, [2, 2, 3, NAN, 3]),
    ("EMA keeps state over nan", EMA(X, 3), [1, 2, NAN, 3, 4], None,
     [NAN, NAN, NAN, 2.25, 3.125]),
    ("DMA by a factor", DMA(X, Y), [10, 20, 30], [1, 0.5, 0.25], [10, 15, 18.75]),
    ("DMA seeds at first value", DMA(X, 0.5), [NAN, 4, 8], None, [NAN, 4, 6]),
    ("SMA formula", SMA(X, 3, 1), [3, 6, 9, 12], None, [NAN, NAN, 17 / 3, 70 / 9]),
    ("STD", STD(X, 3), [1, 2, 3, 5], None, [NAN, NAN, 1, np.sqrt(7 / 3)]),
    ("comparison unknown", X >= Y, [1, NAN, 3], [1, 1, NAN], [1, NAN, NAN]),
    ("and or", (X > 0) & (Y > 0) | (X < -5), [1, 1, -9], [1, -1, -1], [1, 0, 1]),
    ("arithmetic", (X - Y) / Y * 100 + X ** 2, [2, 3], [1, 0], [104, np.inf]),
]


@pytest.mark.parametrize("factor, x, y, expected", [c[1:] for c in HAND_CHECKED],
                         ids=[c[0] for c in HAND_CHECKED])
def test_hand_checked_cases(factor, x, y, expected):
    np.testing.assert_allclose(run(factor, x, y), expected, rtol=1e-12, equal_nan=True)


# ten equal closes after a different one: a flat window gives the price itself,
# and no deviation, exactly (summing 4.8 ten times and dividing does not);
# smoothers fed a constant keep it exactly
FLAT = [4.82] + [4.8] * 10
CONSTANT = [1.26] * 12  # 0.3 * 1.26 + 0.7 * 1.26 is not 1.26
FLAT_WINDOWS = [
    ("MA", MA(X, 10), FLAT, 4.8),
    ("WMA", WMA(X, 10), FLAT, 4.8),
    ("SUM", SUM(X, 10), FLAT, 48.0),
    ("STD", STD(X, 10), FLAT, 0.0),
    ("AVEDEV", AVEDEV(X, 10), FLAT, 0.0),
    ("above its average", X > MA(X, 10), FLAT, 0.0),
    ("minus its average", X - MA(X, 10), FLAT, 0.0),
    ("CROSS", CROSS(X, MA(X, 10)), FLAT, 0.0),
    ("EMA", EMA(X, 10), [1.05] * 12, 1.05),
    ("SMA", SMA(X, 3, 1), [1.01] * 12, 1.01),
    ("DMA", DMA(X, 0.3), CONSTANT, 1.26),
]


@pytest.mark.parametrize("factor, x, expected", [c[1:] for c in FLAT_WINDOWS], ids=[c[0] for c in FLAT_WINDOWS])
def test_flat_windows_are_exact(factor, x, expected):
    assert run(factor, x)[-1] == expected
    assert run(factor, np.r_[sample(40), x])[-1] == expected or factor.dma


@pytest.mark.parametrize("factor", [MA(X, 10), STD(X, 20), WMA(X, 5), AVEDEV(X, 7), SUM(X, 9), HHV(X, 6), LLV(X, 6),
                                    COUNT(X > 50, 8), EVERY(X > 50, 8)],
                         ids=["MA", "STD", "WMA", "AVEDEV", "SUM", "HHV", "LLV", "COUNT", "EVERY"])
@pytest.mark.parametrize("start", [200, 300 - 20], ids=["many windows", "one window"])
def test_a_windows_value_does_not_depend_on_the_bars_before_it(factor, start):
    # a window alone (as a minute read asks for it) or among many: the same value
    x = np.round(sample(300, seed=5), 2)
    whole = run(factor, x)
    tail = run(factor, x[start:][-factor.window - 1:] if start == 280 else x[start:])
    np.testing.assert_array_equal(whole[len(x) - len(tail) + factor.window:], tail[factor.window:])


def test_window_longer_than_the_data_gives_only_nan():
    for factor in (MA(X, 5), STD(X, 5), HHV(X, 5), EMA(X, 5), SMA(X, 5, 1), AVEDEV(X, 5)):
        assert np.isnan(run(factor, [1.0, 2.0, 3.0])).all()


def test_kernels_accept_integer_bars():
    # minute bars may carry integer volumes
    assert run(MA(X, 2), np.array([1, 2, 4], dtype=np.int64)).tolist()[1:] == [1.5, 3.0]


@pytest.mark.parametrize("call, error", [
    (lambda: MA(X, 0), ValueError),
    (lambda: MA(X, -1), ValueError),
    (lambda: MA(X, 2.5), TypeError),
    (lambda: MA(X, True), TypeError),
    (lambda: MA(X, "5"), TypeError),
    (lambda: MA(5, 3), TypeError),
    (lambda: STD(X, 1), ValueError),
    (lambda: SMA(X, 3, 4), ValueError),
    (lambda: SMA(X, 3, 0), ValueError),
    (lambda: REF(X, -1), ValueError),
    (lambda: EVERY(1, 3), TypeError),
    (lambda: CROSS(1, 2), TypeError),
    (lambda: MAX(X, "a"), TypeError),
    (lambda: IF(X, None, 1), TypeError),
    (lambda: DMA(X, 0), ValueError),
    (lambda: DMA(X, 1.5), ValueError),
    (lambda: DMA(X, "a"), TypeError),
])
def test_bad_arguments_are_refused_when_building(call, error):
    with pytest.raises(error) as info:
        call()
    assert info.value.args and isinstance(info.value.args[0], str)


def test_numpy_integers_are_bar_counts():
    assert MA(X, np.int64(3)).shift == 2


@pytest.mark.parametrize("name", OPERATOR_NAMES)
def test_every_operator_builds_a_factor_with_a_one_line_formula_docstring(name):
    op = getattr(morvex, name)
    doc = op.__doc__.split("\n\n")[0]  # the library's own (velotra_mod_morvex adds its notes below)
    assert doc and "\n" not in doc.strip() and doc.startswith(name + "(")
    assert "=" in doc or ":" in doc


def test_repr_reads_like_the_expression():
    assert repr(MA(Pricing.close, 5) - 1) == "(MA(LeafFactor('close'), 5) - 1)"


def test_factor_power_gives_a_factor_node():
    root = Pricing.close ** 0.5
    assert isinstance(root, AbstractFactor)
    func, args = root.expr
    assert args == (Pricing.close, 0.5)
    np.testing.assert_allclose(run(X ** 0.5, [4.0, 9.0]), [2.0, 3.0])


# --- the recursive smoothers against the bar-by-bar recursion --------------------------

def smoother_inputs(seed):
    """(x, alpha, min_periods) at random: long and short series (shorter than the
    warm-up too), NaN bars and NaN
    runs at the start, inside and at the end, flat stretches, prices and series
    around zero, alphas of the operators and per-bar alphas with NaN."""
    rng = np.random.default_rng(seed)
    n = int(rng.choice([0, 1, 2, 5, 30, 133, 256, 257, 700]))
    x = rng.normal(0, 1, n).cumsum() * 10.0 ** rng.uniform(-4, 4) + rng.choice([0.0, 100.0])
    if n and rng.random() < 0.5:
        x[rng.random(n) < 0.1] = np.nan
        start = int(rng.integers(0, n))
        x[start:start + int(rng.integers(1, 20))] = np.nan
    if n > 10 and rng.random() < 0.3:
        x[n // 2:] = x[n // 2]
    if rng.random() < 0.3:
        alpha = rng.uniform(0.001, 1.0, n)
        alpha[rng.random(n) < 0.05] = np.nan
    else:
        alpha = rng.choice([2.0 / 13, 2.0 / 27, 0.2, 1.0 / 6, 1.0, 0.01, rng.uniform(0.001, 1.0)])
    return x, alpha, int(rng.integers(0, 40))


def recursion_bar_by_bar(x, alphas, min_periods):
    """The smoother's definition in plain Python floats, Y = Y' + alpha*(X - Y')
    (alpha 1: X itself)."""
    out = np.full(x.shape, np.nan)
    y, seen = None, 0
    for i, (xi, ai) in enumerate(zip(x.tolist(), alphas.tolist())):
        if xi != xi or ai != ai:
            continue
        y = xi if y is None or ai == 1.0 else y + ai * (xi - y)
        seen += 1
        if seen >= min_periods:
            out[i] = y
    return out


@pytest.mark.parametrize("seed", range(400))
def test_smoothers_are_the_recursion_bar_by_bar(seed):
    from morvex import kernels
    x, alpha, min_periods = smoother_inputs(seed)
    got = kernels._recursive(x, alpha, min_periods)
    want = recursion_bar_by_bar(x, np.broadcast_to(np.asarray(alpha, float), x.shape), min_periods)
    np.testing.assert_array_equal(got, want)  # the same arithmetic, compiled: the same bits


def exact_recursion(x, alpha, min_periods):
    """The recursion in exact rational arithmetic (finite inputs), rounded once at the end."""
    from fractions import Fraction
    out, y, seen = [], None, 0
    for xi in x:
        if np.isnan(xi):
            out.append(np.nan)
            continue
        y = Fraction(xi) if y is None else y + Fraction(alpha) * (Fraction(xi) - y)
        seen += 1
        out.append(float(y) if seen >= min_periods else np.nan)
    return np.array(out)


@pytest.mark.parametrize("x", [
    [np.inf, 1.0, 2.0, 3.0], [1.0, -np.inf, 2.0, np.nan, 3.0], [1e200, -1e200, 1.0, 5.0], [7.0, np.nan, 7.0, 7.0],
    [np.nan] * 4, [],
], ids=["inf first", "-inf inside", "beyond 1e150", "constant with NaN", "all NaN", "empty"])
@pytest.mark.parametrize("alpha", [0.25, 1.0, np.float32(0.5), [0.5, np.nan, 0.25, 1.0, 0.5]])
def test_smoothers_odd_inputs_as_the_recursion(x, alpha):
    from morvex import kernels
    x = np.asarray(x, float)
    if isinstance(alpha, list):
        alpha = np.resize(np.asarray(alpha, float), x.shape)
    want = recursion_bar_by_bar(x, np.broadcast_to(np.asarray(alpha, float), x.shape), 2)
    if np.ndim(alpha) == 0 and not np.isinf(x).any():
        # (the float recursion cancels -1e200 + 1e200 to 0 where the exact value is 1)
        want = exact_recursion(x, float(alpha), 2)
    np.testing.assert_allclose(kernels._recursive(x, alpha, 2), want, rtol=1e-12, equal_nan=True)


# where smoothing from the first value lost precision: an error relative to
# each value, not to the first one (exact references: rational arithmetic,
# and for the long one its closed form 1 - (1 - a)**k)
def dma_slow_reference():
    from decimal import Decimal, getcontext
    getcontext().prec = 50
    return float(1 - (1 - Decimal(1e-6)) ** 10 ** 6)


SMOOTHER_PRECISION = [
    ("EMA after a huge first value", lambda k: k.ema(np.r_[1e16, np.ones(99)], 2)[-1],
     lambda: exact_recursion(np.r_[1e16, np.ones(99)], 2.0 / 3, 1)[-1], 1e-13),
    ("EMA of volumes after a spike", lambda k: k.ema(np.r_[5e11, np.full(59, 2000.0)], 5)[-1],
     lambda: exact_recursion(np.r_[5e11, np.full(59, 2000.0)], 2.0 / 6, 1)[-1], 1e-13),
    ("DMA, slow, a million bars", lambda k: k.dma(np.r_[0.0, np.ones(10 ** 6)], 1e-6)[-1], dma_slow_reference,
     1e-12),
]


@pytest.mark.parametrize("compute, reference, rtol", [c[1:] for c in SMOOTHER_PRECISION],
                         ids=[c[0] for c in SMOOTHER_PRECISION])
def test_smoothers_keep_precision_relative_to_each_value(compute, reference, rtol):
    from morvex import kernels
    want = reference()
    assert abs(compute(kernels) - want) <= rtol * abs(want)


def test_constant_input_gives_the_constant_exactly_at_every_length():
    from morvex import kernels
    for n in (1, 2, 133, 256, 257, 775):
        for value in (1.26, -0.1, 4.8, 1e-300):
            for alpha in (0.3, 2.0 / 13, 1.0, np.full(n, 0.3)):
                x = np.full(n, value)
                x[::7] = np.nan  # NaN bars do not disturb the state
                got = kernels._recursive(x, alpha, 1)
                assert (got[~np.isnan(x)] == value).all() and np.isnan(got[np.isnan(x)]).all()


@pytest.mark.parametrize("args, error, words", [
    ((np.ones(3), 0.5, 1), TypeError, "takes 4 arguments"),
    ((np.ones(3, np.float32), 0.5, 1, np.empty(3)), TypeError, "x must be a contiguous 1-D float64 array"),
    ((np.ones(6)[::2], 0.5, 1, np.empty(3)), ValueError, "not C-contiguous"),
    ((np.ones((2, 2)), 0.5, 1, np.empty(4)), TypeError, "with 2 dimensions"),
    ((np.ones(3), 0.5, 1, np.empty(3)[:2]), ValueError, "as long: 3, 1 and 2 values"),
    ((np.ones(3), np.ones(2), 1, np.empty(3)), ValueError, "as long: 3, 2 and 3 values"),
    ((np.ones(3), np.full(3, 0.5), 1, np.empty(3)), None, None),
    ((np.ones(3), 0.5, 1, b"x" * 24), BufferError, "not writable"),
    ((np.ones(3), "0.5", 1, np.empty(3)), TypeError, "must be real number"),
    ((np.ones(3), 0.5, 1.5, np.empty(3)), TypeError, "cannot be interpreted as an integer"),
    ((np.ones(3), 0.5, 10 ** 30, np.empty(3)), OverflowError, ""),
], ids=["too few", "float32", "strided", "2-D", "short out", "short alpha", "fine", "read-only out", "str alpha",
        "float min_periods", "huge min_periods"])
def test_the_compiled_smoother_refuses_what_it_cannot_read(args, error, words):
    from morvex import _smoother
    if error is None:
        assert _smoother.recursive(*args) is None
        return
    with pytest.raises(error, match=words):
        _smoother.recursive(*args)


def test_the_compiled_smoother_may_write_over_its_input():
    from morvex import _smoother
    x = np.array([1.0, np.nan, 3.0, 5.0])
    _smoother.recursive(x, 0.5, 2, x)
    np.testing.assert_array_equal(x, [np.nan, np.nan, 2.0, 3.5])
