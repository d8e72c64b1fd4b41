"""reg_indicator's frequency test is `isinstance(freq, str)`, `freq != "1d"`
and `freq[-1] != "m"`; an empty string is refused like any bad frequency."""
import pytest
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE as P
from velotra.execution_context import ExecutionContext
from velotra.utils.exception import VTInvalidArgument

from velotra_mod_morvex.signal_deck import SignalDeck

CLOSE = LeafFactor("close")


def register(board, *args):
    with ExecutionContext(P.ON_INIT):
        return board.reg_indicator(*args)


class Falsy(str):
    def __bool__(self):
        return False


class Lengthless(str):
    def __len__(self):
        return 0


@pytest.mark.parametrize("freq", ["", Falsy(""), Lengthless("")], ids=["empty", "falsy-empty", "lengthless-empty"])
def test_empty_frequency_is_refused_with_the_hosts_error(freq):
    board = SignalDeck()
    called = []
    with pytest.raises(VTInvalidArgument) as info:
        register(board, "x", lambda: called.append(1) or CLOSE, freq)
    assert info.value.args == ("freq: invalid value, use 1d or 1m",)
    assert called == [] and board._factors == {}


@pytest.mark.parametrize("freq", [Falsy("5m"), Lengthless("1m"), Falsy("1d")], ids=["falsy", "lengthless", "daily"])
def test_truth_and_length_of_a_str_subclass_are_not_consulted(freq):
    board = SignalDeck()
    register(board, "x", CLOSE, freq)
    assert board._factors["x"][1] is freq
