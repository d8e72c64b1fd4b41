"""Minute-level evaluation: the expression interpreter and a minute read."""
import operator

from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
from morvex.interface import LeafFactor

import cython_impl
import pyimpl
import stubs
from common import Case
from velotra_mod_morvex import intraday

pycy = cython_impl.load()

CLOSE = LeafFactor("close")
OPEN = LeafFactor("open")
CLOSE_RAW = LeafFactor("close_unadjusted")
OPERATORS = (operator.add, operator.sub)


def balanced_tree(nodes, context):
    """A tree of exactly `nodes` nodes (odd counts; even ones get one more):
    add/sub operator nodes over alternating float constants and leaves."""
    counter = [0]

    def build(n):
        if n <= 1:
            counter[0] += 1
            return float(counter[0] % 7) if counter[0] % 2 else (CLOSE, OPEN)[counter[0] % 4 // 2]
        left = (n - 1) // 2
        if left % 2 == 0:
            left += 1
        return (OPERATORS[n % 2], (build(left), build(n - 1 - left)))

    context.update({CLOSE: 1.5, OPEN: 2.5})
    return build(nodes if nodes % 2 else nodes + 1)


def count_nodes(expr):
    if isinstance(expr, tuple):
        return 1 + sum(count_nodes(a) for a in expr[1])
    return 1


def direct_calls(expr, context):
    """The floor of a tree: its operator calls and context lookups as one
    nested Python expression, no interpretation."""
    names = {"get": context.get}

    def source(e):
        if isinstance(e, tuple):
            names.setdefault(e[0].__name__, e[0])
            return "{}({})".format(e[0].__name__, ", ".join(source(a) for a in e[1]))
        if isinstance(e, LeafFactor):
            names.setdefault("leaf_" + e.name, e)
            return "get(leaf_{})".format(e.name)
        return repr(e)

    code = "def floor():\n    return {}\n".format(source(expr))
    exec(compile(code, "<floor>", "exec"), names)
    return names["floor"]


def tree_cases():
    for size in (10, 100, 1000, 10000):
        context = {}
        tree = balanced_tree(size, context)
        nodes = count_nodes(tree)
        ours, plain, compiled = intraday._exec_expr, pyimpl._exec_expr, pycy._exec_expr
        assert ours(tree, context) == plain(tree, context) == compiled(tree, context) == direct_calls(tree, context)()
        yield Case("_exec_expr, {} nodes (per node)".format(nodes),
                   lambda: ours(tree, context), lambda: plain(tree, context), direct_calls(tree, context),
                   per=nodes, unit="node", target_overhead=0.2, cython=lambda: compiled(tree, context))


def minute_read_case():
    series = {"close": (1.0, 2.0, 3.0), "open": (4.0, 5.0, 6.0)}
    proxy = stubs.Proxy(bars={"none": stubs.Bars(series), "post": stubs.Bars(series)})
    environment = stubs.environment(stubs.Plain(data_proxy=proxy))
    add = operator.add
    factor = stubs.Factor((add, ((add, (CLOSE_RAW, CLOSE)), OPEN)), [CLOSE_RAW, CLOSE, OPEN], shift=3)
    stubs.install(intraday, environment)
    stubs.install(pyimpl, environment)
    stubs.install(pycy, environment)
    get_leaves, use_dma, unadjusted_names = stubs.get_leaves, stubs.use_dma, UNADJUSTED_PRICING_FACTORS

    def floor():
        # only what the path must ask of the host and the library
        data_proxy = environment.get_instance().data_proxy
        leaves = get_leaves(factor)
        bar_count = factor.shift + 1
        use_dma(factor)
        a, b, c = leaves
        a.name in unadjusted_names, b.name in unadjusted_names, c.name in unadjusted_names
        a.name in unadjusted_names, b.name in unadjusted_names, c.name in unadjusted_names
        bars = data_proxy.history_bars("AAA", bar_count, "1m", [a.name[:-11]], "T", adjust_type="none")
        raw = bars["close"]
        bars = data_proxy.history_bars("AAA", bar_count, "1m", [b.name, c.name], "T", adjust_type="post")
        close, open_ = bars["close"], bars["open"]
        hash(a), hash(b), hash(c)  # the leaves as keys of the context: filled,
        hash(a), hash(b), hash(c)  # then read
        factor.expr
        return add(add(raw, close), open_)[-1]

    ours, plain, compiled = intraday.exec_intraday_factor, pyimpl.exec_intraday_factor, pycy.exec_intraday_factor
    assert ours(factor, "1m", "AAA", "T") == plain(factor, "1m", "AAA", "T") == compiled(factor, "1m", "AAA", "T") \
        == floor() == 6.0
    yield Case("exec_intraday_factor, 3 leaves, both adjust kinds",
               lambda: ours(factor, "1m", "AAA", "T"), lambda: plain(factor, "1m", "AAA", "T"), floor,
               target_overhead=0.2, cython=lambda: compiled(factor, "1m", "AAA", "T"))


def cases():
    yield from tree_cases()
    yield from minute_read_case()
