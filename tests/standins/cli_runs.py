"""`python -m velotra ARGS` for the tests, at a fraction of a new process's cost.

Each run is a child forked from one interpreter (per test session) that has
already imported the host, the library, the mod and matplotlib and made the
embedded data: the child starts as a new process would have got there, then
runs the command line exactly as `-m velotra` does (its own working
directory, environment, argv, stdout and stderr files, exit code, and the
interpreter's own handling of SystemExit and of an uncaught exception).
"""
import collections
import json
import os
import subprocess
import sys
import tempfile

Completed = collections.namedtuple("Completed", "returncode stdout stderr")

SERVER = r"""
import json, os, runpy, signal, sys
import matplotlib.pyplot, velotra.api, velotra.cli, velotra.runner, velotra_mod_morvex.mod
from velotra.data import embedded_source
embedded_source()
protocol = os.fdopen(os.dup(1), "w")
for line in sys.stdin:
    request = json.loads(line)
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        for fd, path, flags in ((0, os.devnull, os.O_RDONLY), (1, request["stdout"], os.O_WRONLY),
                                (2, request["stderr"], os.O_WRONLY)):
            os.dup2(os.open(path, flags), fd)
        os.chdir(request["cwd"])
        os.environ.clear()
        os.environ.update(request["env"])
        sys.path[0] = os.getcwd()
        sys.argv = ["velotra"] + request["args"]
        signal.alarm(300)
        runpy.run_module("velotra", run_name="__main__", alter_sys=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    protocol.write(json.dumps(code) + "\n")
    protocol.flush()
"""

_server = []


def _started():
    if not _server:
        env = dict(os.environ, MPLBACKEND="Agg")
        proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                universal_newlines=True, env=env)
        _server.append(proc)
    return _server[0]


def velotra(*args, cwd=None, env=None):
    """What `python -m velotra *args` does in `cwd` with `env` (default: this
    environment with MPLBACKEND=Agg and no VELOTRA_DEFAULT_STRATEGIES)."""
    if env is None:
        env = dict(os.environ, MPLBACKEND="Agg")
        env.pop("VELOTRA_DEFAULT_STRATEGIES", None)
    server = _started()
    with tempfile.TemporaryDirectory() as tmp:
        out, err = os.path.join(tmp, "stdout"), os.path.join(tmp, "stderr")
        for path in (out, err):
            open(path, "w").close()
        request = {"args": list(args), "cwd": os.path.abspath(cwd or os.getcwd()), "env": env,
                   "stdout": out, "stderr": err}
        server.stdin.write(json.dumps(request) + "\n")
        server.stdin.flush()
        answer = server.stdout.readline()
        if not answer:
            raise RuntimeError("the run server ended (exit code {})".format(server.wait()))
        with open(out) as o, open(err) as e:
            return Completed(json.loads(answer), o.read(), e.read())
