"""Element-wise kernels behind factor arithmetic. They take numpy arrays or
scalars and return arrays or scalars."""
import numpy as np


def add(a, b):
    return np.add(a, b)


def sub(a, b):
    return np.subtract(a, b)


def mul(a, b):
    return np.multiply(a, b)


def truediv(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.true_divide(a, b)


def pow(a, b):  # noqa: A001 - kernel named after the operator
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.power(np.asarray(a, dtype=float), b)


def gt(a, b):
    return np.greater(a, b)


def ge(a, b):
    return np.greater_equal(a, b)


def lt(a, b):
    return np.less(a, b)


def le(a, b):
    return np.less_equal(a, b)


def and_(a, b):
    return np.logical_and(a, b)


def or_(a, b):
    return np.logical_or(a, b)


def neg(a):
    return np.negative(a)


def abs_(a):
    return np.abs(a)
