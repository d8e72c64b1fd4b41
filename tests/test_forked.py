"""The tests' fresh interpreters (tests/forked.py): a run ends as a process
ends, whether it was forked from the server or is a new process."""
import os
import signal
import subprocess
import sys

import pytest

import forked

pytestmark = pytest.mark.no_sanitizer  # no code of the extension modules runs here

# What the interpreter reads at start that decides its allocator: the tests'
# own environment, and each way to switch the debug hooks on or off.
ENVIRONMENTS = {
    "the tests' own": {},
    "PYTHONMALLOC=debug": {"PYTHONMALLOC": "debug"},
    "PYTHONMALLOC=malloc_debug": {"PYTHONMALLOC": "malloc_debug"},
    "PYTHONDEVMODE=1": {"PYTHONDEVMODE": "1"},
    "PYTHONMALLOC=malloc": {"PYTHONMALLOC": "malloc"},
}

# A forked child that finalizes, in plain Python: its wait status.
FORKED_CHILD_ENDS = """
import os, sys
pid = os.fork()
if pid == 0:
    sys.exit(0)
print(os.waitpid(pid, 0)[1])
"""

# Leaves something for each step of finalization to do: an atexit handler,
# a module global whose __del__ runs as the modules are cleared, and output
# still in stdout's buffer. Then says which process started it.
FINALIZES = """
import atexit, os, sys

class Last(object):
    def __del__(self, write=os.write):
        write(1, b"module cleared\\n")

last = Last()
atexit.register(lambda: sys.stdout.write("atexit ran\\n"))
print("parent", os.getppid())
sys.stdout.write("buffered\\n")
"""


def environment(name):
    env = dict(os.environ)
    if ENVIRONMENTS[name]:  # that way alone
        env.pop("PYTHONMALLOC", None)
        env.pop("PYTHONDEVMODE", None)
        env.update(ENVIRONMENTS[name])
    return env


@pytest.fixture
def server_in():
    servers = []

    def make(name, imports=("os",)):
        servers.append(forked.Server(list(imports), env=environment(name)))
        return servers[-1]

    yield make
    for server in servers:
        server.close()


@pytest.mark.parametrize("name", sorted(ENVIRONMENTS))
def test_a_run_finalizes_as_a_process_does(server_in, name):
    server = server_in(name)
    proc = server.run(code=FINALIZES, env=server.env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[1:] == ["buffered", "atexit ran", "module cleared"]
    assert lines[0] == "parent {}".format(server.pid() if server.forks() else os.getpid())


@pytest.mark.parametrize("name", sorted(ENVIRONMENTS))
def test_a_run_forks_unless_a_forked_child_could_not_finalize(server_in, name):
    # CPython 3.8 under the debug hooks: bpo-42540 (Server.forks)
    proc = subprocess.run([sys.executable, "-c", FORKED_CHILD_ENDS], stdout=subprocess.PIPE, timeout=60,
                          universal_newlines=True, env=environment(name))
    assert proc.returncode == 0
    assert server_in(name).forks() == (int(proc.stdout) == 0)


EXITS = [
    ("print('done')", 0, ""),
    ("import sys; sys.exit(3)", 3, ""),
    ("raise SystemExit('said why')", 1, "said why"),
    ("raise ValueError('no such bar')", 1, "ValueError: no such bar"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -signal.SIGKILL, ""),
]


@pytest.mark.parametrize("name", ["the tests' own", "PYTHONMALLOC=debug"])
def test_runs_side_by_side_end_each_as_its_own_process(server_in, name):
    server = server_in(name)
    done = server.run_all([dict(code=code, env=server.env) for code, _, _ in EXITS])
    assert [proc.returncode for proc in done] == [code for _, code, _ in EXITS]
    assert done[0].stdout == "done\n"
    for proc, (_, _, said) in zip(done, EXITS):
        assert said in proc.stderr
    assert server.run(code="print('after')", env=server.env).stdout == "after\n"  # the server went on
