"""The typed stubs: shipped with the modules and useful to a type checker."""
import os
import textwrap

import pytest
from mypy import api as mypy_api

import velotra_mod_morvex

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(os.path.abspath(velotra_mod_morvex.__file__))


@pytest.mark.parametrize("name", ["__init__.pyi", "mod.pyi", "signal_deck.pyi", "intraday.pyi", "formula_kit.pyi",
                                  "py.typed"])
def test_stubs_are_installed_with_the_package(name):
    assert os.path.isfile(os.path.join(PACKAGE, name))


# Strategy-like code checked against the installed stubs. Lines ending in
# "# error" must be reported, and nothing else.
CLIENT = textwrap.dedent('''\
    from typing import Any
    from velotra_mod_morvex import load_mod
    from velotra_mod_morvex.formula_kit import *
    from velotra_mod_morvex.signal_deck import BTSignalDeck
    from velotra_mod_morvex.intraday import exec_intraday_factor

    env: Any = None
    mod = load_mod()
    mod.start_up(env, None)
    mod.start_up(env=env, mod_config={})
    mod.tear_down(0)
    mod.tear_down(code=0, exception=ValueError())
    deck = BTSignalDeck()
    deck.reg_indicator("fast", MA(CLOSE, 5))
    deck.reg_indicator("root", SQRT(C), freq="1m", win_size=None)
    deck.reg_indicator("range", lambda: H - L, "5m")
    value = deck.get_indicator("AAA.XSHE", "fast")
    number = SQRT(4.0)
    leaves = [O, OPEN, HIGH, LOW, CLOSE, V, VOL, VOLUME, AMOUNT]
    operators = [SMA, EMA, WMA, SUM, ABS, STD, CROSS, REF, MAX, MIN, EVERY, COUNT, HHV, LLV, IF, IIF, AVEDEV, DMA]
    indicators = [KDJ, MACD, RSI, BOLL, WR, DMI, BIAS, ASI, VR, ARBR, DPO, TRIX]
    exec_intraday_factor(CLOSE, "1m", "AAA.XSHE", None)

    mod.start_up(env)  # error
    mod.tear_down()  # error
    mod.tear_down(0, exception="text")  # error
    deck.reg_indicator("fast", MA(CLOSE, 5), freq=5)  # error
    deck.reg_indicator(name="x")  # error
    deck.get_indicator("AAA.XSHE")  # error
    SQRT(factor=CLOSE)  # error
    SQRT(CLOSE, 2)  # error
    load_mod(1)  # error
    Pricing  # error
    exec_intraday_factor(CLOSE, 1, "AAA.XSHE", None)  # error
''')


@pytest.mark.no_sanitizer  # mypy reads the stubs; no module of ours runs
def test_a_type_checker_sees_the_signatures(tmp_path):
    client = tmp_path / "strategy.py"
    client.write_text(CLIENT)
    stdout, stderr, status = mypy_api.run([
        "--config-file", os.path.join(HERE, "stubtest.ini"), "--no-incremental", "--show-error-codes",
        "--cache-dir", str(tmp_path / "cache"), str(client)])
    reported = sorted({int(line.split(":")[1]) for line in stdout.splitlines() if ": error:" in line})
    expected = [number for number, line in enumerate(CLIENT.splitlines(), 1) if line.endswith("# error")]
    assert reported == expected, stdout + stderr
