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
        # a constant for the evaluation: the engine computes the inner factor
        # on its own, with its own history, so the outer tree needs no bars for it
        return 0

    def __repr__(self):
        return "FIX({!r})".format(self._factor)


def FIX(factor):
    """FIX(X): X's value on the first evaluated date, repeated."""
    return FixedFactor(factor)
