"""Parameter sweeps on a process pool and on a real Dask cluster (a
LocalCluster of two worker processes on loopback): the rows, the faults, the
checks before any run."""
import collections
import csv
import importlib.util
import os
import signal
import subprocess
import sys
import time

import pytest
from velotra import sweep, sweep_report

import cli_runs

# small and quick: one stock, half a year of daily bars. A run can be made to
# fail (fail_on) or to wait inside init until the test lets it go (hold_on,
# hold_dir): it leaves <pid>.held in hold_dir, so that the test knows which
# worker process runs it, and goes on once hold_dir/released exists
STRATEGY = """
import os
import time

__config__ = {"base": {"start_date": "2024-01-02", "end_date": "2024-06-28"},
              "extra": {"context_vars": {"fast": 5, "slow": 20, "fail_on": None, "hold_on": None,
                                         "hold_dir": None}}}


def init(context):
    if context.fail_on == context.fast:
        raise ZeroDivisionError("fast {} fails on purpose".format(context.fast))
    reg_indicator("fast", MA(CLOSE, context.fast))
    reg_indicator("slow", MA(CLOSE, context.slow))
    if context.hold_dir and context.hold_on == context.fast:
        released = os.path.join(context.hold_dir, "released")
        if not os.path.exists(released):
            open(os.path.join(context.hold_dir, "{}.held".format(os.getpid())), "w").close()
            deadline = time.time() + 60
            while not os.path.exists(released) and time.time() < deadline:
                time.sleep(0.02)


def handle_bar(context, bar_dict):
    fast = get_indicator("000001.XSHE", "fast")
    slow = get_indicator("000001.XSHE", "slow")
    if fast > slow:
        order_target_percent("000001.XSHE", 0.9)
    elif fast < slow:
        order_target_percent("000001.XSHE", 0)
"""

GRID = ["--sweep", "fast=3,5,8", "--sweep", "slow=15:25:10"]  # 6 runs
HEADER = ["fast", "slow", "final_value", "total_return", "annual_return", "volatility", "sharpe", "max_drawdown",
          "trades", "rejected_orders", "error"]


@pytest.fixture(scope="module")
def strategy(tmp_path_factory):
    path = tmp_path_factory.mktemp("sweep") / "cross.py"
    path.write_text(STRATEGY)
    return path


def read_rows(out, name="cross"):
    with open(os.path.join(str(out), name, "sweep.csv"), newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], {tuple(r[:2]): r for r in rows[1:]}


def velotra_process(*args, **kwargs):
    """The command line as a process of its own, for the tests that signal it or its workers."""
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("VELOTRA_DEFAULT_STRATEGIES", None)
    return subprocess.Popen([sys.executable, "-m", "velotra"] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=env, **kwargs)


def wait_for(predicate, what, timeout=60):
    deadline = time.time() + timeout
    while not predicate():
        assert time.time() < deadline, "waited in vain for " + what
        time.sleep(0.02)


def held_pids(folder):
    return [int(n.split(".")[0]) for n in os.listdir(str(folder)) if n.endswith(".held")]


@pytest.fixture(scope="module")
def local_rows(strategy, tmp_path_factory):
    """The grid swept on this machine, every run in one worker process, one after the other."""
    out = tmp_path_factory.mktemp("local")
    proc = cli_runs.velotra(str(strategy), *GRID, "--jobs", "1", "--out", str(out))
    assert proc.returncode == 0, proc.stderr
    return proc, read_rows(out)


def test_a_sweep_ranks_its_rows_and_each_equals_the_single_run(strategy, local_rows, tmp_path):
    proc, (header, rows) = local_rows
    assert header == HEADER
    assert sorted(rows) == sorted((f, s) for f in ("3", "5", "8") for s in ("15", "25"))
    assert all(r[-1] == "" for r in rows.values())
    # ranked by Sharpe ratio, best first, in the CSV file and on stdout
    with open(str(proc.stdout.split("table: ")[1].split()[0])) as f:
        ordered = list(csv.reader(f))[1:]
    sharpes = [float(r[6]) for r in ordered]
    assert sharpes == sorted(sharpes, reverse=True)
    assert "cross sweep: 6 of 6 runs" in proc.stdout and "ranked by sharpe" in proc.stdout
    assert "sweep cross: 6/6 runs done" in proc.stderr and "left" in proc.stderr  # progress, off a terminal
    # every row is, to the cent, the single run with the same --param's; each of those is a fresh process,
    # while the sweep ran them all in one worker: nothing one run leaves behind reaches the next
    for (fast, slow), row in rows.items():
        single = cli_runs.velotra(str(strategy), "--param", "fast=" + fast, "--param", "slow=" + slow, "--no-chart",
                                  "--out", str(tmp_path))
        assert single.returncode == 0, single.stderr
        with open(str(tmp_path / "cross" / "portfolio.csv")) as f:
            final = float(list(csv.DictReader(f))[-1]["total_value"])
        with open(str(tmp_path / "cross" / "trades.csv")) as f:
            trades = len(list(csv.DictReader(f)))
        assert (row[2], int(row[8])) == ("{:.2f}".format(final), trades), (fast, slow)
        assert "final value {:,.2f}".format(final) in single.stdout


def test_the_heat_map_of_two_parameters(local_rows, tmp_path):
    proc, _ = local_rows
    path = proc.stdout.split("heat map: ")[1].split()[0]
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert os.path.getsize(path) > 5000


def test_the_same_grid_in_another_order_and_on_more_workers_gives_the_same_rows(strategy, local_rows, tmp_path):
    _, (_, rows) = local_rows
    proc = cli_runs.velotra(str(strategy), "--sweep", "fast=8,5,3", "--sweep", "slow=25,15", "--jobs", "3",
                            "--sort", "final_value", "--out", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    _, again = read_rows(tmp_path)
    assert again == rows


def test_a_failing_run_fills_its_error_and_the_others_go_on(strategy, local_rows, tmp_path):
    _, (_, rows) = local_rows
    proc = cli_runs.velotra(str(strategy), *GRID, "--param", "fail_on=5", "--jobs", "2", "--out", str(tmp_path))
    assert proc.returncode == 1
    _, found = read_rows(tmp_path)
    for key, row in found.items():
        if key[0] == "5":
            assert row[2:10] == [""] * 8
            assert "in init" in row[-1] and "ZeroDivisionError: fast 5 fails on purpose" in row[-1], row
        else:
            assert row == rows[key]
    assert "2 failed" in proc.stdout


PROBE = """
__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-07"},
              "extra": {"context_vars": {"n": 0}}}
LATER = []


def init(context):
    reg_indicator("only_{}".format(context.n), MA(CLOSE, 3))
    LATER.append(context.n)


def handle_bar(context, bar_dict):
    assert LATER[0] == context.n and LATER.count(context.n) == 1, "an earlier run's module: {}".format(LATER)
    if not LATER.count("traded"):  # the first bar: an account of its own, empty
        assert context.portfolio.cash == 1000000 and not context.portfolio.positions
        LATER.append("traded")
    for earlier in range(context.n):
        try:
            get_indicator("000001.XSHE", "only_{}".format(earlier))
        except Exception:
            continue
        raise RuntimeError("the indicator of run {} is still registered".format(earlier))
    order_shares("000001.XSHE", 100)
"""


def test_runs_in_one_worker_see_nothing_of_the_runs_before(tmp_path):
    path = tmp_path / "probe.py"
    path.write_text(PROBE)
    proc = cli_runs.velotra(str(path), "--sweep", "n=0:3", "--jobs", "1", "--out", str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with open(str(tmp_path / "probe" / "sweep.csv")) as f:
        rows = list(csv.DictReader(f))
    assert [r["error"] for r in rows] == [""] * 4
    assert len(set((r["final_value"], r["trades"]) for r in rows)) == 1  # the same run four times


@pytest.mark.parametrize("args, message", [
    (["--sweep", "fsat=1,2"], "error: --sweep fsat: {s} has no context variable 'fsat' (it has fail_on, fast, "
                              "hold_dir, hold_on, slow); did you mean fast?"),
    (["--sweep", "fast=1,2", "--sweep", "fast=3"], "error: --sweep names a parameter more than once: fast, fast"),
    (["--sweep", "fast=1,2", "--param", "fast=3"], "error: --param and --sweep both set fast"),
    (["--sweep", "fast='a','b'"], "error: --sweep fast='a': the default of fast in {s} is a number (5)"),
    (["--sweep", "fast=1,2", "--scheduler", "tcp://127.0.0.1:1"],
     "error: cannot reach the Dask scheduler at tcp://127.0.0.1:1 within 5 s"),
    (["--sweep", "fast=1,2", "--data", "/nonexistent/bars"], "error: data folder /nonexistent/bars does not exist"),
])
def test_bad_sweeps_stop_before_any_run(strategy, tmp_path, args, message):
    proc = cli_runs.velotra(str(strategy), *args, "--out", str(tmp_path / "out"))
    assert proc.returncode == 2, proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(message.format(s=strategy)), proc.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("args, message", [
    (["--jobs", "2"], "--jobs runs a sweep: give --sweep"),
    (["--sweep", "fast=1", "--jobs", "0"], "--jobs must be at least 1"),
    (["--sweep", "fast=1", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:1"], "not both"),
])
def test_pool_options_need_a_sweep(strategy, args, message):
    proc = cli_runs.velotra(str(strategy), *args)
    assert proc.returncode == 2 and message in proc.stderr


def killed_worker_run(strategy, tmp_path, *engine):
    """Runs GRID on ``engine``, kills the worker of the first run that holds,
    and returns the command's exit status, stdout and rows."""
    hold = tmp_path / "hold"
    hold.mkdir()
    proc = velotra_process(str(strategy), *GRID, "--param", "hold_on=5", "--param", "hold_dir=" + repr(str(hold)),
                           *engine, "--out", str(tmp_path))
    try:
        wait_for(lambda: held_pids(hold), "a run to hold")
        os.kill(held_pids(hold)[0], signal.SIGKILL)
        (hold / "released").write_text("")
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    return out, read_rows(tmp_path)[1]


def test_a_killed_worker_process_is_replaced_and_its_run_retried_once(strategy, local_rows, tmp_path):
    out, found = killed_worker_run(strategy, tmp_path, "--jobs", "2")
    assert found == local_rows[1][1]
    assert "retried: the worker running fast=5, slow=" in out


def test_a_second_death_of_the_same_run_fills_its_error(strategy, tmp_path):
    hold = tmp_path / "hold"
    hold.mkdir()
    proc = velotra_process(str(strategy), "--sweep", "fast=3,5", "--param", "hold_on=5",
                           "--param", "hold_dir=" + repr(str(hold)), "--jobs", "1", "--out", str(tmp_path))
    try:
        for _ in range(2):
            wait_for(lambda: held_pids(hold), "a run to hold")
            pid = held_pids(hold)[0]
            os.kill(pid, signal.SIGKILL)
            os.remove(str(hold / "{}.held".format(pid)))
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1, err
    with open(str(tmp_path / "cross" / "sweep.csv")) as f:
        found = {r["fast"]: r for r in csv.DictReader(f)}
    assert found["5"]["error"] == "its worker process died twice while running it"
    assert found["3"]["error"] == "" and found["3"]["final_value"]


def test_ctrl_c_stops_the_sweep_and_keeps_the_finished_rows(strategy, local_rows, tmp_path):
    _, (_, rows) = local_rows
    hold = tmp_path / "hold"
    hold.mkdir()
    proc = velotra_process(str(strategy), *GRID, "--param", "hold_on=5", "--param", "hold_dir=" + repr(str(hold)),
                           "--jobs", "1", "--out", str(tmp_path))
    try:
        wait_for(lambda: held_pids(hold), "a run to hold")
        worker = held_pids(hold)[0]
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130, err
    assert "interrupted: 2 of 6 runs finished, written to" in err
    _, found = read_rows(tmp_path)
    assert found == {k: rows[k] for k in (("3", "15"), ("3", "25"))}  # the runs before the held one
    wait_for(lambda: not _alive(worker), "the worker to end", timeout=10)  # nothing left running


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/{}/stat".format(pid)) as f:  # a zombie has ended
        return f.read().split(")")[-1].split()[0] != "Z"


@pytest.mark.parametrize("sort, order", [
    ("sharpe", [1, 0, 3, 2]),           # more is better; NaN, then errors, last
    ("volatility", [0, 1, 3, 2]),       # less is better
    ("max_drawdown", [0, 1, 3, 2]),     # the smallest fall first
    ("trades", [0, 1, 3, 2]),           # ties in grid order
])
def test_ranking_puts_the_best_first_and_what_has_no_value_last(sort, order):
    grid = [{"n": i} for i in range(4)]
    rows = [{"sharpe": 0.5, "volatility": 0.1, "max_drawdown": -0.05, "trades": 3, "error": ""},
            {"sharpe": 0.9, "volatility": 0.2, "max_drawdown": -0.2, "trades": 3, "error": ""},
            {"error": "ZeroDivisionError"},
            {"sharpe": float("nan"), "volatility": float("nan"), "max_drawdown": float("nan"), "trades": 0,
             "error": ""}]
    assert sweep_report.ranked(grid, rows, sort) == order
    assert sweep_report.ranked(grid, rows[:2] + [None, None], sort) == [i for i in order if i < 2]  # unfinished: left out


def test_a_worker_check_names_what_it_cannot_read(tmp_path):
    folder = tmp_path / "bars"
    (folder / "daily").mkdir(parents=True)
    (folder / "daily" / "600000.XSHG.csv").write_text("datetime,open\n")
    stamp = sweep.fingerprint(str(folder))
    assert sweep.check_worker(str(folder), stamp) is None
    (folder / "daily" / "600000.XSHG.csv").write_text("datetime,open,high\n")  # another copy, not the same
    assert sweep.check_worker(str(folder), stamp) == "sees other files in {} than this machine does".format(folder)
    assert sweep.check_worker(str(tmp_path / "elsewhere"), stamp) == \
        "cannot read the data folder {}".format(tmp_path / "elsewhere")
    assert sweep.check_worker(None, None) is None


# --- on a Dask cluster -------------------------------------------------------------

CLUSTER = """
import sys

import dask
from distributed import LocalCluster

if __name__ == "__main__":
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None, silence_logs=40, local_directory=sys.argv[1])
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()  # until the test closes it
    cluster.close()
"""
Cluster = collections.namedtuple("Cluster", "scheduler_address process")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two worker processes (one thread each), on loopback, no dashboard, in a process of
    its own (Dask's threads, loggers and import hooks stay out of the tests' interpreter). The scheduler
    gives up on a run after its second worker death, as the sweep's pool does."""
    if importlib.util.find_spec("distributed") is None:  # found, not imported
        pytest.skip("Dask's distributed is not installed")
    folder = tmp_path_factory.mktemp("dask")
    script = folder / "cluster.py"
    script.write_text(CLUSTER)
    proc = subprocess.Popen([sys.executable, str(script), str(folder)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, universal_newlines=True)
    try:
        address = proc.stdout.readline().strip()
        assert address.startswith("tcp://127.0.0.1:"), address
        yield Cluster(address, proc)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_a_sweep_on_the_cluster_equals_the_local_one(strategy, local_rows, cluster, tmp_path):
    _, (_, rows) = local_rows
    proc = cli_runs.velotra(str(strategy), *GRID, "--scheduler", cluster.scheduler_address, "--out", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert "sweep cross: 6 runs on 2 Dask workers at {}".format(cluster.scheduler_address) in proc.stderr
    _, found = read_rows(tmp_path)
    assert found == rows


def test_own_data_reach_the_cluster_from_a_folder_they_read(strategy, cluster, tmp_path):
    data = tmp_path / "bars"
    assert cli_runs.velotra("--export-data", str(data)).returncode == 0
    local = cli_runs.velotra(str(strategy), "--sweep", "fast=3,5", "--data", str(data), "--jobs", "2",
                             "--out", str(tmp_path / "local"))
    assert local.returncode == 0, local.stderr
    remote = cli_runs.velotra(str(strategy), "--sweep", "fast=3,5", "--data", str(data), "--scheduler",
                              cluster.scheduler_address, "--out", str(tmp_path / "remote"))
    assert remote.returncode == 0, remote.stderr
    with open(str(tmp_path / "local" / "cross" / "sweep.csv")) as a, \
            open(str(tmp_path / "remote" / "cross" / "sweep.csv")) as b:
        assert a.read() == b.read()


def test_a_worker_killed_during_a_run_on_the_cluster_is_retried_elsewhere(strategy, local_rows, cluster, tmp_path):
    out, found = killed_worker_run(strategy, tmp_path, "--scheduler", cluster.scheduler_address)
    assert found == local_rows[1][1]
    assert "retried: the worker running fast=5, slow=" in out


DIES_AT_ONCE = """
import os
import signal
import sys

from distributed import Client
from velotra import sweep


def start_and_die(topic):
    sweep._record_start(topic, 0)
    os.kill(os.getpid(), signal.SIGKILL)  # before the worker's event loop gets another turn


if __name__ == "__main__":
    with Client(sys.argv[1], timeout=30, set_as_default=False) as client:
        for attempt in range(3):
            topic = "dies-at-once-{}-{}".format(os.getpid(), attempt)
            future = client.submit(start_and_die, topic, pure=False)
            assert future.exception(timeout=60) is not None  # the scheduler gave up after the second death
            del future
            client.wait_for_workers(2, timeout=30)  # their nannies start them again
            print(len(client.get_events(topic)), flush=True)
"""


def test_a_start_is_on_record_when_the_worker_dies_right_after_it(cluster, tmp_path):
    """Each of the two tries of a run that kills its worker process at once leaves its start: what the
    report of a retried run counts (a message queued on the worker's batched stream is lost here)."""
    script = tmp_path / "dies_at_once.py"
    script.write_text(DIES_AT_ONCE)
    proc = subprocess.run([sys.executable, str(script), cluster.scheduler_address], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2", "2", "2"], proc.stderr
