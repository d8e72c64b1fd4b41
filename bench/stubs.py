"""Cheap host and library stubs for the minute-read paths: C-level callables
where the call signature allows, so that their own cost is small."""
import itertools
import operator


class Bars(dict):
    """A history_bars result: field name -> series."""


class DataProxy(object):
    def __init__(self, series):
        self.bars = {"none": Bars(series), "post": Bars(series)}

    def history_bars(self, order_book_id, bar_count, freq, fields, dt, adjust_type):
        return self.bars[adjust_type]


class Env(object):
    def __init__(self, data_proxy):
        self.data_proxy = data_proxy


class Environment(object):
    """Environment.get_instance() is a C call returning the one Env."""

    def __init__(self, env):
        self.get_instance = itertools.repeat(env).__next__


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
