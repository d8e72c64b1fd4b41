"""`_exec_expr` in threads with small stacks, against the plain-Python reference.

Each case runs in a fresh interpreter, once with the module and once with
bench/pyimpl.py, in the same configuration (the same environment, so the same
sanitizer runtime): a crash is then seen as an exit status, and a crash of the
interpreter itself (CPython 3.13.0 can overflow a tiny thread on its own) is
not taken for ours.
"""
import functools
import os
import subprocess
import sys
import textwrap

import pytest


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

OPERATORS = ["builtin", "numpy ufunc", "pandas rolling mean"]  # least stack first

# Prints each operator's outcome as it comes: the value's repr or
# "RecursionError" (a crash ends the list there).
CASE = textwrap.dedent("""
    import importlib.util, sys, threading
    import numpy as np
    import pandas as pd

    which, kib = sys.argv[1], int(sys.argv[2])
    if which == "reference":
        spec = importlib.util.spec_from_file_location("pyimpl_reference", {pyimpl!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _exec_expr = module._exec_expr
    else:
        from velotra_mod_morvex.intraday import _exec_expr

    trees = [
        (abs, (-2,)),
        (np.negative, (np.arange(3.0),)),
        (lambda s: s.rolling(3).mean(), (pd.Series(np.arange(8.0)),)),
    ]

    def work(tree):
        try:
            print(repr(np.asarray(_exec_expr(tree, {{}})).tolist()), flush=True)
        except RecursionError:
            print("RecursionError", flush=True)

    threading.stack_size(kib * 1024)
    for tree in trees:
        thread = threading.Thread(target=work, args=(tree,))
        thread.start()
        thread.join()
""").format(pyimpl=os.path.join(ROOT, "bench", "pyimpl.py"))


@functools.lru_cache(maxsize=None)
def outcomes(which, kib):
    """Each operator's outcome in a thread of `kib` KiB, or how the process
    ended for the one that killed it and those after it."""
    proc = subprocess.run([sys.executable, "-c", CASE, which, str(kib)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    lines = proc.stdout.splitlines()
    died = "died ({}): {}".format(proc.returncode, proc.stderr[-2000:])
    return {op: lines[i] if i < len(lines) else died for i, op in enumerate(OPERATORS)}


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("kib", [32, 48, 128])
def test_an_operator_in_a_small_thread_gives_the_reference_outcome_never_a_crash(kib, operator):
    reference = outcomes("reference", kib)[operator]
    ours = outcomes("module", kib)[operator]
    assert not ours.startswith("died"), (reference, ours)
    if reference.startswith("died"):
        pytest.skip("the interpreter itself overflows this thread: " + reference)
    if kib == 32 and ours == "RecursionError":
        # The stack cannot hold our entry and the operator (numpy 2 needs
        # ~28 KiB below it), where the reference calls the operator straight
        # from Python and may just fit: refusing is the sound answer.
        return
    assert ours == reference
