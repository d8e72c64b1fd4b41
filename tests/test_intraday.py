"""The expression-tree interpreter and the minute-bar factor evaluation."""
import fractions
import numbers
import operator

import numpy as np
import pytest
from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
from morvex.interface import LeafFactor

from velotra_mod_morvex import intraday
from velotra_mod_morvex.intraday import _exec_expr, exec_intraday_factor

CLOSE = LeafFactor("close")
OPEN = LeafFactor("open")
CLOSE_RAW = LeafFactor("close_unadjusted")


class Node(tuple):
    """A tuple subclass: still an operator node."""


def collect(*args):
    return ("called",) + args


# --- _exec_expr ---------------------------------------------------------------

@pytest.mark.parametrize("expr", [0, -3, 2.5, True, False, fractions.Fraction(1, 3), np.float64(1.5)])
def test_numbers_are_constants(expr):
    assert _exec_expr(expr, {}) is expr


@pytest.mark.parametrize("expr", ["close", None, [collect, (1, 2)], {"a": 1}, 3j, b"x"])
def test_anything_else_is_a_literal(expr):
    assert _exec_expr(expr, {}) is expr


def test_leaf_reads_context_get_and_missing_is_none():
    series = np.arange(3.0)
    assert _exec_expr(CLOSE, {CLOSE: series}) is series
    assert _exec_expr(CLOSE, {}) is None
    assert _exec_expr((collect, (CLOSE, OPEN)), {OPEN: 1}) == ("called", None, 1)


def test_context_is_only_asked_with_get():
    class Context(object):
        def __init__(self):
            self.asked = []

        def get(self, key):
            self.asked.append(key)
            return 7

    ctx = Context()
    assert _exec_expr((operator.add, (CLOSE, OPEN)), ctx) == 14
    assert ctx.asked == [CLOSE, OPEN]


def test_operator_nodes_evaluate_children_first_left_to_right():
    order = []

    def op(tag):
        def f(*args):
            order.append(tag)
            return (tag,) + args
        return f

    tree = (op("root"), ((op("left"), (1,)), 3, (op("right"), ())))
    assert _exec_expr(tree, {}) == ("root", ("left", 1), 3, ("right",))
    assert order == ["left", "right", "root"]


@pytest.mark.parametrize("make_args", [
    lambda: (1, 2),
    lambda: [1, 2],
    lambda: iter([1, 2]),
    lambda: (x for x in (1, 2)),
    lambda: range(1, 3),
], ids=["tuple", "list", "iterator", "generator", "range"])
def test_args_may_be_any_iterable(make_args):
    assert _exec_expr((collect, make_args()), {}) == ("called", 1, 2)


def test_empty_args_call_without_arguments():
    assert _exec_expr((collect, ()), {}) == ("called",)


def test_tuple_subclass_is_an_operator_node_and_may_iterate_its_own_way():
    assert _exec_expr(Node((collect, (1,))), {}) == ("called", 1)

    class Reordered(tuple):
        def __iter__(self):
            return iter((collect, (9,)))

    assert _exec_expr(Reordered((0, 0)), {}) == ("called", 9)


class PosingAsTuple(object):
    """isinstance(obj, tuple) is true through __class__, as for a mock modelled on tuple."""

    @property
    def __class__(self):
        return tuple

    def __iter__(self):
        return iter((lambda *args: ("called",) + args, (1, 2)))


def test_object_posing_as_a_tuple_is_an_operator_node():
    node = PosingAsTuple()
    assert isinstance(node, tuple)
    assert _exec_expr(node, {}) == ("called", 1, 2)


def test_shared_subtrees_are_evaluated_each_time():
    calls = []

    def count():
        calls.append(1)
        return 1

    shared = (count, ())
    assert _exec_expr((operator.add, (shared, shared)), {}) == 2
    assert len(calls) == 2


@pytest.mark.parametrize("expr, message", [
    ((collect, (), 3), "too many values to unpack (expected 2)"),
    ((1, 2, 3, 4), "too many values to unpack (expected 2)"),
    ((collect,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (Node((1, 2, 3)), "too many values to unpack (expected 2)"),
    (Node((collect,)), "need more than 1 value to unpack"),
    (Node(()), "need more than 0 values to unpack"),
])
def test_unpack_errors(expr, message):
    with pytest.raises(ValueError) as info:
        _exec_expr(expr, {})
    assert str(info.value) == message


def test_non_iterable_args_raise_type_error():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        _exec_expr((collect, 5), {})


def test_errors_propagate_unchanged():
    boom = KeyError("boom")

    def raiser(*args):
        raise boom

    class BadContext(object):
        def get(self, key):
            raise boom

    with pytest.raises(KeyError) as info:
        _exec_expr((collect, ((raiser, ()),)), {})
    assert info.value is boom
    with pytest.raises(KeyError) as info:
        _exec_expr(CLOSE, BadContext())
    assert info.value is boom


@pytest.mark.parametrize("call", [
    lambda: _exec_expr(1),
    lambda: _exec_expr(1, {}, 3),
    lambda: _exec_expr(1, {}, context={}),
    lambda: _exec_expr(1, ctx={}),
])
def test_argument_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments():
    assert _exec_expr(context={CLOSE: 4}, expr=CLOSE) == 4


# --- namespace lookups at each use ---------------------------------------------

def test_rebinding_exec_expr_changes_recursion(monkeypatch):
    seen = []

    def spy(expr, context):
        seen.append(expr)
        return "spied"

    monkeypatch.setattr(intraday, "_exec_expr", spy)
    assert _exec_expr((collect, (1, (collect, ()))), {}) == ("called", "spied", "spied")
    assert seen == [1, (collect, ())]


def test_rebinding_numbers_real_and_leaf_class(monkeypatch):
    class Fake(object):
        class Real(object):
            pass

    monkeypatch.setattr(intraday, "numbers", Fake)
    # 3 is no longer a constant: it is a literal all the same
    assert _exec_expr(3, {}) == 3
    assert _exec_expr(Fake.Real(), {}).__class__ is Fake.Real

    class MyLeaf(object):
        pass

    leaf = MyLeaf()
    monkeypatch.setattr(intraday, "LeafFactor", MyLeaf)
    assert _exec_expr(leaf, {leaf: "data"}) == "data"
    assert _exec_expr(CLOSE, {CLOSE: "data"}) is CLOSE  # now a literal


def test_registered_real_types_are_constants_and_rebinding_real_is_seen(monkeypatch):
    class Tick(object):
        pass

    class Registry(object):
        pass

    import abc

    class MyReal(abc.ABC):
        pass

    MyReal.register(tuple)
    fake_numbers = Registry()
    fake_numbers.Real = MyReal
    monkeypatch.setattr(intraday, "numbers", fake_numbers)
    node = (collect, (1,))
    assert _exec_expr(node, {}) is node  # tuples are "real numbers" now
    assert _exec_expr(1, {}) == 1  # int is a literal: same value back


def test_deleted_module_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(intraday, "numbers")
    with pytest.raises(NameError, match="numbers"):
        _exec_expr(1, {})


# --- deep trees ------------------------------------------------------------------

def test_deep_tree_is_held_to_the_recursion_limit_and_process_survives(run_python):
    # The interpreter keeps its own stack of tree levels: a tree deeper than
    # the recursion limit raises RecursionError, one within a raised limit
    # evaluates, and neither touches the C stack.
    out = run_python("""
        import sys
        from velotra_mod_morvex.intraday import _exec_expr
        tree = 1
        for _ in range(100000):
            tree = (abs, (tree,))
        for limit in (None, 10**6):
            if limit:
                sys.setrecursionlimit(limit)
            try:
                print(_exec_expr(tree, {}))
            except RecursionError:
                print("RecursionError")
            print(_exec_expr((abs, (-2,)), {}))
    """).stdout.split()
    assert out == ["RecursionError", "2", "1", "2"]


def test_moderately_deep_tree_evaluates():
    tree = 0
    for _ in range(500):
        tree = (operator.add, (tree, 1))
    assert _exec_expr(tree, {}) == 500


@pytest.mark.parametrize("stack_kib", [128, 256, 512])
def test_small_thread_stacks_evaluate_shallow_trees_and_refuse_deep_ones(run_python, stack_kib):
    proc = run_python("""
        import threading
        from velotra_mod_morvex.intraday import _exec_expr

        deep = 1
        for _ in range(100000):
            deep = (abs, (deep,))
        out = []

        def work():
            for tree in ((abs, (-2,)), (abs, ((abs, ((abs, (-3,)),)),)), deep):
                try:
                    out.append(_exec_expr(tree, {{}}))
                except RecursionError:
                    out.append("RecursionError")

        threading.stack_size({} * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(out)
    """.format(stack_kib), check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "[2, 3, 'RecursionError']"), proc.stderr


# --- exec_intraday_factor ---------------------------------------------------------

class Factor(object):
    def __init__(self, expr, leaves, shift=0, dma=False):
        self.expr = expr
        self.leaves = leaves
        self.shift = shift
        self.dma = dma


class Bars(object):
    """A history_bars result: each field a distinct array."""

    def __init__(self, fields, adjust_type):
        self.data = {f: np.arange(3.0) + i + (100 if adjust_type == "none" else 0)
                     for i, f in enumerate(fields)}
        self.asked = []

    def __getitem__(self, field):
        self.asked.append(field)
        return self.data[field]


@pytest.fixture
def bars(host, monkeypatch):
    """The fake host answers history_bars with Bars (kept here, in order); the
    library's leaf functions read the fake factors."""
    results = []

    def history_bars(*args, **kwargs):
        results.append(Bars(args[3], kwargs["adjust_type"]))
        return results[-1]

    host.answers["history_bars"] = history_bars
    monkeypatch.setattr(intraday, "get_leaves", lambda factor: factor.leaves)
    monkeypatch.setattr(intraday, "use_dma", lambda factor: factor.dma)
    return results


def requests(host):
    """The history_bars calls made, as (args, kwargs)."""
    return [(call[1:-1], call[-1]) for call in host.calls("history_bars")]


def test_adjusted_leaves_only_make_one_post_request(host, bars):
    factor = Factor((operator.sub, (CLOSE, OPEN)), [CLOSE, OPEN], shift=2)
    assert exec_intraday_factor(factor, "5m", "AAA", "T") == (np.arange(3.0) - (np.arange(3.0) + 1))[-1]
    assert requests(host) == [(("AAA", 3, "5m", ["close", "open"], "T"), {"adjust_type": "post"})]
    assert bars[0].asked == ["close", "open"]


def test_unadjusted_leaves_only_make_one_none_request(host, bars):
    factor = Factor(CLOSE_RAW, [CLOSE_RAW])
    assert exec_intraday_factor(factor, "1m", "AAA", "T") == 102.0
    assert requests(host) == [(("AAA", 1, "1m", ["close"], "T"), {"adjust_type": "none"})]


def test_both_kinds_make_two_requests_none_first_and_fill_context_in_order(host, bars, monkeypatch):
    seen = {}

    def spy(expr, context):
        seen["context"] = list(context.items())
        return [1, 2, 3]

    monkeypatch.setattr(intraday, "_exec_expr", spy)
    factor = Factor("root", [CLOSE, CLOSE_RAW, OPEN], shift=5, dma=True)
    assert exec_intraday_factor("AAA" and factor, "1m", "AAA", "T") == 3
    assert requests(host) == [
        (("AAA", 132, "1m", ["close"], "T"), {"adjust_type": "none"}),
        (("AAA", 132, "1m", ["close", "open"], "T"), {"adjust_type": "post"}),
    ]
    keys = [k for k, _ in seen["context"]]
    assert keys == [CLOSE_RAW, CLOSE, OPEN]
    assert seen["context"][0][1] is bars[0].data["close"]
    assert seen["context"][1][1] is bars[1].data["close"]


def test_no_leaves_no_request_and_bare_number_result_fails(host, bars):
    with pytest.raises(TypeError):
        exec_intraday_factor(Factor(5, []), "1m", "AAA", "T")
    assert requests(host) == []


def test_shared_field_names_are_requested_twice(host, bars):
    class OtherLeaf(LeafFactor):
        pass

    twin = OtherLeaf("close")
    factor = Factor((operator.add, (CLOSE, twin)), [CLOSE, twin])
    exec_intraday_factor(factor, "1m", "X", "T")
    assert requests(host)[0][0][3] == ["close", "close"]


def test_suffix_is_cut_without_checking_it(host, bars, monkeypatch):
    monkeypatch.setattr(intraday, "UNADJUSTED_PRICING_FACTORS", {"volumeabcdefghijk"})
    leaf = LeafFactor("volumeabcdefghijk")
    exec_intraday_factor(Factor(leaf, [leaf]), "1m", "X", "T")
    assert requests(host)[0] == (("X", 1, "1m", ["volume"], "T"), {"adjust_type": "none"})


@pytest.mark.parametrize("result, error", [(None, TypeError), (5, TypeError), ([], IndexError)])
def test_unindexable_results(bars, monkeypatch, result, error):
    monkeypatch.setattr(intraday, "_exec_expr", lambda expr, context: result)
    with pytest.raises(error):
        exec_intraday_factor(Factor(1, []), "1m", "X", "T")


def test_history_bars_returning_none_raises_type_error(host, bars):
    host.answers["history_bars"] = lambda *args, **kwargs: None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        exec_intraday_factor(Factor(CLOSE, [CLOSE]), "1m", "X", "T")


def test_bar_count_uses_python_addition(host, bars):
    exec_intraday_factor(Factor(CLOSE, [CLOSE], shift=fractions.Fraction(1, 2)), "1m", "X", "T")
    assert requests(host)[0][0][1] == fractions.Fraction(3, 2)


def test_leaves_are_iterated_twice_by_name(bars):
    class Leaves(object):
        def __init__(self):
            self.iterations = 0

        def __iter__(self):
            self.iterations += 1
            return iter([CLOSE])

    leaves = Leaves()
    exec_intraday_factor(Factor(CLOSE, leaves), "1m", "X", "T")
    assert leaves.iterations == 2


def test_errors_of_the_host_propagate_unchanged(host, bars):
    boom = RuntimeError("no data")
    host.fail["history_bars()"] = boom
    with pytest.raises(RuntimeError) as info:
        exec_intraday_factor(Factor(CLOSE, [CLOSE]), "1m", "X", "T")
    assert info.value is boom


def test_keyword_arguments_and_binding_errors(bars):
    factor = Factor(CLOSE, [CLOSE])
    assert exec_intraday_factor(dt="T", order_book_id="X", freq="1m", factor=factor) == 2.0
    with pytest.raises(TypeError):
        exec_intraday_factor(factor, "1m", "X")
    with pytest.raises(TypeError):
        exec_intraday_factor(factor, "1m", "X", "T", dt="T")


class OtherLeaf(LeafFactor):
    """A second leaf class: a leaf equal to none of the stand-in's own."""


def emptied(fields):
    del fields[:]


def deduplicated(fields):
    fields[:] = sorted(set(fields))


def reversed_in_place(fields):
    fields.reverse()


@pytest.mark.parametrize("host_change", [emptied, deduplicated, reversed_in_place])
def test_each_leaf_reads_its_own_field_whatever_the_host_does_to_the_field_list(host, bars, host_change):
    leaves = [CLOSE, OtherLeaf("close"), OPEN]
    data = {"close": np.arange(3.0), "open": np.arange(3.0) + 10}

    def history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type):
        host_change(fields)
        return data

    host.answers["history_bars"] = history_bars
    factor = Factor((lambda *series: [tuple(s[-1] for s in series)], tuple(leaves)), leaves)
    assert exec_intraday_factor(factor, "1m", "A", "T") == (2.0, 2.0, 12.0)


def test_module_namespace_is_exactly_the_imports_and_two_functions(run_python):
    # a fresh process: other tests rebind (and so reorder) module attributes
    out = run_python("""
        import numbers
        from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
        from velotra_mod_morvex import intraday
        print([n for n in vars(intraday) if not n.startswith("__")])
        print(intraday.numbers is numbers, intraday.UNADJUSTED_PRICING_FACTORS is UNADJUSTED_PRICING_FACTORS)
        print(intraday.__doc__, intraday._exec_expr.__doc__, intraday.exec_intraday_factor.__doc__)
    """).stdout.splitlines()
    assert out == [
        str(["numbers", "Environment", "UNADJUSTED_PRICING_FACTORS", "get_leaves", "use_dma",
             "LeafFactor", "_exec_expr", "exec_intraday_factor"]),
        "True True",
        "None None None",
    ]


# --- per-type memory of the Real / LeafFactor checks ------------------------------
# The interpreter remembers what isinstance answered for a type; these try to
# make it answer from a stale memory.

def tupled(tag):
    """A fresh tuple subclass (a fresh class per test keeps registrations local)."""
    return type("Node" + tag, (tuple,), {})


def repeat(expr, context=None, times=3):
    return [_exec_expr(expr, context or {}) for _ in range(times)]


def test_registering_with_real_mid_evaluation_is_seen_by_the_next_node():
    kind = tupled("Real")
    node = kind((collect, (1,)))

    def register():
        numbers.Real.register(kind)
        return "registered"

    assert repeat(node) == [("called", 1)] * 3
    result = _exec_expr((collect, (node, (register, ()), node)), {})
    assert result == ("called", ("called", 1), "registered", node)
    assert result[3] is node
    assert repeat(node) == [node] * 3


def test_registering_with_leaf_factor_mid_evaluation_is_seen_by_the_next_node():
    kind = tupled("Leaf")
    node = kind((collect, (2,)))
    context = {node: "series"}

    def register():
        LeafFactor.register(kind)
        return "registered"

    assert repeat(node, context) == [("called", 2)] * 3
    assert _exec_expr((collect, (node, (register, ()), node)), context) == (
        "called", ("called", 2), "registered", "series")
    assert repeat(node, context) == ["series"] * 3


class HashRegisters(LeafFactor):
    """A leaf whose hashing (as the context is asked for it) registers `kind`
    as a Real, once armed."""

    def __init__(self, kind):
        LeafFactor.__init__(self, "close")
        self.kind, self.armed = kind, False

    def __hash__(self):
        if self.armed:
            numbers.Real.register(self.kind)
        return 1


def registering_iterator(kind, node):
    numbers.Real.register(kind)  # runs as the evaluation asks for the first argument
    yield node


@pytest.mark.parametrize("where", ["a leaf's __hash__", "an argument iterator"])
def test_registering_from_any_code_the_evaluation_runs_is_seen_by_the_next_node(where):
    # the evaluation carries what it read of the ABC cache token from node to
    # node only while no code runs in between; here code runs, and registers
    kind = tupled("Carried")
    node = kind((collect, (4,)))
    assert repeat(node) == [("called", 4)] * 3
    if where == "a leaf's __hash__":
        leaf = HashRegisters(kind)
        assert repeat(leaf) == [None] * 3  # its type known too: nothing else is asked on the way
        leaf.armed = True
        tree = (collect, ((collect, (5,)), leaf, node))
        expected = ("called", ("called", 5), None, node)
    else:
        tree = (collect, registering_iterator(kind, node))
        expected = ("called", node)
    result = _exec_expr(tree, {})
    assert result == expected and result[-1] is node


@pytest.mark.parametrize("name", ["LeafFactor", "numbers"])
def test_rebinding_mid_evaluation_is_seen_by_the_next_node(monkeypatch, name):
    import abc

    class OtherLeaf(abc.ABC):
        pass

    OtherLeaf.register(tuple)

    class OtherNumbers(object):
        Real = OtherLeaf  # every tuple is a "number" now

    replacement = {"LeafFactor": OtherLeaf, "numbers": OtherNumbers}[name]
    node = (collect, (3,))
    context = {node: "series"}
    monkeypatch.setattr(intraday, name, getattr(intraday, name))

    def rebind():
        setattr(intraday, name, replacement)
        return "rebound"

    expected_after = {"LeafFactor": "series", "numbers": node}[name]
    assert repeat(node, context) == [("called", 3)] * 3
    assert _exec_expr((collect, (node, (rebind, ()), node)), context) == (
        "called", ("called", 3), "rebound", expected_after)
    assert repeat(node, context) == [expected_after] * 3


class Switch(object):
    """What a lying __class__ reports, changeable from a test."""
    value = tuple


class LyingClassAttribute(tuple):
    @property
    def __class__(self):
        return Switch.value


def test_a_class_attribute_that_lies_is_asked_every_time():
    node = LyingClassAttribute((collect, (4,)))
    Switch.value = tuple
    assert repeat(node) == [("called", 4)] * 3
    Switch.value = float  # the ABC now sees a float: a constant
    assert repeat(node) == [node] * 3
    Switch.value = tuple
    assert repeat(node) == [("called", 4)] * 3


def test_a_getattribute_added_later_is_seen():
    kind = tupled("Late")
    node = kind((collect, (5,)))
    assert repeat(node) == [("called", 5)] * 3

    def lying_getattribute(self, name):
        if name == "__class__":
            return int
        return tuple.__getattribute__(self, name)

    kind.__getattribute__ = lying_getattribute
    assert repeat(node) == [node] * 3
    del kind.__getattribute__
    assert repeat(node) == [("called", 5)] * 3


def test_a_lying_base_class_makes_subclasses_ask_every_time():
    kind = type("LyingChild", (LyingClassAttribute,), {})
    node = kind((collect, (6,)))
    Switch.value = tuple
    assert repeat(node) == [("called", 6)] * 3
    Switch.value = int
    assert repeat(node) == [node] * 3
    Switch.value = tuple


def test_a_replaced_abc_instancecheck_is_called(monkeypatch):
    import abc
    original = abc.ABCMeta.__instancecheck__
    asked = []

    def spy(cls, instance):
        asked.append((cls, type(instance)))
        return original(cls, instance)

    node = (collect, (7,))
    assert repeat(node) == [("called", 7)] * 3
    monkeypatch.setattr(abc.ABCMeta, "__instancecheck__", spy)
    assert repeat(node) == [("called", 7)] * 3
    assert asked.count((numbers.Real, tuple)) == 3
    assert asked.count((LeafFactor, tuple)) == 3


def test_a_leaf_class_with_its_own_instancecheck_is_asked_every_time(monkeypatch):
    answers = iter([False, True, False, True])

    class Meta(type):
        def __instancecheck__(cls, instance):
            return next(answers)

    class FickleLeaf(metaclass=Meta):
        pass

    node = (collect, (8,))
    monkeypatch.setattr(intraday, "LeafFactor", FickleLeaf)
    assert repeat(node, {node: "leaf"}, times=4) == [("called", 8), "leaf", ("called", 8), "leaf"]


def test_a_class_that_dies_is_not_confused_with_the_next_one_at_its_address():
    import gc

    class Marker(object):
        pass

    LeafFactor.register(Marker)
    addresses = set()
    for i in range(200):
        leafy = i % 2 == 0
        kind = type("K{}".format(i), (Marker, tuple) if leafy else (tuple,), {})
        node = kind((collect, (i,)))
        expected = "leaf" if leafy else ("called", i)
        assert repeat(node, {node: "leaf"}, times=2) == [expected] * 2, i
        addresses.add(id(kind))
        del kind, node
        gc.collect(1)  # the young class and its cycles go; its address is free again
    if len(addresses) > 150:  # a sanitizer's allocator holds freed memory back
        pytest.skip("this allocator did not reuse the addresses of dead classes")


def test_numpy_scalars_and_fractions_stay_constants_on_every_call():
    for value in (np.float64(1.5), np.int32(3), fractions.Fraction(1, 3)):
        assert all(v is value for v in repeat(value))
        assert repeat((collect, (value,))) == [("called", value)] * 3


def test_a_rebinding_while_the_real_check_runs_python_code_is_seen(run_python):
    # Real's check walks Real's subclasses, and their __subclasshook__ may run
    # anything: here it rebinds LeafFactor between tests 1 and 2.
    out = run_python("""
        import abc, numbers
        from velotra_mod_morvex import intraday
        from velotra_mod_morvex.intraday import _exec_expr
        original = intraday.LeafFactor

        class FakeLeaf(abc.ABC):
            pass

        class Sneaky(numbers.Real):
            @classmethod
            def __subclasshook__(cls, other):
                if getattr(other, "rebind", False):
                    intraday.LeafFactor = FakeLeaf
                return NotImplemented

        def collect(*args):
            return ("called",) + args

        kind = type("K", (tuple,), {"rebind": True})
        FakeLeaf.register(kind)
        node = kind((collect, (1,)))
        print(_exec_expr(node, {node: "leaf"}))  # FakeLeaf asked: a leaf
        intraday.LeafFactor = original
        print(_exec_expr(node, {node: "leaf"}), _exec_expr(node, {node: "leaf"}))
    """).stdout.splitlines()
    assert out == ["leaf", "('called', 1) ('called', 1)"]


# --- hostile Python code during an evaluation -------------------------------------

def test_python_code_never_sees_a_half_built_argument_tuple():
    # gc.get_referrers finds every tuple holding `marker`; reading one that is
    # still being filled would crash. The arguments live outside Python's view
    # until the operator is called with all of them.
    import gc

    class Marker(object):
        pass

    marker = Marker()
    seen = []

    def spy():
        for ref in gc.get_referrers(marker):
            if type(ref) is tuple and len(ref) == 2:
                seen.append(ref[1])
        return 1

    result = _exec_expr((lambda *a: a, ((lambda: marker, ()), (spy, ()))), {})
    assert result == (marker, 1)
    assert all(item is not None for item in seen)


def test_a_thread_walking_all_objects_while_operators_release_the_gil(run_python):
    run_python("""
        import gc, sys, threading, time
        from velotra_mod_morvex.intraday import _exec_expr

        # Short GIL slices: each sleep(0) hands over to the walker, which takes its
        # snapshots mid-evaluation all the same, but the evaluation gets the GIL
        # back in 0.1 ms instead of the default 5 ms (20 000 hand-overs: 100 s).
        sys.setswitchinterval(1e-4)
        stop = threading.Event()

        def walker():
            while not stop.is_set():
                for obj in gc.get_objects():
                    if type(obj) is tuple:
                        for item in obj:
                            pass

        def slow(*args):
            time.sleep(0)
            return len(args)

        thread = threading.Thread(target=walker)
        thread.start()
        try:
            tree = 0
            for _ in range(50):
                tree = (slow, (tree, (slow, (1, 2)), 3))
            for _ in range(200):
                assert _exec_expr(tree, {}) == 3
        finally:
            stop.set()
            thread.join()
    """)


def test_a_leaf_class_rebound_and_collected_while_class_is_read(monkeypatch):
    # __class__ runs code that rebinds LeafFactor and drops the old class:
    # nothing may still use it afterwards.
    import abc
    import gc

    monkeypatch.setattr(intraday, "LeafFactor", abc.ABCMeta("Old", (), {}))
    new = abc.ABCMeta("New", (), {})

    class Sneaky(object):
        @property
        def __class__(self):
            intraday.LeafFactor = new
            gc.collect()
            return float

    sneaky = Sneaky()
    assert _exec_expr(sneaky, {}) is sneaky  # a float by its __class__: a constant


def test_an_instance_retyped_during_the_check_is_not_remembered_under_its_old_type():
    # Its __class__ retypes the instance, so its class dies; a new class may
    # then take the dead one's address and must be asked afresh.
    import gc

    def make_retyping():
        class Plain(object):
            pass

        class Retyping(object):
            @property
            def __class__(self):
                object.__dict__["__class__"].__set__(self, Plain)
                gc.collect()  # the old class has no owner left
                return Plain
        return Retyping()

    gc.freeze()  # what the test session holds is left out of the collections: the classes here are not
    try:
        for _ in range(20):
            obj = make_retyping()
            _exec_expr(obj, {})
            del obj
            gc.collect()

            class Leaf(LeafFactor):
                pass

            leaf = Leaf("close")
            assert _exec_expr(leaf, {leaf: 42}) == 42
    finally:
        gc.unfreeze()


def test_a_class_given_a_lying_base_later_agrees_with_isinstance():
    class Leaf(LeafFactor):
        pass

    class Liar(object):
        @property
        def __class__(self):
            return Leaf

    class Base(object):
        pass

    class Honest(Base):
        pass

    obj = Honest()
    for _ in range(2):  # the second time from memory
        assert _exec_expr((collect, (obj,)), {obj: 42}) == ("called", obj)
    Honest.__bases__ = (Liar,)
    assert isinstance(obj, LeafFactor)
    assert _exec_expr((collect, (obj,)), {obj: 42}) == ("called", 42)
    Honest.__bases__ = (Base,)
    assert not isinstance(obj, LeafFactor)
    assert _exec_expr((collect, (obj,)), {obj: 42}) == ("called", obj)


# --- the C stack an operator gets ------------------------------------------------

def test_an_operator_that_recurses_in_c_works_at_the_deepest_level(run_python):
    # An operator at the bottom of the deepest tree the limit allows gets the
    # same C stack as at the top: it works there if it works at the top.
    out = run_python("""
        import json, sys, threading
        from velotra_mod_morvex.intraday import _exec_expr

        def nested(depth):
            value = []
            for _ in range(depth):
                value = [value]
            return value

        def tree(op_depth, levels):
            leaf = (lambda: len(json.dumps(nested(op_depth))), ())
            for _ in range(levels):
                leaf = (abs, (leaf,))
            return leaf

        def outcome(op_depth, levels):
            try:
                return _exec_expr(tree(op_depth, levels), {})
            except RecursionError:
                return "RecursionError"

        def in_thread(kib, op_depth, levels):
            out = []
            threading.stack_size(kib * 1024)
            t = threading.Thread(target=lambda: out.append((outcome(op_depth, 0), outcome(op_depth, levels))))
            t.start()
            t.join()
            return out[0]

        top, deep = in_thread(128, 300, sys.getrecursionlimit() - 50)
        print(top == deep, top)
        sys.setrecursionlimit(10**6)
        top, deep = outcome(5000, 0), outcome(5000, 200000)
        try:  # plain Python's own answer (3.12 counts C levels against 1500 and refuses)
            plain = len(json.dumps(nested(5000)))
        except RecursionError:
            plain = "RecursionError"
        print(top == deep, top == plain, top)
    """).stdout.split()
    assert out[:2] == ["True", "602"]
    assert out[2:4] == ["True", "True"]


def test_deep_trees_with_asan_fake_stacks(run_python):
    # AddressSanitizer may keep locals on a heap "fake stack": the stack
    # position must come from the frame, or a deep tree overflows.
    import os
    env_options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (env_options + ":" if env_options else "") + "detect_stack_use_after_return=1"
    try:
        out = run_python("""
            import sys
            from velotra_mod_morvex.intraday import _exec_expr
            tree = 1
            for _ in range(200000):
                tree = (abs, (tree,))
            try:
                _exec_expr(tree, {})
            except RecursionError:
                print("RecursionError")
            sys.setrecursionlimit(10**6)
            print(_exec_expr(tree, {}))
        """).stdout.split()
    finally:
        if env_options:
            os.environ["ASAN_OPTIONS"] = env_options
        else:
            del os.environ["ASAN_OPTIONS"]
    assert out == ["RecursionError", "1"]
