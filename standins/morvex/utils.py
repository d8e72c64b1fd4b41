"""Walks over factor trees."""
from .fix import FixedFactor
from .interface import CombinedFactor, LeafFactor


def _walk(factor, into_fixed):
    """Every node of the factor, depth first, left to right; with
    ``into_fixed`` the factors frozen by FIX are walked too. A sub-factor
    shared by several parents is walked once."""
    stack = [factor]
    visited = set()
    while stack:
        node = stack.pop()
        if id(node) in visited:
            continue
        visited.add(id(node))
        yield node
        if isinstance(node, CombinedFactor):
            stack.extend(reversed(node.args))
        elif into_fixed and isinstance(node, FixedFactor):
            stack.append(node.factor)


def _kept(walk):
    """A walk's answer for an operator node is kept on the node (it never
    changes); other factors are walked each time."""
    name = walk.__name__

    def kept(factor):
        if not isinstance(factor, CombinedFactor):
            return walk(factor)
        found = factor._walks.get(name)
        if found is None:
            found = factor._walks[name] = walk(factor)
        return found
    kept.__name__, kept.__doc__ = name, walk.__doc__
    return kept


def get_leaves(factor):
    """The distinct leaves of a factor (``LeafFactor`` and ``FixedFactor``
    nodes), left to right, as a list: the same leaves in the same order on
    every iteration."""
    return list(_leaves(factor))  # a list of the caller's own


@_kept
def _leaves(factor):
    seen = {}
    for node in _walk(factor, into_fixed=False):
        if isinstance(node, (LeafFactor, FixedFactor)) and node not in seen:
            seen[node] = None
    return tuple(seen)


@_kept
def is_cross_sectional(factor):
    """True when some operator of the factor, FIX-ed parts included, looks
    across instruments."""
    return any(isinstance(n, CombinedFactor) and n.cross_sectional
               for n in _walk(factor, into_fixed=True))


@_kept
def use_dma(factor):
    """True when some operator of the factor, FIX-ed parts included, smooths
    recursively (EMA, SMA, DMA and what is built on them) and so wants a long
    warm-up history."""
    return any(isinstance(n, CombinedFactor) and n.dma for n in _walk(factor, into_fixed=True))


@_kept
def use_full_history(factor):
    """True when some operator of the factor runs over every bar so far
    (N=0), so that its value depends on the instrument's whole history. FIX-ed
    parts are evaluated on their own and do not count."""
    return any(isinstance(n, CombinedFactor) and n.full_history for n in _walk(factor, into_fixed=False))
