"""Builds the four extension modules of velotra_mod_morvex.

VMM_BUILD selects a flavour:
  (unset)  release: limited API of Python 3.7 (one abi3 binary for 3.7+)
  asan     AddressSanitizer + UBSan, otherwise as release
  full     without the limited API, for a debug interpreter's refcount checks
"""
import glob
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

FLAVOUR = os.environ.get("VMM_BUILD", "")
if FLAVOUR not in ("", "asan", "full"):
    raise SystemExit("VMM_BUILD must be empty, 'asan' or 'full', not {!r}".format(FLAVOUR))

HERE = os.path.dirname(os.path.abspath(__file__))
COMPILE = ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-fvisibility=hidden"]
LINK = []
if FLAVOUR == "asan":
    COMPILE += ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address,undefined",
                "-fno-sanitize-recover=undefined"]
    LINK += ["-fsanitize=address,undefined"]
elif FLAVOUR == "full":
    COMPILE += ["-O0", "-g"]
else:
    COMPILE += ["-O2"]
LIMITED = FLAVOUR != "full"


class build_ext_without_libpython(build_ext):
    """Extensions resolve the interpreter's symbols at load time; linking a
    libpython would drag one interpreter's library into another's process."""

    def get_libraries(self, ext):
        return [lib for lib in super().get_libraries(ext) if not lib.startswith("python")]


def extensions():
    sources = sorted(glob.glob(os.path.join("src", "velotra_mod_morvex", "*.cpp")))
    headers = sorted(glob.glob(os.path.join("src", "native", "*.hpp")))
    return [
        Extension(
            "velotra_mod_morvex." + os.path.splitext(os.path.basename(src))[0],
            sources=[src],
            depends=headers,
            include_dirs=[os.path.join("src", "native")],
            language="c++",
            py_limited_api=LIMITED,
            define_macros=[("Py_LIMITED_API", "0x03070000")] if LIMITED else [],
            extra_compile_args=COMPILE,
            extra_link_args=LINK,
        )
        for src in sources
    ]


setup(ext_modules=extensions(), cmdclass={"build_ext": build_ext_without_libpython})
