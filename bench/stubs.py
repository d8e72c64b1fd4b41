"""Cheap host and library stubs: the host is the tests' fake host of plain
classes (tests/fake_host.py), its methods given as C-level callables where the
call signature allows, so that their own cost is small."""
import itertools
import operator
import os
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
if TESTS not in sys.path:
    sys.path.append(TESTS)  # after bench/: no name of it is shadowed

from fake_host import Bars, Namespace, Plain, Proxy, Series  # noqa: E402,F401


def environment(env):
    """The host's Environment: get_instance() is a C call giving `env`."""
    return Plain(get_instance=itertools.repeat(env).__next__)


class Factor(object):
    __slots__ = ("expr", "shift", "leaves", "dma")

    def __init__(self, expr, leaves, shift=0, dma=False):
        self.expr = expr
        self.leaves = leaves
        self.shift = shift
        self.dma = dma


get_leaves = operator.attrgetter("leaves")
use_dma = operator.attrgetter("dma")


def install(module, environment):
    """Points a module's host/library names at the stubs (they are looked up
    in the module namespace at each use)."""
    module.Environment = environment
    module.get_leaves = get_leaves
    module.use_dma = use_dma
