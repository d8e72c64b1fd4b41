"""Which objects the interpreter takes for operator nodes."""
import pytest

from velotra_mod_morvex.intraday import _exec_expr


class PosingAsTuple(object):
    """isinstance(obj, tuple) is true through __class__, as for a mock modelled on tuple."""

    @property
    def __class__(self):
        return tuple

    def __iter__(self):
        return iter((lambda *args: ("called",) + args, (1, 2)))


@pytest.mark.xfail(strict=True, reason="intraday tests the node shape with PyTuple_Check (the real type only), while "
                                       "the constant and leaf tests use isinstance, which also honours __class__; "
                                       "whether an object posing as a tuple is a node is undecided, and "
                                       "intraday.cpp is being changed by another developer")
def test_object_posing_as_a_tuple_is_an_operator_node():
    node = PosingAsTuple()
    assert isinstance(node, tuple)
    assert _exec_expr(node, {}) == ("called", 1, 2)
