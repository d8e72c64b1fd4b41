"""An installed release at work: the four modules import from where they were
installed, and a tiny strategy runs through the stand-ins with the mod's
daily and minute indicators.

    python smoke.py [DIR]

With DIR, every module must come from DIR, not from a source tree or an
earlier install further along sys.path. Prints one line; any fault raises.
"""
import importlib
import math
import os
import sys

MODULES = ("mod", "signal_deck", "intraday", "formula_kit")
STOCK = "000001.XSHE"

STRATEGY = '''
__config__ = {"base": {"start_date": "2024-06-20", "end_date": "2024-06-21", "frequency": "1m",
                       "cash": 100000}}

def init(context):
    reg_indicator("daily", MA(CLOSE, 5))
    reg_indicator("minute", MA(CLOSE, 3), freq="5m")
    context.readings = []

def handle_bar(context, bar_dict):
    context.readings.append((get_indicator("{stock}", "daily"), get_indicator("{stock}", "minute")))
    if get_position("{stock}") == 0:
        order_shares("{stock}", 100)
'''.replace("{stock}", STOCK)


def main(argv):
    os.environ.setdefault("MPLBACKEND", "Agg")  # the host may draw; no display here
    where = os.path.realpath(argv[1]) if len(argv) > 1 else None
    import velotra
    import velotra_mod_morvex
    loaded = [velotra_mod_morvex, velotra] + [importlib.import_module("velotra_mod_morvex." + m) for m in MODULES]
    if where is not None:
        strays = [m.__file__ for m in loaded if not os.path.realpath(m.__file__).startswith(where + os.sep)]
        assert not strays, "not loaded from {}: {}".format(where, strays)

    from velotra.runner import run
    result = run(source=STRATEGY)
    readings = result.context.readings
    assert len(readings) == 2 * 240, len(readings)  # two days of minute bars
    assert all(math.isfinite(daily) for daily, _ in readings), readings[:3]
    # three 5-minute bars of warm-up each morning, then a value at every minute
    assert all(math.isfinite(minute) for _, minute in readings[15:240] + readings[255:]), readings[:20]
    assert result.trades, "no trade"
    print("release smoke: Python {}, {} modules from {}, {} minute bars, {} trade(s)".format(
        sys.version.split()[0], len(MODULES), os.path.dirname(velotra_mod_morvex.__file__),
        len(readings), len(result.trades)))


if __name__ == "__main__":
    main(sys.argv)
