"""The plain-Python reference of the hot paths (the module bench/ imports as
`pyimpl`), compiled with Cython as a user would: no annotations, no compiler
directives but the language level (Python 3), the interpreter's default
compiler options.

    load()         -> that compiled module for this interpreter, built on first use
    load("floor")  -> bench/floor.py compiled the same way

Builds go to bench/_cython/<interpreter>-<hash>/, keyed on the reference's
text, this build and the Cython version, so an edit of the reference is
picked up.
"""
import hashlib
import importlib.util
import os
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))

BUILD = """
from setuptools import Extension, setup
from Cython.Build import cythonize
setup(name={name!r}, script_args=["build_ext", "--inplace"],
      ext_modules=cythonize([Extension({name!r}, [{name!r} + ".py"])], quiet=True,
                            compiler_directives={{"language_level": 3}}))
"""


def load(source="pyimpl"):
    import Cython  # pinned in requirements/; a clear ImportError otherwise

    path = os.path.join(HERE, source + ".py")
    name = source + "_cython"
    with open(path, "rb") as f:
        text = f.read()
    key = hashlib.sha256(text + BUILD.encode() + Cython.__version__.encode()).hexdigest()[:16]
    out = os.path.join(HERE, "_cython", "{}-{}".format(sys.implementation.cache_tag, key))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = os.path.join(out, name + suffix)
    if not os.path.exists(target):
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, name + ".py"), "wb") as f:
            f.write(text)
        sys.stderr.write("compiling {} with Cython {} for {}\n".format(
            os.path.relpath(path), Cython.__version__, sys.implementation.cache_tag))
        subprocess.run([sys.executable, "-c", BUILD.format(name=name)], cwd=out, check=True,
                       stdout=subprocess.DEVNULL)
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module
