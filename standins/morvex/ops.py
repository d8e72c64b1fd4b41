"""Element-wise kernels behind factor arithmetic. They take numpy arrays or
scalars and return float arrays or scalars.

Comparisons and logic give 1.0 / 0.0 like a charting condition, and NaN where
an operand is NaN: a warm-up position stays unknown instead of turning into a
confident "false"."""
import numpy as np


def _float(a):
    return np.asarray(a, dtype=float)


def _scalar_or_array(r):
    return r[()] if r.ndim == 0 else r


def add(a, b):
    return np.add(_float(a), _float(b))


def sub(a, b):
    return np.subtract(_float(a), _float(b))


def mul(a, b):
    return np.multiply(_float(a), _float(b))


def truediv(a, b):
    a, b = _float(a), _float(b)
    # only a zero or an infinite divisor raises a floating-point flag (x/0,
    # 0/0, inf/inf; NaN operands are quiet): switch the error state then only
    if (b == 0).any() or np.isinf(b).any():
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.true_divide(a, b)
    return np.true_divide(a, b)


def pow(a, b):  # noqa: A001 - kernel named after the operator
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        return np.power(_float(a), _float(b))


def _condition(test, a, b):
    a, b = _float(a), _float(b)
    with np.errstate(invalid="ignore"):
        r = np.where(np.isnan(a) | np.isnan(b), np.nan, test(a, b).astype(float))
    return _scalar_or_array(r)


def _truth(a, b, test):
    # logic on conditions: nonzero is true, NaN stays NaN
    return _condition(lambda x, y: test(x != 0, y != 0), a, b)


def gt(a, b):
    return _condition(np.greater, a, b)


def ge(a, b):
    return _condition(np.greater_equal, a, b)


def lt(a, b):
    return _condition(np.less, a, b)


def le(a, b):
    return _condition(np.less_equal, a, b)


def eq(a, b):
    return _condition(np.equal, a, b)


def ne(a, b):
    return _condition(np.not_equal, a, b)


def and_(a, b):
    return _truth(a, b, np.logical_and)


def or_(a, b):
    return _truth(a, b, np.logical_or)


def neg(a):
    return np.negative(_float(a))


def abs_(a):
    return np.abs(_float(a))
