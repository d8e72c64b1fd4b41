"""Operators (placeholders: the names exist, the kernels come next)."""
from .interface import CombinedFactor

_NAMES = ["MA", "SMA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN", "EVERY",
          "COUNT", "HHV", "LLV", "IF", "AVEDEV", "DMA"]


def _placeholder(name):
    def kernel(*args):
        raise NotImplementedError(name)

    def build(*args):
        return CombinedFactor(kernel, args)
    build.__name__ = name
    return build


for _n in _NAMES:
    globals()[_n] = _placeholder(_n)
