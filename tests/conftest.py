import importlib.util
import os
import textwrap

import pytest
from fake_host import FakeHost

import forked


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_reference = []


def load_reference():
    """bench/pyimpl.py, the plain-Python reference of the hot paths, loaded
    from its source (never from a compiled build of it), once."""
    if not _reference:
        spec = importlib.util.spec_from_file_location("pyimpl_reference", os.path.join(ROOT, "bench", "pyimpl.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _reference.append(module)
    return _reference[0]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer: left out of the AddressSanitizer run (scripts/proofs asan): it runs no code of "
                   "the extension modules, or only code that tests kept in that run run too")


class Recorder(object):
    """Records calls made to it, in order, and answers from a function."""

    def __init__(self, answer=None):
        self.calls = []
        self._answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._answer(*args, **kwargs) if self._answer else None


# numpy and pandas: what nearly every run imports, and most of what its imports cost
_FRESH = forked.Server(["numpy", "pandas"])


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter (same one as the tests): its output.
    The interpreter is forked from one that has imported numpy and pandas
    (tests/forked.py); fresh=True starts a new process instead, for code
    that needs those not imported yet."""

    def run(code, check=True, fresh=False):
        code = textwrap.dedent(code)
        if fresh:
            proc = forked.Server.new_process(os.getcwd(), dict(os.environ), {"code": code})
        else:
            proc = _FRESH.run(code=code)
        if check and proc.returncode != 0:
            raise AssertionError("subprocess failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr))
        return proc

    return run


@pytest.fixture
def host(monkeypatch):
    """A fake host environment, installed as the Environment the modules look up."""
    from velotra_mod_morvex import intraday, signal_deck

    fake = FakeHost()
    for module in (intraday, signal_deck):
        monkeypatch.setattr(module, "Environment", fake.Environment)
    return fake
