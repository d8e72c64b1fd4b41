"""A fresh build on any interpreter: the four modules import and answer.

    PYTHONPATH=BUILD_DIR:standins python tests/smoke_build.py

Run by scripts/test on the interpreters the full suite does not cover; exits
non-zero on the first fault.
"""
import operator
import platform

from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext
from velotra.interface import AbstractMod
from velotra.utils.exception import VTInvalidArgument

import velotra_mod_morvex
from velotra_mod_morvex import formula_kit, intraday, mod, signal_deck


def main():
    close = LeafFactor("close")
    tree = (operator.add, ((operator.mul, (2.0, close)), (operator.sub, (close, 1))))
    assert intraday._exec_expr(tree, {close: 3.0}) == 8.0
    assert formula_kit.SQRT(2.25) == 1.5
    assert formula_kit.MA is not None and "SQRT" in formula_kit.__all__

    loaded = velotra_mod_morvex.load_mod()
    assert isinstance(loaded, mod.MorvexMod) and isinstance(loaded, AbstractMod)

    deck = signal_deck.BTSignalDeck()
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        deck.reg_indicator("fast", formula_kit.MA(formula_kit.CLOSE, 5))
        try:
            deck.reg_indicator("fast", formula_kit.MA(formula_kit.CLOSE, 5))
        except VTInvalidArgument as e:
            assert "conflict" in str(e), e
        else:
            raise AssertionError("a second registration of one name was accepted")
    print("Python {}: the four modules import and answer".format(platform.python_version()))


if __name__ == "__main__":
    main()
