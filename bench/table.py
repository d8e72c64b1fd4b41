"""Prints the JSON lines of run.py (from any number of interpreters) as one table."""
import json
import sys


def fmt(ns):
    if ns is None:
        return "-"
    return "{:,.0f}".format(ns) if ns >= 100 else "{:.1f}".format(ns)


def overhead(a, b, c):
    """(a-c)/(b-c): our own cost above the floor against another's."""
    return "{:.3f}".format((a - c) / (b - c)) if b is not None and b > c else "-"


def main():
    rows = [json.loads(line) for line in sys.stdin if line.startswith("{")]
    header = ("path", "python", "unit", "a: ours", "b: plain", "d: cython", "c: floor", "(a-c)/(b-c)",
              "(a-c)/(d-c)", "a/c", "target")
    lines = []
    missed = 0
    for r in rows:
        a, b, c, d = r["ours"], r["plain"], r["floor"], r.get("cython")
        ratio = a / c if c > 0 else float("inf")
        verdict = []
        if r["target_overhead"] is not None:
            ok = b > c and (a - c) / (b - c) <= r["target_overhead"]
            verdict.append("{} <= {:g}".format("ok" if ok else "MISSED", r["target_overhead"]))
            missed += not ok
        if r["target_floor"] is not None:
            ok = ratio <= r["target_floor"]
            verdict.append("{} a/c <= {:g}".format("ok" if ok else "MISSED", r["target_floor"]))
            missed += not ok
        lines.append((r["name"], r["python"], r["unit"], fmt(a), fmt(b), fmt(d), fmt(c), overhead(a, b, c),
                      overhead(a, d, c), "{:.2f}".format(ratio) if c > 0 else "-", ", ".join(verdict)))
    widths = [max(len(str(x[i])) for x in [header] + lines) for i in range(len(header))]
    for i, line in enumerate([header] + lines):
        print("  ".join(str(x).ljust(w) if j in (0, 1, 2, 10) else str(x).rjust(w)
                        for j, (x, w) in enumerate(zip(line, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
