"""Which objects the interpreter takes for operator nodes."""
from velotra_mod_morvex.intraday import _exec_expr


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
