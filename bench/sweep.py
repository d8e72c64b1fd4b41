"""A sweep of the daily example over 16 parameter sets, on two cores:
one worker process (serial), --jobs 2, and a local Dask cluster of two
worker processes. Prints wall time, CPU time and peak memory per worker;
exits non-zero when --jobs 2 takes more than 0.60 of the serial wall time or
the cluster more than 1.15 of --jobs 2.

    python bench/sweep.py [--paper] [--repeat N]

The process pins itself (and so its workers) to two cores (--cores; by
default the two that were idlest over the last half second), so that the
figures are those of a two-core machine on a larger, shared one. The cluster is
started before the clock runs, in a process of its own on the same two cores,
as a user's cluster is running already; each
figure is the best of --repeat sweeps. For reference it also times the 16
runs one after the other in one process, without a pool.
"""
import argparse
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "daily_ma_macd.py")
GRID = [("fast", [5, 10, 15, 20]), ("slow", [20, 30, 40, 50])]
TARGET_JOBS = 0.60
TARGET_CLUSTER = 1.15


def idlest_cores(count=2, seconds=0.5):
    def idle():
        with open("/proc/stat") as f:
            return {int(line.split()[0][3:]): int(line.split()[4]) for line in f
                    if line.startswith("cpu") and line[3].isdigit()}
    allowed = os.sched_getaffinity(0)
    first = idle()
    time.sleep(seconds)
    later = idle()
    return set(sorted((c for c in later if c in allowed), key=lambda c: first.get(c, 0) - later[c])[:count])


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def the_runs(run_type):
    from velotra import params, sweep
    from velotra.runner import read_strategy
    source, filename = read_strategy(EXAMPLE)
    return sweep.specs(source, filename, params.grid(GRID), {"base": {"run_type": run_type}}, None, True)


def local(runs, jobs):
    from velotra import sweep
    cpu0, own0 = children_cpu(), own_cpu()
    started = time.perf_counter()
    outcome = sweep.run_sweep(sweep.LocalPool(jobs, len(runs)), runs)
    wall = time.perf_counter() - started
    # the pool's workers have ended and been waited for: their CPU time is in RUSAGE_CHILDREN
    cpu = children_cpu() - cpu0 + own_cpu() - own0
    return wall, cpu, outcome


def cluster(runs, address):
    from distributed import Client
    from velotra import sweep
    backend = sweep.DaskCluster(address)
    backend.connect()
    backend.check(None)  # as the command does before any run: imports, the embedded data made
    with Client(address, set_as_default=False) as client:
        before = client.run(_usage)
        scheduler0 = client.run_on_scheduler(_usage)[0]
    own0 = own_cpu()
    started = time.perf_counter()
    outcome = sweep.run_sweep(backend, runs)
    wall = time.perf_counter() - started
    with Client(address, set_as_default=False) as client:
        after = client.run(_usage)
        scheduler = client.run_on_scheduler(_usage)[0] - scheduler0
    cpu = own_cpu() - own0 + scheduler + sum(after[w][0] - before[w][0] for w in after if w in before)
    return wall, cpu, outcome


CLUSTER = r"""
import sys
import dask
from distributed import LocalCluster
settings = {"distributed.scheduler.allowed-failures": 1}
if sys.argv[2] != "None":
    settings["distributed.scheduler.worker-saturation"] = float(sys.argv[2])
with dask.config.set(settings):
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40, local_directory=sys.argv[1]) as c:
        print(c.scheduler_address, flush=True)
        sys.stdin.read()  # until the benchmark closes it
"""


def start_cluster(scratch, saturation):
    """A running cluster, as a user's is: the scheduler and two worker processes
    in a process of their own, not in the one that sends the runs."""
    return subprocess.Popen([sys.executable, "-c", CLUSTER, scratch, str(saturation)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, universal_newlines=True)


def _usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_maxrss * 1024


def in_one_process(run_type):
    code = ("import time; from velotra import params; from velotra.runner import run; "
            "grid = params.grid({!r}); t = time.perf_counter(); "
            "[run({!r}, config={{'base': {{'run_type': {!r}}}}}, params=p) for p in grid]; "
            "print(time.perf_counter() - t)").format(GRID, EXAMPLE, run_type)
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True, universal_newlines=True)
    return float(out.stdout.split()[-1])


def peak_mb(outcome):
    return sorted(w.get("maxrss", 0) / 2 ** 20 for w in outcome.workers.values())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--paper", action="store_true", help="paper-trading runs (a session per day) instead of backtests")
    p.add_argument("--repeat", type=int, default=9)
    p.add_argument("--saturation", help="the scheduler's worker-saturation (default: Dask's own); inf sends "
                                         "each worker its runs ahead instead of one at a time")
    p.add_argument("--cores", help="the two cores to use, e.g. 0,1 (default: the idlest two)")
    args = p.parse_args()
    os.environ.setdefault("MPLBACKEND", "Agg")
    cores = set(int(c) for c in args.cores.split(",")) if args.cores else idlest_cores()
    os.sched_setaffinity(0, cores)
    run_type = "paper_trading" if args.paper else "backtest"
    runs = the_runs(run_type)
    from velotra import sweep
    sweep.preload()  # as the command does before any run: the pool's workers are forked from this process

    import tempfile
    from distributed import Client
    scratch = tempfile.mkdtemp(prefix="bench-sweep-")  # the workers' files, not in the tree
    cluster_proc = start_cluster(scratch, args.saturation)  # on the same two cores: affinity is inherited
    try:
        address = cluster_proc.stdout.readline().strip()
        results = {}
        modes = (("serial (1 worker process)", lambda: local(runs, 1)),
                 ("--jobs 2", lambda: local(runs, 2)),
                 ("Dask, 2 workers", lambda: cluster(runs, address)))
        for _ in range(args.repeat):  # in turn, so that the three see the same load of the machine
            for name, measure in modes:
                wall, cpu, outcome = measure()
                assert all(r is not None and not r.get("error") for r in outcome.rows), outcome.rows
                if name not in results or wall < results[name][0]:
                    results[name] = (wall, cpu, outcome)
        with Client(address, set_as_default=False) as client:
            dask_peaks = sorted(m / 2 ** 20 for _, m in client.run(_usage).values())
    finally:
        cluster_proc.stdin.close()
        cluster_proc.wait()
        import shutil
        shutil.rmtree(scratch, ignore_errors=True)
    loop = in_one_process(run_type)

    rows = [[repr(r.get(k)) for k in ("final_value", "sharpe", "trades")] for r in results["--jobs 2"][2].rows]
    assert rows == [[repr(r.get(k)) for k in ("final_value", "sharpe", "trades")]
                    for r in results["Dask, 2 workers"][2].rows], "the cluster's rows differ from the pool's"
    print("sweep of {} over {} parameter sets ({} runs), Python {}, on cores {}".format(
        os.path.basename(EXAMPLE), len(runs), run_type, sys.version.split()[0], sorted(os.sched_getaffinity(0))))
    print("  {:<28} {:>8} {:>8} {:>10}  {}".format("", "wall s", "CPU s", "vs serial", "peak memory per worker"))
    serial = results["serial (1 worker process)"][0]
    for name, (wall, cpu, outcome) in results.items():
        peaks = dask_peaks if name.startswith("Dask") else peak_mb(outcome)
        print("  {:<28} {:>8.2f} {:>8.2f} {:>9.2f}x  {}".format(
            name, wall, cpu, wall / serial, ", ".join("{:.0f} MB".format(m) for m in peaks)))
    print("  {:<28} {:>8.2f}".format("16 runs in one process", loop))
    jobs = results["--jobs 2"][0] / serial
    dask_vs = results["Dask, 2 workers"][0] / results["--jobs 2"][0]
    ok = jobs <= TARGET_JOBS and dask_vs <= TARGET_CLUSTER
    print("  --jobs 2: {:.2f} of serial (target <= {:.2f}); Dask: {:.2f} of --jobs 2 (target <= {:.2f}): {}".format(
        jobs, TARGET_JOBS, dask_vs, TARGET_CLUSTER, "met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
