"""How fast the indicator inspector answers: in a warm process (imports and
data made, the inspector called once before) and as a whole command.

    .venv/py311/bin/python bench/inspector.py [--repeat 5]

Target: a year of a daily expression, or a week of a 15-minute one, in about
a second. Prints one line per figure; exits non-zero when a median misses it.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from velotra.data import embedded_source
from velotra.inspector import chart, inspect, text, write_csv

TARGET = 1.0  # seconds, warm
CASES = [  # name, expressions, instruments, freq, start, end
    ("a year of daily KDJ K", ['KDJ(line="K")'], ["000001.XSHE"], "1d", "2023-06-28", "2024-06-28"),
    ("a year of daily MA, RSI, 2 instruments", ["MA(CLOSE, 20)", "RSI(6)"], ["000001.XSHE", "600519.XSHG"], "1d",
     "2023-06-28", "2024-06-28"),
    ("a week of 15m KDJ K", ['KDJ(line="K")'], ["000001.XSHE"], "15m", "2024-06-24", "2024-06-28"),
    ("a week of 15m BOLL upper", ["BOLL(20, 2, line='upper')"], ["000001.XSHE"], "15m", "2024-06-24", "2024-06-28"),
]


def warm(repeat, folder):
    embedded_source()
    missed = False
    for name, expressions, ids, freq, start, end in CASES:
        inspect(expressions, ids, freq=freq, start=start, end=end)  # once: imports, caches of the process
        read, whole = [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            ins = inspect(expressions, ids, freq=freq, start=start, end=end)
            t1 = time.perf_counter()
            text(ins)
            write_csv(ins, folder)
            chart(ins, os.path.join(folder, "bench.png"))
            t2 = time.perf_counter()
            read.append(t1 - t0)
            whole.append(t2 - t0)
        median = statistics.median(whole)
        missed |= median > TARGET
        line = "inspector warm  {:<42} {:>5} rows  read {:.3f} s  read+table+csv+chart {:.3f} s  (median of {}){}"
        print(line.format(
            name, len(ins.table), statistics.median(read), median, repeat, "  MISSED" if median > TARGET else ""))
    return missed


def command(repeat, folder):
    env = dict(os.environ, MPLBACKEND="Agg")
    for name, expressions, ids, freq, start, end in CASES[::2]:
        args = [sys.executable, "-m", "velotra"]
        for e in expressions:
            args += ["--show", e]
        args += ids + ["--freq", freq, "--start", start, "--end", end, "--out", folder]
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=env)
            times.append(time.perf_counter() - t0)
        print("inspector command {:<40} {:.3f} s  (a new process: imports and data included; median of {})".format(
            name, statistics.median(times), repeat))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    print("Python {}".format(sys.version.split()[0]))
    with tempfile.TemporaryDirectory() as folder:
        missed = warm(args.repeat, folder)
        command(max(1, args.repeat // 2), folder)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
