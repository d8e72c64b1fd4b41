"""FIX: a factor frozen at its value on the first date of an evaluation."""
from .interface import AbstractFactor


class FixedFactor(AbstractFactor):
    """``FIX(X)``: the value of X on the first date evaluated, held for every
    later date. Evaluators treat it as a leaf of its own."""

    def __init__(self, factor):
        if not isinstance(factor, AbstractFactor):
            raise TypeError("FIX expects a factor, got {!r}".format(factor))
        self._factor = factor

    @property
    def factor(self):
        return self._factor

    @property
    def expr(self):
        return self

    @property
    def shift(self):
        return self._factor.shift

    def __repr__(self):
        return "FIX({!r})".format(self._factor)


def FIX(factor):
    """FIX(X): X's value on the first evaluated date, repeated."""
    return FixedFactor(factor)
