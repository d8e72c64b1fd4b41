"""What the build promises about the binaries it makes."""
import os
import re
import shutil
import subprocess
import sys

import pytest

MODULES = ("mod", "signal_deck", "intraday", "formula_kit")


def binary(name):
    module = __import__("velotra_mod_morvex." + name, fromlist=["_"])
    return module.__file__


def tool_output(*argv):
    if shutil.which(argv[0]) is None:
        pytest.skip(argv[0] + " is missing (binutils)")
    return subprocess.run(argv, stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout


@pytest.mark.parametrize("name", MODULES)
def test_only_the_init_function_is_exported(name):
    # Python finds PyInit_<name> by name, whatever the interpreter's headers say
    # about its visibility; nothing else of ours may leak into the process's
    # symbol space, where two modules' helpers would clash.
    exported = [line.split()[-1] for line in tool_output("nm", "-D", "--defined-only", binary(name)).splitlines()
                if re.match(r"\S+ [TtWDdBbVv] ", line)]
    # (a sanitizer build adds its own __asan/__ubsan/__odr names)
    assert [s for s in exported if not s.startswith("__")] == ["PyInit_" + name]


@pytest.mark.parametrize("name", MODULES)
def test_no_libpython_is_linked(name):
    # the interpreter that loads the module provides the C API itself
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", tool_output("readelf", "-d", binary(name)))
    assert not [lib for lib in needed if lib.startswith("libpython")], needed


def test_built_for_the_running_interpreter():
    # one build per interpreter: the file names carry this interpreter's tag
    tag = "cpython-{}{}".format(*sys.version_info[:2])
    for name in MODULES:
        assert os.path.basename(binary(name)).startswith(name + "." + tag), binary(name)
