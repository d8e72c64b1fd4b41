"""The stamps the date index and the shape memory rest on, at the limits of
the interpreter's mechanisms: on 3.12 and 3.13 a dict watcher is needed (8
per interpreter, another extension may hold them all), and classes run out of
version tags (3.13: 1,000 per class), which the stamps do not use. Each case
runs in a fresh interpreter (the watchers are taken before the modules are
imported, the tags are used up on pandas' own classes) and compares every
read with what plain Python answers, and says whether the remembered answer
was used."""
import json
import os
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
WATCHERS = sys.version_info >= (3, 12)  # the interpreters whose stamps need a dict watcher
REMEMBERS = sys.version_info < (3, 14)  # dict versions move (call.hpp)

CHILD = r"""
import ctypes, json, numbers, sys, warnings
sys.path.insert(0, {tests!r})
taken = []
if {take_watchers}:  # as another extension could: every free dict watcher slot, before the modules import
    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
    callback = Callback(lambda *args: 0)  # never called: these watchers watch nothing
    add = ctypes.pythonapi.PyDict_AddWatcher
    add.argtypes, add.restype = [Callback], ctypes.c_int
    while True:
        try:
            taken.append(add(callback))
        except RuntimeError:  # "no more dict watcher IDs available"
            break

import numpy as np
import pandas as pd
from fake_host import FakeHost
from velotra_mod_morvex import intraday, signal_deck
from velotra_mod_morvex.intraday import _exec_expr
import test_date_index as t

Node = type("Node", (tuple,), {{}})


def use_up_tags(cls):
    # each change takes the class's tag, each lookup gives it a new one
    for i in range({changes}):
        setattr(cls, "_vmm_probe", i)
        getattr(cls, "_vmm_probe")
    delattr(cls, "_vmm_probe")


def tag_of(cls):  # 0: the class gets no tag any more (3.12+), None: no such call
    assign = getattr(ctypes.pythonapi, "PyUnstable_Type_AssignVersionTag", None)
    if assign is None:
        return None
    assign.argtypes, assign.restype = [ctypes.py_object], ctypes.c_int
    return assign(cls)


if {changes}:
    use_up_tags(pd.Series)
    use_up_tags(Node)


class Patch(object):
    def setattr(self, owner, name, value):
        setattr(owner, name, value)


host = FakeHost()
for module in (intraday, signal_deck):
    module.Environment = host.Environment
series = pd.Series(np.linspace(1.0, 2.0, 50), index=pd.date_range("2001-01-01", periods=50))
reader = t.Reader(host, Patch(), series)
days = list(series.index[:4]) + [pd.Timestamp("1999-01-01")]


def same_reads():
    return all(t.outcome(lambda: reader.read(d)) == t.outcome(lambda: series[d]) for d in days)


def instancechecks(fn):
    seen = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__instancecheck__":
            seen.append(1)

    sys.setprofile(hook)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, len(seen)


def collect(*args):
    return ("called",) + args


node = Node((collect, (1,)))
_exec_expr(node, {{}})
shape, asked = instancechecks(lambda: _exec_expr(node, {{}}))
out = {{"taken": len(taken), "same": same_reads(), "indexed": t.answered_by_the_index(reader, days[1]),
       "shape": list(shape), "shape remembered": asked == 0,
       "series tag": tag_of(pd.Series), "node tag": tag_of(Node)}}

# a change after all of it is seen by both
original = pd.Series._get_value
pd.Series._get_value = lambda self, label, *a, **k: ("patched", original(self, label, *a, **k))
out["same after a patch"] = same_reads()
out["indexed after a patch"] = t.answered_by_the_index(reader, days[1])
numbers.Real.register(Node)
out["shape after register"] = list(_exec_expr(node, {{}})) == list(node)
print(json.dumps(out))
"""


def run_child(run_python, take_watchers=False, changes=0):
    proc = run_python(CHILD.format(tests=TESTS, take_watchers=take_watchers, changes=changes))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def assert_plain_answers(out):
    assert out["same"] and out["same after a patch"], out
    assert out["shape"] == ["called", 1], out
    assert out["shape after register"], out
    assert not out["indexed after a patch"], out


def test_with_the_mechanisms_at_hand_the_memories_answer(run_python):
    out = run_child(run_python)
    assert_plain_answers(out)
    assert out["indexed"] == REMEMBERS and out["shape remembered"] == REMEMBERS, out


@pytest.mark.skipif(not WATCHERS, reason="3.7-3.11 have no dict watchers")
def test_without_a_free_dict_watcher_every_read_takes_the_plain_path(run_python):
    out = run_child(run_python, take_watchers=True)
    assert out["taken"] >= 1, out  # the slots this extension would have used
    assert_plain_answers(out)
    assert not out["indexed"] and not out["shape remembered"], out


@pytest.mark.parametrize("changes", [1100])
def test_classes_without_a_version_tag_are_still_read_right_and_remembered(run_python, changes):
    # 3.13 gives a class at most 1,000 tags (Objects/typeobject.c,
    # MAX_VERSIONS_PER_CLASS): then PyType_Modified tells no type watcher, and
    # the method cache skips the class. The stamps do not use tags.
    out = run_child(run_python, changes=changes)
    if sys.version_info[:2] == (3, 13):
        assert out["series tag"] == 0 and out["node tag"] == 0, out
    assert_plain_answers(out)
    assert out["indexed"] == REMEMBERS and out["shape remembered"] == REMEMBERS, out


@pytest.mark.skipif(not WATCHERS, reason="3.7-3.11 have no dict watchers")
def test_the_modules_share_one_watcher_and_the_last_to_go_clears_it(run_python):
    out = run_python(r"""
        import ctypes, gc, importlib, json, sys
        Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
        callback = Callback(lambda *args: 0)
        add = ctypes.pythonapi.PyDict_AddWatcher
        add.argtypes, add.restype = [Callback], ctypes.c_int
        clear = ctypes.pythonapi.PyDict_ClearWatcher
        clear.argtypes, clear.restype = [ctypes.c_int], ctypes.c_int

        def free_slots():
            ids = []
            while True:
                try:
                    ids.append(add(callback))
                except RuntimeError:
                    break
            for i in ids:
                clear(i)
            return len(ids)

        def forget(name):
            del sys.modules[name]
            if hasattr(sys.modules["velotra_mod_morvex"], name.split(".")[-1]):
                delattr(sys.modules["velotra_mod_morvex"], name.split(".")[-1])

        counts = {"before": free_slots()}
        from velotra_mod_morvex import intraday, signal_deck  # two extensions with a memory each
        counts["both imported"] = free_slots()
        forget("velotra_mod_morvex.signal_deck")
        second = importlib.import_module("velotra_mod_morvex.signal_deck")  # a copy, with a state of its own
        counts["a second copy"] = free_slots()
        del signal_deck
        gc.collect()
        counts["the first copy gone"] = free_slots()
        forget("velotra_mod_morvex.signal_deck")
        forget("velotra_mod_morvex.intraday")
        del second, intraday
        gc.collect()
        counts["all gone"] = free_slots()
        print(json.dumps(counts))
    """)
    counts = json.loads(out.stdout.strip().splitlines()[-1])
    one = counts["before"] - 1
    assert counts == {"before": one + 1, "both imported": one, "a second copy": one, "the first copy gone": one,
                      "all gone": one + 1}, counts
