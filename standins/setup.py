# The project is described in pyproject.toml; this adds the library's one
# compiled part, the recursive smoother.
from setuptools import Extension, setup

setup(ext_modules=[Extension("morvex._smoother", ["morvex/_smoother.c"],
                             # no fused multiply-add: the same bits as the recursion in Python floats
                             extra_compile_args=["-Wall", "-Wextra", "-ffp-contract=off"])])
