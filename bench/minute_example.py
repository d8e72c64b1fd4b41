"""Run time of the minute example and its get_indicator rate.

One instrumented run counts the get_indicator calls (the published function
wrapped by a counter); then clean runs are timed. Prints one line per figure.

    .venv/py311/bin/python bench/minute_example.py [--repeat 3]
"""
import argparse
import os
import time

from velotra import api
from velotra.runner import run

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "minute_rsi_5m.py")


def count_get_indicator_calls():
    calls = [0]
    original = api.export_as_api

    def export_counting(obj, name=None):
        if name == "get_indicator":
            inner = obj

            def obj(order_book_id, name):
                calls[0] += 1
                return inner(order_book_id, name)
        return original(obj, name=name)

    api.export_as_api = export_counting
    try:
        import velotra_mod_morvex.mod as mod  # noqa: F401 - imported before the patch is seen
        mod.export_as_api = export_counting
        run(EXAMPLE)
    finally:
        api.export_as_api = original
        mod.export_as_api = original
    return calls[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    calls = count_get_indicator_calls()
    times = []
    for _ in range(args.repeat):
        started = time.perf_counter()
        result = run(EXAMPLE)
        times.append(time.perf_counter() - started)
    best = min(times)
    bars = len(result.portfolio_values)
    print("minute example: {} trading days, {} get_indicator calls".format(bars, calls))
    print("run time: best {:.2f} s of {} (all: {})".format(best, args.repeat, ", ".join("%.2f" % t for t in times)))
    print("get_indicator calls per second of run time: {:,.0f}".format(calls / best))


if __name__ == "__main__":
    main()
