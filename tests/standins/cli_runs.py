"""`python -m velotra ARGS` for the tests, each run forked from one
interpreter that has imported the host, the library, the mod and matplotlib
and made the embedded data (tests/forked.py)."""
import os

from forked import Server


def _cli_env():
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("VELOTRA_DEFAULT_STRATEGIES", None)
    return env


_SERVER = Server(["matplotlib.pyplot", "velotra.api", "velotra.cli", "velotra.runner", "velotra_mod_morvex.mod"],
                 warm="from velotra.data import embedded_source; embedded_source()", env=_cli_env())


def velotra(*args, cwd=None):
    """What `python -m velotra *args` does in `cwd` (MPLBACKEND=Agg, no
    VELOTRA_DEFAULT_STRATEGIES): returncode, stdout and stderr."""
    return _SERVER.run(module="velotra", args=list(args), cwd=cwd, env=_cli_env())
