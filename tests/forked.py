"""Fresh interpreters for the tests, at a fraction of a new process's cost.

A Server is one interpreter (started at its first use, ended with the test
session) that has imported what its runs would import first anyway. Each run
is a child forked from it: it starts where a new process would have got after
those imports, with its own working directory, environment, stdout and stderr
(files, as a new process's pipes: not a terminal), and exits as the
interpreter exits (SystemExit and an uncaught exception are handled by the
interpreter itself, a crash is a signal). What is read when a process starts
(PYTHONMALLOC, ASAN_OPTIONS, ...) is the server's: a run with another
environment takes a new process.
"""
import collections
import json
import os
import subprocess
import sys
import tempfile

Completed = collections.namedtuple("Completed", "returncode stdout stderr")

SERVER = r"""
import json, os, runpy, signal, sys, types
for name in sys.argv[2:]:
    __import__(name)
exec(sys.argv[1])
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
    _, status = os.waitpid(pid, 0)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    protocol.write(json.dumps(code) + "\n")
    protocol.flush()
"""


class Server(object):
    def __init__(self, imports, warm="", env=None):
        """imports: modules the server imports; warm: code it runs then."""
        self.imports, self.warm = list(imports), warm
        self.env = dict(os.environ if env is None else env)
        self._proc = None

    def run(self, **request):
        """Completed of one run: request holds code (as -c) or module and
        args (as -m), and cwd and env (default: this process's)."""
        cwd = os.path.abspath(request.pop("cwd", None) or os.getcwd())
        env = dict(request.pop("env", None) or os.environ)
        if env != self.env or not hasattr(os, "fork"):
            return self.new_process(cwd, env, request)
        if self._proc is None or self._proc.poll() is not None:
            self._proc = subprocess.Popen([sys.executable, "-c", SERVER, self.warm] + self.imports, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, universal_newlines=True, env=self.env)
        with tempfile.TemporaryDirectory() as tmp:
            out, err = os.path.join(tmp, "stdout"), os.path.join(tmp, "stderr")
            for path in (out, err):
                open(path, "w").close()
            request.update(cwd=cwd, env=env, stdout=out, stderr=err)
            self._proc.stdin.write(json.dumps(request) + "\n")
            self._proc.stdin.flush()
            answer = self._proc.stdout.readline()
            if not answer:
                raise RuntimeError("the test interpreter server ended (exit code {})".format(self._proc.wait()))
            with open(out) as o, open(err) as e:
                return Completed(json.loads(answer), o.read(), e.read())

    @staticmethod
    def new_process(cwd, env, request):
        if "module" in request:
            argv = ["-m", request["module"]] + request["args"]
        else:
            argv = ["-c", request["code"]]
        proc = subprocess.run([sys.executable] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=300, cwd=cwd, env=env)
        return Completed(proc.returncode, proc.stdout, proc.stderr)
