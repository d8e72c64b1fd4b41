"""What a sweep writes: its rows ranked by a metric, sweep.csv, the table it
prints and, for two swept parameters, a heat map of the metric."""
import math
import os
import sys

# the row of a run after its parameters; error is empty when it ran
METRICS = ("final_value", "total_return", "annual_return", "volatility", "sharpe", "max_drawdown", "trades",
           "rejected_orders")
COLUMNS = METRICS + ("error",)
# what --sort ranks by, best first: more is better but for these
LOWER_IS_BETTER = frozenset(["volatility", "rejected_orders"])


def write_outcome(name, names, grid, outcome, sort, out, stderr):
    rows = outcome.rows
    order = ranked(grid, rows, sort)
    folder = os.path.join(out, name)
    csv_path = write_csv(os.path.join(folder, "sweep.csv"), names, grid, rows, order)
    failed = [i for i in order if rows[i].get("error")]
    lines = ["{} sweep: {} of {} runs in {:.1f} s, ranked by {}{}".format(
        name, len(order), len(grid), outcome.elapsed, sort,
        ", {} failed".format(len(failed)) if failed else "")]
    lines += table(names, grid, rows, order, sort)
    for i in outcome.retried:
        lines.append("  retried: the worker running {} died; it ran again{}".format(
            _params_text(grid[i]), " and failed" if rows[i] is not None and rows[i].get("error") else ""))
    lines.append("  table: {}".format(csv_path))
    if len(names) == 2 and not outcome.interrupted:
        title = "{}: {} by {} and {}".format(name, sort, names[0], names[1])
        lines.append("  heat map: {}".format(heat_map(os.path.join(folder, "sweep.png"), names, grid, rows, sort,
                                                     title)))
    if outcome.interrupted:
        stderr.write("interrupted: {} of {} runs finished, written to {}\n".format(len(order), len(grid), csv_path))
        stderr.flush()
    print("\n".join(lines) + "\n", flush=True)


def ranked(grid, rows, sort):
    """Indexes of the finished rows, best ``sort`` first, then the runs
    without a value (NaN), then the failed ones; ties in grid order."""
    def key(i):
        row = rows[i]
        if row.get("error"):
            return (2, 0.0, i)
        value = row.get(sort)
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return (1, 0.0, i)
        return (0, value if sort in LOWER_IS_BETTER else -value, i)
    return sorted((i for i in range(len(grid)) if rows[i] is not None), key=key)


def write_csv(path, names, grid, rows, order):
    import csv
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f)
        out.writerow(list(names) + list(COLUMNS))
        for i in order:
            row = rows[i]
            out.writerow([_cell(grid[i][n]) for n in names] + [_cell(row.get(c, "")) for c in COLUMNS])
    return path


def _cell(value):
    if isinstance(value, float):
        return "" if math.isnan(value) else repr(value)  # every digit: rows compare exactly
    return value


def heat_map(path, names, grid, rows, sort, title):
    """A picture of ``sort`` over the grid of two parameters (first one down, second across)."""
    import matplotlib
    if "matplotlib.pyplot" not in sys.modules:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    down = _distinct(g[names[0]] for g in grid)
    across = _distinct(g[names[1]] for g in grid)
    values = np.full((len(down), len(across)), np.nan)
    labels = np.full(values.shape, "", dtype=object)  # a run that did not finish stays blank
    for g, row in zip(grid, rows):
        if row is None:
            continue
        at = _where(down, g[names[0]]), _where(across, g[names[1]])
        if row.get("error"):
            labels[at] = "error"
        else:
            values[at] = float(row[sort])
            labels[at] = "-" if np.isnan(values[at]) else _short(values[at], sort)
    fig, ax = plt.subplots(figsize=(1.2 + 0.9 * len(across), 1.2 + 0.6 * len(down)), dpi=80)
    try:
        cmap = plt.get_cmap("RdYlGn_r" if sort in LOWER_IS_BETTER else "RdYlGn").copy()
        cmap.set_bad("#cccccc")
        norm = None
        low, high = (np.nanmin(values), np.nanmax(values)) if np.isfinite(values).any() else (0.0, 0.0)
        if sort in ("total_return", "annual_return", "sharpe") and low < 0 < high:
            from matplotlib.colors import TwoSlopeNorm
            norm = TwoSlopeNorm(0.0, low, high)  # a loss reads red, a gain green, whatever the range
        image = ax.imshow(np.ma.masked_invalid(values), cmap=cmap, norm=norm, aspect="auto")
        ax.set_xticks(range(len(across)))
        ax.set_xticklabels([str(v) for v in across])
        ax.set_yticks(range(len(down)))
        ax.set_yticklabels([str(v) for v in down])
        ax.set_xlabel(names[1])
        ax.set_ylabel(names[0])
        ax.set_title(title, fontsize=10)
        for (r, c), text in np.ndenumerate(labels):
            ax.text(c, r, text, ha="center", va="center", fontsize=8)
        fig.colorbar(image, ax=ax, label=sort)
        fig.tight_layout()
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        fig.savefig(path)
    finally:
        plt.close(fig)
    return path


def _distinct(values):
    out = []
    for v in values:
        if not any(type(v) is type(o) and v == o for o in out):
            out.append(v)
    return out


def _where(values, v):
    return next(k for k, o in enumerate(values) if type(o) is type(v) and o == v)


def _short(value, sort):
    if sort in ("total_return", "annual_return", "volatility", "max_drawdown"):
        return "{:.1%}".format(value)
    if sort == "final_value":
        return "{:,.0f}".format(value)
    if sort in ("trades", "rejected_orders"):
        return "{:d}".format(int(value))
    return "{:.2f}".format(value)


def table(names, grid, rows, order, sort, limit=20):
    """The ranked rows as text lines (the first ``limit``)."""
    heads = list(names) + ["final_value", "return", "annual", "volatility", "sharpe", "max_dd", "trades",
                           "rejected"]
    lines = []
    body = []
    for i in order[:limit]:
        row = rows[i]
        cells = [str(grid[i][n]) for n in names]
        if row.get("error"):
            cells += ["error: " + row["error"]]
        else:
            cells += ["{:,.2f}".format(row["final_value"]), _fmt_pct(row["total_return"]),
                      _fmt_pct(row["annual_return"]), _fmt_pct(row["volatility"]), _fmt_num(row["sharpe"]),
                      _fmt_pct(row["max_drawdown"]), str(row["trades"]), str(row["rejected_orders"])]
        body.append(cells)
    widths = [max([len(h)] + [len(c[k]) for c in body if k < len(c) and not c[k].startswith("error: ")])
              for k, h in enumerate(heads)]
    lines.append("  " + "  ".join(h.rjust(w) for h, w in zip(heads, widths)))
    for cells in body:
        lines.append("  " + "  ".join(c if c.startswith("error: ") else c.rjust(w) for c, w in zip(cells, widths)))
    if len(order) > limit:
        lines.append("  ... {} more in the CSV file".format(len(order) - limit))
    return lines


def _fmt_pct(v):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else "{:+.2%}".format(v)


def _fmt_num(v):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else "{:.2f}".format(v)


# --- the command ---------------------------------------------------------------------

def _params_text(params):
    return ", ".join("{}={!r}".format(k, v) for k, v in params.items())
