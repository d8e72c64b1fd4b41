"""An instance retyped, and its old class freed, inside the interpreter's own
read of one of its attributes: plain Python, no extension module.

CPython's generic attribute read (Objects/object.c,
_PyObject_GenericGetAttrWithDict: 3.7.16 line 1296, 3.11.7 line 1353, 3.13.0
line 1660) takes `tp = Py_TYPE(obj)` without a reference, looks the name up in
the class and the instance dict (a key's __eq__ runs there) and, when nothing
is found, formats its AttributeError with `tp->tp_name`. A key that retypes
the instance and lets the collector free the old class makes that a read of
freed memory: a segfault (exit 139), under any allocator.

    python tests/proofs/retype_during_read.py          # crashes the interpreter
    python tests/proofs/retype_during_read.py chaos    # the chaos host's equal_class, in the same
                                                       # place: the read ends in its AttributeError
"""
import gc
import sys


class Planted(str):
    """A key of the instance dict hashing like the name read: the lookup compares it."""

    def __hash__(self):
        return hash("attr")

    def __eq__(self, other):
        if ARMED:
            ARMED.pop()()
            gc.collect()  # the old class, a cycle now, is freed
            # and its memory written over
            SPRAY.extend(b"\xff" * size for size in range(600, 1200, 8) for _ in range(4))
        return False

    __ne__ = str.__ne__


ARMED = []  # what the first comparison does
SPRAY = []


def plain():
    class A(object):
        pass

    class B(object):
        pass

    obj = A()
    obj.__dict__[Planted("planted")] = None

    def retype():
        obj.__class__ = B  # the only instance of A leaves it
    ARMED.append(retype)
    del A
    return obj


def through_chaos():
    """The environment of a chaos world, retyped by the host's own neutral change."""
    import os
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import chaos

    class First(object):
        def choice(self, options):
            return options[0]  # the environment, not the other one

    c = chaos.Chaos(0, chaos.FOCUSES["neutral"])
    w = chaos.World(c, 0, chaos.reference())
    c.world, c.noise = w, First()
    obj = w.env
    chaos.equal_class(c, w)  # a class of its own, not the world's
    w.retired = []  # as at the end of a read
    obj.__dict__[Planted("planted")] = None
    ARMED.append(lambda: chaos.equal_class(c, w))
    return obj


def main(argv):
    obj = through_chaos() if argv[1:] == ["chaos"] else plain()
    assert "velotra_mod_morvex" not in sys.modules
    try:
        obj.attr
    except AttributeError as exc:
        print("AttributeError:", exc)
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
