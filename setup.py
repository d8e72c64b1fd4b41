"""Builds the four extension modules of velotra_mod_morvex.

The modules use the full C API of the interpreter that builds them, so each
CPython version gets its own wheel: `python -m pip wheel --no-deps .` run by
Python 3.7 gives a cp37-cp37m wheel, by Python 3.11 a cp311-cp311 wheel.

Environment variables (the project's scripts set them; a plain install needs none):
  VMM_BUILD   flavour: unset = release (-O2); asan = AddressSanitizer + UBSan;
              quick = -O0, only to check that the sources build and import
  VMM_WERROR  1 = warnings are errors (our own builds; a user's newer compiler
              may warn where ours does not, and must not fail the install)
  VMM_JOBS    compile that many modules at once
  VMM_CFLAGS  more compiler options, after ours
"""
import glob
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

FLAVOURS = {
    "": ["-O2"],
    "asan": ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address,undefined",
             "-fno-sanitize-recover=undefined"],
    "quick": ["-O0"],
}
FLAVOUR = os.environ.get("VMM_BUILD", "")
if FLAVOUR not in FLAVOURS:
    raise SystemExit("VMM_BUILD must be one of {}, not {!r}".format(
        ", ".join(repr(f) for f in FLAVOURS), FLAVOUR))

COMPILE = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"] + FLAVOURS[FLAVOUR]
if os.environ.get("VMM_WERROR") == "1":
    COMPILE.append("-Werror")
COMPILE += os.environ.get("VMM_CFLAGS", "").split()
LINK = ["-fsanitize=address,undefined"] if FLAVOUR == "asan" else []


class build_ext_without_libpython(build_ext):
    """Extensions resolve the interpreter's symbols at load time; linking a
    libpython would drag one interpreter's library into another's process.
    (pyenv's 3.7 asks for -lpython3.7m.)"""

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None and os.environ.get("VMM_JOBS"):
            self.parallel = int(os.environ["VMM_JOBS"])

    def get_libraries(self, ext):
        return [lib for lib in super().get_libraries(ext) if not lib.startswith("python")]


def extensions():
    sources = sorted(glob.glob(os.path.join("src", "velotra_mod_morvex", "*.cpp")))
    headers = sorted(glob.glob(os.path.join("src", "native", "*.hpp")) +
                     glob.glob(os.path.join("src", "velotra_mod_morvex", "*.hpp")))
    return [
        Extension(
            "velotra_mod_morvex." + os.path.splitext(os.path.basename(src))[0],
            sources=[src],
            depends=headers,
            include_dirs=[os.path.join("src", "native")],
            language="c++",
            extra_compile_args=COMPILE,
            extra_link_args=LINK,
        )
        for src in sources
    ]


setup(ext_modules=extensions(), cmdclass={"build_ext": build_ext_without_libpython})
