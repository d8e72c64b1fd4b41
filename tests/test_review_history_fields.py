"""Each leaf's series is the bars' item for the field that was requested for
it, whatever the host then does with the list of fields it was handed."""
import numpy as np
import pytest
from morvex.interface import LeafFactor

from velotra_mod_morvex import intraday


class Leaf(LeafFactor):
    """A second leaf class: a leaf equal to none of the stand-in's own."""


def emptied(fields):
    del fields[:]


def deduplicated(fields):
    fields[:] = sorted(set(fields))


def reversed_in_place(fields):
    fields.reverse()


@pytest.mark.parametrize("host_change", [emptied, deduplicated, reversed_in_place])
def test_host_changing_the_field_list_changes_nothing(monkeypatch, host_change):
    leaves = [LeafFactor("close"), Leaf("close"), LeafFactor("open")]
    data = {"close": np.arange(3.0), "open": np.arange(3.0) + 10}

    class Proxy(object):
        @staticmethod
        def history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type):
            host_change(fields)
            return data

    class Env(object):
        data_proxy = Proxy()

    class Environment(object):
        @staticmethod
        def get_instance():
            return Env

    class Factor(object):
        shift = 0
        expr = (lambda *series: [tuple(s[-1] for s in series)], tuple(leaves))

    monkeypatch.setattr(intraday, "Environment", Environment)
    monkeypatch.setattr(intraday, "get_leaves", lambda factor: leaves)
    monkeypatch.setattr(intraday, "use_dma", lambda factor: False)
    assert intraday.exec_intraday_factor(Factor(), "1m", "A", "T") == (2.0, 2.0, 12.0)
