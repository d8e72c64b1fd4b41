"""Differential fuzzing of the expression interpreter against its plain-Python
reference (bench/pyimpl.py).

Random trees of every node shape (constants, leaves found and missing,
literals, operator nodes with tuple, list, iterator and one-shot args, tuple
subclasses with and without their own __iter__, malformed nodes, operators
that raise or are not callable, args that fail mid-iteration, contexts whose
get raises) are evaluated by `_exec_expr` and by the reference: both must return
equal values of equal types, or raise the same exception type with the same
message.

VMM_FUZZ_TREES sets how many trees (default 2000) and VMM_FUZZ_SEED the first
seed (default: a fresh one); every tree has its own seed, printed on failure,
so `VMM_FUZZ_SEED=<seed> VMM_FUZZ_TREES=1` replays it.
"""
import fractions
import os
import random

import pytest
from conftest import load_reference
from morvex.interface import LeafFactor

from velotra_mod_morvex.intraday import _exec_expr

TREES = int(os.environ.get("VMM_FUZZ_TREES", "2000"))
FIRST_SEED = int(os.environ.get("VMM_FUZZ_SEED", str(random.SystemRandom().randrange(1 << 32))))
MAX_DEPTH = 12  # well inside any recursion limit: depth errors are tested elsewhere


oracle = load_reference()._exec_expr


# --- what trees are made of ----------------------------------------------------------

class Boom(Exception):
    pass


def collect(*args):
    return ("collect",) + args


def count(*args):
    return len(args)


def pick_first(*args):
    return args[0] if args else None


def explode(*args):
    raise Boom("operator failed with {} arguments".format(len(args)))


def explode_key(*args):
    return {}["missing"]


OPERATORS = [collect, collect, count, pick_first, explode, explode_key, len, abs]


class Node(tuple):
    """A tuple subclass: an operator node like any tuple."""


class Reversed(tuple):
    """A tuple subclass that unpacks in its own order."""

    def __iter__(self):
        return reversed(list(tuple.__iter__(self)))


class Literal(object):
    """A literal with a value-like equality and repr."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return type(other) is Literal and other.tag == self.tag

    def __hash__(self):
        return hash(self.tag)

    def __repr__(self):
        return "Literal({!r})".format(self.tag)


class FailingArgs(object):
    """Args that yield some items, then raise."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        for item in self.items:
            yield item
        raise Boom("args failed after {} items".format(len(self.items)))


class Context(dict):
    """A context whose get fails for one leaf name."""

    def __init__(self, data, failing):
        dict.__init__(self, data)
        self.failing = failing

    def get(self, key):
        if getattr(key, "name", None) == self.failing:
            raise Boom("no data for " + self.failing)
        return dict.get(self, key)


LEAF_NAMES = ["close", "open", "high", "low", "volume", "missing_a", "missing_b"]


class Builder(object):
    """Builds one tree from a seed. Called twice with the same seed, it builds
    two equal trees of distinct objects (one-shot iterators included)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def tree(self, depth=0):
        r = self.rng.random()
        if depth >= MAX_DEPTH or r < 0.30:
            return self.atom()
        if r < 0.92:
            return self.operator_node(depth)
        return self.malformed_node(depth)

    def atom(self):
        rng = self.rng
        kind = rng.randrange(10)
        if kind == 0:
            return rng.randrange(-5, 6)
        if kind == 1:
            return rng.choice([0.5, -2.25, 1e300, float("inf")])
        if kind == 2:
            return rng.choice([True, False])
        if kind == 3:
            return fractions.Fraction(rng.randrange(1, 9), rng.randrange(1, 9))
        if kind in (4, 5, 6):
            return LeafFactor(rng.choice(LEAF_NAMES))
        if kind == 7:
            return rng.choice(["close", "", None, b"bytes", 2j])
        if kind == 8:
            return rng.choice([[collect, (1,)], {"k": 1}, Literal(rng.randrange(3))])
        return Literal("x")

    def children(self, depth):
        return [self.tree(depth + 1) for _ in range(self.rng.choice([0, 1, 1, 2, 2, 3, 4]))]

    def operator_node(self, depth):
        rng = self.rng
        func = rng.choice(OPERATORS) if rng.random() < 0.97 else rng.choice([3, None, "f"])
        items = self.children(depth)
        shape = rng.randrange(8)
        if shape <= 2:
            args = tuple(items)
        elif shape == 3:
            args = list(items)
        elif shape == 4:
            args = iter(items)
        elif shape == 5:
            args = (x for x in items)
        elif shape == 6:
            args = FailingArgs(items)
        else:
            args = rng.choice([5, None, 1.5]) if rng.random() < 0.5 else tuple(items)
        node_type = rng.choice([tuple, tuple, tuple, tuple, Node, Reversed])
        if node_type is Reversed:
            return Reversed((args, func))
        return node_type((func, args))

    def malformed_node(self, depth):
        rng = self.rng
        size = rng.choice([0, 1, 3, 4])
        items = [rng.choice(OPERATORS), tuple(self.children(depth))] + [self.tree(depth + 1) for _ in range(2)]
        return rng.choice([tuple, Node])(items[:size])

    def context(self):
        rng = self.rng
        present = [n for n in LEAF_NAMES if not n.startswith("missing") and rng.random() < 0.8]
        data = {LeafFactor(n): (n, rng.randrange(100)) for n in present}
        if rng.random() < 0.1:
            return Context(data, rng.choice(LEAF_NAMES))
        return data


def outcome(evaluate, seed):
    builder = Builder(seed)
    expr = builder.tree()
    context = builder.context()
    try:
        value = evaluate(expr, context)
    except Exception as exc:  # the type and message are the outcome
        return ("raised", type(exc), str(exc))
    return ("value", type(value), value)


def compare(seed):
    ours, theirs = outcome(_exec_expr, seed), outcome(oracle, seed)
    if ours[0] == theirs[0] == "value":
        same = ours[1] is theirs[1] and ours[2] == theirs[2] and repr(ours[2]) == repr(theirs[2])
        return same, ours, theirs
    return ours == theirs, ours, theirs


def test_interpreter_agrees_with_the_oracle_on_random_trees():
    kinds = {}
    for i in range(TREES):
        seed = FIRST_SEED + i
        same, ours, theirs = compare(seed)
        if not same:
            pytest.fail("tree seed {} (replay: VMM_FUZZ_SEED={} VMM_FUZZ_TREES=1):\n  ours:   {!r}\n  oracle: {!r}"
                        .format(seed, seed, ours, theirs))
        kind = ours[0] if ours[0] == "value" else ours[1].__name__
        kinds[kind] = kinds.get(kind, 0) + 1
    # the generator reaches the interesting outcomes at all
    if TREES >= 1000:
        assert {"value", "Boom", "ValueError", "TypeError", "KeyError"} <= set(kinds), kinds


def test_the_oracle_is_checked_against_known_answers():
    # the oracle is the reference: it must itself agree with the documented behaviour
    leaf = LeafFactor("close")
    assert oracle((collect, (1, (count, (2, 3)), leaf)), {leaf: "c"}) == ("collect", 1, 2, "c")
    assert oracle(Reversed(((1,), collect)), {}) == ("collect", 1)
    for expr, message in [((), "need more than 0 values to unpack"), ((collect,), "need more than 1 value to unpack"),
                          ((1, 2, 3), "too many values to unpack (expected 2)")]:
        with pytest.raises(ValueError) as info:
            oracle(expr, {})
        assert str(info.value) == message
