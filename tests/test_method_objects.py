"""The method objects' attribute slots and repr while Python code runs inside
them, compared with a plain Python function where one can be.

Each scenario runs in a fresh interpreter under the debug allocator (freed
memory is overwritten there), so a read of a freed dict shows as a crash, not
as a lucky answer.
"""
import os
import subprocess
import sys
import textwrap

import pytest


def run_isolated(code, *args):
    env = dict(os.environ, PYTHONMALLOC="malloc_debug")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300, env=env)


# A key in the object's __dict__ that hashes like `name` and, when compared,
# gives the object a new __dict__: the old one loses its last owner while it
# is being probed. Prints what the operation gave and what the attribute
# reads afterwards, for our method object and, for a read, for a Python
# function (CPython's generic getattr holds the dict it probes; its setattr
# on 3.11 does not, and crashes in this scenario).
REPLACED_WHILE_PROBED = """
    import sys
    from velotra_mod_morvex.mod import MorvexMod

    operation, name = sys.argv[1], sys.argv[2]

    def python_function():
        pass

    def scenario(f):
        class Replacer(str):
            armed = False

            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                if Replacer.armed:
                    Replacer.armed = False
                    f.__dict__ = {"__qualname__": "replaced", name: "new"}
                return False

        d = f.__dict__
        for i in range(40):  # a keys table of its own, freed with the dict
            d["filler%d" % i] = i
        d.pop(name, None)
        d[Replacer("replacer")] = 1  # first on the probe path of `name`
        d[name] = "old"
        del d
        Replacer.armed = True
        if operation == "get":
            result = getattr(f, name)
        elif operation == "set":
            result = setattr(f, name, "set")
        elif operation == "del":
            result = delattr(f, name)
        else:
            result = repr(f).split(" at ")[0]
        return result, f.__dict__.get(name)

    print(scenario(vars(MorvexMod)["start_up"]))
    if operation == "get":
        print(scenario(python_function))
"""


@pytest.mark.parametrize("operation, name, expected", [
    # the operation completes on the dict it started with (a read as a Python function's)
    ("get", "note", "('old', 'new')"),
    ("set", "note", "(None, 'new')"),
    ("del", "note", "(None, 'new')"),
    # the qualified name read from the dict the probe started in
    ("repr", "__qualname__", "('<function old', 'new')"),
])
def test_a_dict_replaced_while_it_is_probed(operation, name, expected):
    proc = run_isolated(REPLACED_WHILE_PROBED, operation, name)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0] == expected
    if operation == "get":
        assert lines[1] == lines[0]


def test_allocation_failures_raise_memory_error():
    # Every allocation from the n-th on fails, for each n until the operation
    # succeeds: each step gives MemoryError or the operation's result, and
    # the process lives.
    proc = run_isolated("""
        try:
            import _testcapi
            _testcapi.set_nomemory
        except (ImportError, AttributeError):
            print("no _testcapi.set_nomemory")
            raise SystemExit
        from velotra_mod_morvex.mod import MorvexMod

        f = vars(MorvexMod)["start_up"]
        operations = [
            ("repr", lambda: repr(f)),
            ("get", lambda: f.__qualname__),
            ("get missing", lambda: getattr(f, "missing", None)),
            ("set", lambda: setattr(f, "note", 1)),
            ("del", lambda: delattr(f, "note")),
        ]
        for name, operation in operations:
            outcomes = set()
            for start in range(60):
                _testcapi.set_nomemory(start, 0)
                try:
                    operation()
                    outcome = "ok"
                except MemoryError:
                    outcome = "MemoryError"
                finally:
                    _testcapi.remove_mem_hooks()
                outcomes.add(outcome)
                if outcome == "ok":
                    break
            print(name, sorted(outcomes))
    """)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    if lines == ["no _testcapi.set_nomemory"]:
        pytest.skip(lines[0])
    assert lines[0] == "repr ['MemoryError', 'ok']"
    for line in lines[1:]:
        assert line.split(" [")[1] in ("'MemoryError', 'ok']", "'ok']"), lines
