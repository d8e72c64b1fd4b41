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



class _Colliding(object):
    """A key of a fixed hash whose __eq__ always says no, and counts how often it is asked."""
    asked = 0

    def __init__(self, hash_):
        self.hash_ = hash_

    def __hash__(self):
        return self.hash_

    def __eq__(self, other):
        _Colliding.asked += 1
        return False


class _Draws(object):
    """A random source that draws `value` every time."""

    def __init__(self, value):
        self.value = value

    def random(self):
        return self.value


DELETED, STORED = 2356064425258417221, 8631163843507918976  # a deleted slot on STORED's probe path
DELETES_ONE = 0.45  # new_cache's draw that deletes a key of the cache


def _world(hashes):
    world = type("World", (), {})()
    world.deck = type("Deck", (), {})()
    world.deck._cache, world.deck._factors = {_Colliding(h): None for h in hashes}, {}
    return world


@pytest.mark.parametrize("hashes", [[DELETED], [DELETED, 17], [17, DELETED], []],
                         ids=["emptied", "one of two deleted", "other of two deleted", "empty"])
def test_a_copied_cache_asks_a_lying_key_as_often(hashes):
    """copy_cache is neutral only when the copy probes as the cache it
    copies: a key stored later and then looked up is asked once per visit of
    its slot. A cache emptied by new_cache kept the deleted slot, and its
    copy on 3.7 was a new dict as big without it: the lookup stopped where
    the original's went on, and the chaos host's lying keys answered a
    different number of times (the reference against itself differed, now
    and then, with pandas' caches in a cold process)."""
    asked = []
    for copied in (False, True):
        world = _world(hashes)
        chaos.new_cache(type("Chaos", (), {"rng": _Draws(DELETES_ONE)})(), world)
        made = world.deck._cache
        if copied:
            chaos.copy_cache(type("Chaos", (), {"noise": _Draws(0.0)})(), world)
            assert world.deck._cache is not made or sys.getsizeof(made.copy()) != sys.getsizeof(made)
        cache = world.deck._cache
        cache[_Colliding(STORED)] = None
        _Colliding.asked = 0
        assert _Colliding(STORED) not in cache
        asked.append(_Colliding.asked)
    assert asked[1] == asked[0]
