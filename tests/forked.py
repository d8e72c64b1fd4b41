"""Fresh interpreters for the tests, at a fraction of a new process's cost.

A Server is one interpreter (started at its first use, ended with the test
session or by close) that has imported what its runs would import first
anyway. Each run (run_all: several, side by side) is a child forked from it:
it starts where a new process would have got after those imports, with its
own working directory, environment, stdin (empty), stdout and stderr (files,
as a new process's pipes: not a terminal), and exits as the interpreter
exits, finalization included (SystemExit and an uncaught
exception are handled by the interpreter itself, a crash is a signal). What
is read when a process starts (PYTHONMALLOC, ASAN_OPTIONS, ...) is the
server's: a run with another environment takes a new process, and so does
every run where a forked child cannot finalize (Server.forks).
"""
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

Completed = collections.namedtuple("Completed", "returncode stdout stderr")

# A request line is a list of runs; the answer line their exit codes, in
# order. The runs of a line go side by side, at most `limit` at once.
SERVER = r"""
import json, os, runpy, signal, sys, types
for name in sys.argv[3:]:
    __import__(name)
exec(sys.argv[2])
limit = int(sys.argv[1])
protocol = os.fdopen(os.dup(1), "w")

def child(request):  # in the forked child: ends as the interpreter ends
    for fd, path, flags in ((0, os.devnull, os.O_RDONLY), (1, request["stdout"], os.O_WRONLY),
                            (2, request["stderr"], os.O_WRONLY)):
        os.dup2(os.open(path, flags), fd)
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    signal.alarm(300)
    if "module" in request:  # as python -m module args
        sys.path[0] = os.getcwd()
        sys.argv = [request["module"]] + request["args"]
        runpy.run_module(request["module"], run_name="__main__", alter_sys=True)
    else:  # as python -c code
        sys.argv = ["-c"]
        main = sys.modules["__main__"] = types.ModuleType("__main__")
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
    sys.exit(0)

for line in sys.stdin:
    requests = json.loads(line)
    codes, running, waiting = [None] * len(requests), {}, list(enumerate(requests))
    while waiting or running:
        while waiting and len(running) < limit:
            i, request = waiting.pop(0)
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                child(request)
            running[pid] = i
        pid, status = os.wait()
        if pid in running:  # not a child the warm-up code left
            codes[running.pop(pid)] = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    protocol.write(json.dumps(codes) + "\n")
    protocol.flush()
"""


# Set by pytest for each test (the test's name): no interpreter reads it at start.
PER_TEST = ("PYTEST_CURRENT_TEST",)


def read_at_start(env):
    return {key: value for key, value in env.items() if key not in PER_TEST}


# The allocators an interpreter runs with, as it names them itself
# (Objects/obmalloc.c, _PyMem_GetCurrentAllocatorName, 3.8).
ALLOCATORS = "import _testcapi; print(_testcapi.pymem_getallocatorsname())"


class Server(object):
    def __init__(self, imports, warm="", env=None):
        """imports: modules the server imports; warm: code it runs then."""
        self.imports, self.warm = list(imports), warm
        self.env = dict(os.environ if env is None else env)
        self._proc = None
        self._forks = None
        self.limit = os.cpu_count() or 1  # runs at once, of one run_all

    def forks(self):
        """Whether a run is a child forked from the server (else a new process).

        CPython 3.8 re-creates the main interpreter's id lock in a forked child
        with plain malloc (Python/pystate.c, _PyRuntimeState_ReInitThreads
        forces the default raw allocator) and frees it at finalization through
        the allocator in use (PyInterpreterState_Delete). Under the debug
        hooks (PYTHONMALLOC=debug, malloc_debug, pymalloc_debug, -X dev,
        PYTHONDEVMODE, a debug build) that free finds no debug header and the
        child dies (SIGBUS, here) after its code ran: bpo-42540; 3.7 and
        3.9-3.13 are clean. So on 3.8 a run forks only when the server's
        interpreter, started with the server's environment, says it runs
        without the hooks; one that cannot say is taken to have them.
        """
        if self._forks is None:
            self._forks = hasattr(os, "fork")
            if self._forks and sys.version_info[:2] == (3, 8):
                proc = subprocess.run([sys.executable, "-c", ALLOCATORS], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60, env=self.env)
                self._forks = proc.returncode == 0 and proc.stdout.strip() in ("pymalloc", "malloc")
        return self._forks

    def pid(self):
        """The server's process id (None before its first forked run)."""
        return None if self._proc is None else self._proc.pid

    def close(self):
        """Ends the server; a run after it starts a new one."""
        if self._proc is not None:
            self._proc.stdin.close()
            self._proc.wait(timeout=60)
            self._proc.stdout.close()
            self._proc = None

    def run(self, **request):
        """Completed of one run: request holds code (as -c) or module and
        args (as -m), and cwd and env (default: this process's)."""
        return self.run_all([request])[0]

    def run_all(self, requests):
        """Completed of each run (requests as run's), run side by side."""
        requests = [dict(r) for r in requests]
        for request in requests:
            request["cwd"] = os.path.abspath(request.pop("cwd", None) or os.getcwd())
            request["env"] = dict(request.pop("env", None) or os.environ)
        if any(read_at_start(r["env"]) != read_at_start(self.env) for r in requests) or not self.forks():
            with concurrent.futures.ThreadPoolExecutor(self.limit) as pool:
                return list(pool.map(lambda r: self.new_process(r.pop("cwd"), r.pop("env"), r), requests))
        if self._proc is None or self._proc.poll() is not None:
            self._proc = subprocess.Popen([sys.executable, "-c", SERVER, str(self.limit), self.warm] + self.imports,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True,
                                          env=self.env)
        with tempfile.TemporaryDirectory() as tmp:
            for i, request in enumerate(requests):
                request.update(stdout=os.path.join(tmp, "stdout.{}".format(i)),
                               stderr=os.path.join(tmp, "stderr.{}".format(i)))
                for path in (request["stdout"], request["stderr"]):
                    open(path, "w").close()
            self._proc.stdin.write(json.dumps(requests) + "\n")
            self._proc.stdin.flush()
            answer = self._proc.stdout.readline()
            if not answer:
                raise RuntimeError("the test interpreter server ended (exit code {})".format(self._proc.wait()))
            done = []
            for request, code in zip(requests, json.loads(answer)):
                with open(request["stdout"]) as o, open(request["stderr"]) as e:
                    done.append(Completed(code, o.read(), e.read()))
            return done

    @staticmethod
    def new_process(cwd, env, request):
        if "module" in request:
            argv = ["-m", request["module"]] + request["args"]
        else:
            argv = ["-c", request["code"]]
        proc = subprocess.run([sys.executable] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=300, cwd=cwd, env=env)
        return Completed(proc.returncode, proc.stdout, proc.stderr)
