"""The decks and the minute reads over a host that changes while they read it
(chaos.py): the extension modules and the plain-Python reference run the same
seeded sequences alike.

VMM_CHAOS_SEQUENCES sets how many sequences (seeds) run in all, split among
the focuses (1 000 by default, as every test run has them; the chaos and
sanitizer proofs of scripts/proofs: many more).
"""
import collections
import os
import signal
import subprocess
import sys

import pytest

import chaos

SEQUENCES = int(os.environ.get("VMM_CHAOS_SEQUENCES", "1000"))
SHOWN = 5  # differences quoted in a failure


def differs(seed, **kwargs):
    """Where the two part on `seed`, or None. The neutral changes land
    wherever the interpreter's caches, a collection or a finalizer make them
    land, which varies with the string hash seed and with every sequence run
    before; they change nothing a read can tell apart, so a seed gives the
    same answer in any interpreter and any order."""
    return chaos.difference(seed, **kwargs)


def seeds_of(focus):
    index = list(chaos.FOCUSES).index(focus)
    return range(index, SEQUENCES, len(chaos.FOCUSES))


@pytest.mark.parametrize("focus", list(chaos.FOCUSES))
def test_native_and_reference_read_alike(focus):
    plain = chaos.reference()
    differences = []
    for seed in seeds_of(focus):
        found = differs(seed, plain=plain)
        if found:
            differences.append("seed {}: {}".format(seed, found))
    # where the neutral changes land depends on the hash seed and on the sequences run before
    assert not differences, "{} of {} sequences differ (PYTHONHASHSEED={}: this test replays them; python " \
        "tests/proofs/chaos.py --seeds N:N+1 runs one):\n{}".format(
            len(differences), len(seeds_of(focus)), os.environ.get("PYTHONHASHSEED", "<random>"),
            "\n".join(differences[:SHOWN]))


def test_the_harness_is_deterministic():
    """The reference against a fresh copy of itself: what the hooks do at
    moments an implementation may move (a collection, a finalizer, a probe of
    a planted key) must never change what a read gives."""
    plain, again = chaos.reference(), chaos.reference(fresh=True)
    differences = [(seed, differs(seed, plain=plain, ours=again)) for seed in range(SEQUENCES // 10)]
    assert [d for d in differences if d[1]] == []


def test_the_hooks_run():
    """Each kind of hook fires in some sequence, and both kinds of change happen."""
    logged = {"oid hash", "oid eq", "node __class__", "get_previous_trading_date", "history_bars",
              "execute_factor", "swap_cache_and_factors", "retype_env", "read_again", "new_env_dict"}
    fired = {"planted key", "gc", "__del__", "proxy __del__", "weakref"}
    seen, hooks = set(), collections.Counter()
    # the collector decides when some hooks fire: as many seeds as it takes, within reason
    for seed in range(600):
        outcomes, log = chaos.run(seed, hooks=hooks)
        seen.update(entry[1] for entry in log if entry[0] == "change")
        seen.update(entry[0] for entry in log if entry[0] != "change")
        if logged <= seen and fired <= set(hooks):
            break
    assert logged <= seen
    assert fired <= set(hooks)


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("mode", ["plain", "chaos"])
def test_a_class_retyped_away_during_a_read_lives_to_its_end(mode):
    """CPython's own attribute read names the class it started with after a
    key of the instance dict has compared (retype_during_read.py): a class
    freed there crashes it, plain Python and no extension module. The chaos
    host's equal_class, in that very place, keeps the old class to the end of
    the read, and the read ends in its AttributeError."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "retype_during_read.py")
    env = dict(os.environ, PYTHONMALLOC="debug")
    child = subprocess.run([sys.executable, script] + (["chaos"] if mode == "chaos" else []), env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if mode == "plain":
        if child.returncode == 0:
            pytest.skip("this interpreter keeps the class through its read")
        assert child.returncode == -signal.SIGSEGV, child.stderr  # a crash, not an error of the script
    else:
        assert (child.returncode, child.stdout) == (0, "AttributeError: 'Env' object has no attribute 'attr'\n"), \
            child.stderr
