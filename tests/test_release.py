"""The sdist: what a build from it needs, and nothing a developer's tree holds
besides (scripts/release builds and installs the artefacts themselves)."""
import os
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What builds, tests, editors and a stale sdist leave in a tree, none of it committed.
LEFTOVERS = [
    ".venv/py311/lib/python3.11/site-packages/numpy/__init__.py",
    "build/lib.linux-x86_64-cpython-311/velotra_mod_morvex/mod.cpython-311-x86_64-linux-gnu.so",
    "build/temp.linux-x86_64-cpython-311/src/velotra_mod_morvex/mod.o",
    "dist/velotra_mod_morvex-0.1.0-cp311-cp311-linux_x86_64.whl",
    "out/daily_ma_macd.csv",
    "src/velotra_mod_morvex/mod.cpython-311-x86_64-linux-gnu.so",
    "src/velotra_mod_morvex/__pycache__/api.cpython-311.pyc",
    "src/native/call.hpp.orig",
    ".pytest_cache/v/cache/nodeids",
    ".mypy_cache/3.11/velotra_mod_morvex/api.meta.json",
    "bench/_cython/pyimpl.c",
]


def committed_files():
    """The files git would commit: tracked or new, not ignored."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                            stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
    return [f for f in listed if f and os.path.isfile(os.path.join(ROOT, f))]


@pytest.fixture(scope="module")
def dirty_tree(tmp_path_factory):
    """A copy of the tree with the leftovers of a working day, and an egg-info
    whose SOURCES.txt (which setuptools reads back) lists some of them."""
    tree = str(tmp_path_factory.mktemp("tree"))
    files = committed_files()
    for f in files + LEFTOVERS:
        os.makedirs(os.path.dirname(os.path.join(tree, f)), exist_ok=True)
        if f in LEFTOVERS:
            with open(os.path.join(tree, f), "w") as out:
                out.write("left over\n")
        else:
            shutil.copy2(os.path.join(ROOT, f), os.path.join(tree, f))
    egg_info = os.path.join(tree, "src", "velotra_mod_morvex.egg-info")
    os.makedirs(egg_info)
    with open(os.path.join(egg_info, "SOURCES.txt"), "w") as out:
        out.write("\n".join(["setup.py", "tests/test_mod.py", "tests/conftest.py"] + LEFTOVERS) + "\n")
    return tree, files


@pytest.fixture(scope="module")
def sdist(dirty_tree, tmp_path_factory):
    """{name inside the sdist's top folder: member} of the sdist built from the
    dirty tree, as `python -m build --sdist` builds it (setuptools' PEP 517 hook)."""
    tree, _ = dirty_tree
    out = str(tmp_path_factory.mktemp("sdist"))
    subprocess.run([sys.executable, "-c", "import sys; from setuptools import build_meta; "
                    "build_meta.build_sdist(sys.argv[1])", out], cwd=tree, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    (name,) = os.listdir(out)
    with tarfile.open(os.path.join(out, name)) as tar:
        members = {m.name.split("/", 1)[1]: tar.extractfile(m).read() for m in tar.getmembers()
                   if m.isfile()}
    assert name == "velotra_mod_morvex-0.1.0.tar.gz"
    return members


@pytest.mark.no_sanitizer  # packaging only; no module of ours runs
def test_sdist_holds_what_a_build_reads_and_nothing_else(dirty_tree, sdist):
    _, files = dirty_tree
    expected = {f for f in files if f.startswith("src/")}  # sources, headers, stubs, py.typed
    expected |= {"LICENSE", "MANIFEST.in", "README.md", "pyproject.toml", "setup.cfg", "setup.py", "PKG-INFO"}
    expected |= {"src/velotra_mod_morvex.egg-info/" + f for f in
                 ("PKG-INFO", "SOURCES.txt", "dependency_links.txt", "not-zip-safe", "top_level.txt")}
    assert {f for f in files if f.startswith("src/native/")} <= expected  # the headers the modules include
    missing, extra = sorted(expected - set(sdist)), sorted(set(sdist) - expected)
    assert not missing and not extra, "the sdist lacks {} and holds {}".format(missing, extra)


@pytest.mark.no_sanitizer
def test_sdist_carries_the_license(sdist):
    assert "LICENSE" in sdist
    with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
        assert sdist["LICENSE"] == f.read()
    metadata = sdist["PKG-INFO"].decode().splitlines()
    assert "License: Apache-2.0" in metadata
    assert "License-File: LICENSE" in metadata
