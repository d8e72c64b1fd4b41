"""Walks over factor trees."""
from .fix import FixedFactor
from .interface import CombinedFactor, LeafFactor


def _walk(factor):
    stack = [factor]
    while stack:
        node = stack.pop()
        yield node
        if isinstance(node, CombinedFactor):
            stack.extend(reversed(node.args))


def get_leaves(factor):
    """The distinct leaves of a factor (``LeafFactor`` and ``FixedFactor``
    nodes), left to right, as a list: the same leaves in the same order on
    every iteration."""
    seen = {}
    for node in _walk(factor):
        if isinstance(node, (LeafFactor, FixedFactor)) and node not in seen:
            seen[node] = None
    return list(seen)


def is_cross_sectional(factor):
    """True when some operator of the factor looks across instruments."""
    return any(isinstance(n, CombinedFactor) and n.cross_sectional for n in _walk(factor))


def use_dma(factor):
    """True when some operator smooths recursively (EMA, SMA, DMA, ...) and so
    wants a long warm-up history."""
    return any(isinstance(n, CombinedFactor) and n.dma for n in _walk(factor))
