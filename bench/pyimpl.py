"""The hot paths in plain Python: the baseline the C++ modules are measured against.

Same imports, same module-level lookups, same steps as the extension modules.
"""
import numbers

from velotra.environment import Environment
from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
from morvex.utils import get_leaves, use_dma
from morvex.interface import LeafFactor


def _exec_expr(expr, context):
    if isinstance(expr, numbers.Real):
        return expr
    if isinstance(expr, LeafFactor):
        return context.get(expr)
    if not isinstance(expr, tuple):
        return expr
    func, args = expr
    return func(*[_exec_expr(arg, context) for arg in args])


def exec_intraday_factor(factor, freq, order_book_id, dt):
    data_proxy = Environment.get_instance().data_proxy
    leaves = get_leaves(factor)
    bar_count = factor.shift + 1
    if use_dma(factor):
        bar_count += 126
    context = {}
    unadjusted = [leaf for leaf in leaves if leaf.name in UNADJUSTED_PRICING_FACTORS]
    if unadjusted:
        fields = [leaf.name[:-11] for leaf in unadjusted]
        bars = data_proxy.history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type="none")
        context.update((leaf, bars[field]) for leaf, field in zip(unadjusted, fields))
    adjusted = [leaf for leaf in leaves if leaf.name not in UNADJUSTED_PRICING_FACTORS]
    if adjusted:
        fields = [leaf.name for leaf in adjusted]
        bars = data_proxy.history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type="post")
        context.update((leaf, bars[field]) for leaf, field in zip(adjusted, fields))
    result = _exec_expr(factor.expr, context)
    return result[-1]
