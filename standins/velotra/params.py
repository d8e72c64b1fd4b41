"""A strategy's parameters: the context variables of its ``__config__``.

    __config__ = {"extra": {"context_vars": {"fast": 10, "slow": 30}}}

Each one is set on ``context`` before ``init`` runs. ``--param fast=5``
overrides one for a run, ``--sweep fast=5,10,20`` (or ``5:30:5``) names the
values a sweep tries. Values are Python literals, read with
``ast.literal_eval`` (never evaluated as code).
"""
import ast
import difflib
import itertools
import keyword
import math
import numbers
import re

from .utils.exception import VTConfigError

# names a context variable cannot take: the context's own attributes
RESERVED = frozenset(["portfolio", "now", "run_info"])

_RANGE = re.compile(r"^\s*([-+]?[\d.eE+-]+)\s*:\s*([-+]?[\d.eE+-]+)\s*(?::\s*([-+]?[\d.eE+-]+)\s*)?$")
MAX_RUNS = 100000  # a grid this large is a typo, not a sweep


def context_vars(own, filename="<strategy>"):
    """The ``extra.context_vars`` of a strategy's literal ``__config__``
    (``own``), checked: a dict of names a context attribute can take."""
    extra = own.get("extra", {}) if isinstance(own, dict) else {}
    found = extra.get("context_vars", {}) if isinstance(extra, dict) else {}
    if not isinstance(found, dict):
        raise VTConfigError("{}: __config__: extra.context_vars must be a dict of name: default value, got "
                            "{!r}".format(filename, found))
    for name in found:
        check_name(name, "{}: __config__: extra.context_vars".format(filename))
    return dict(found)


def check_name(name, where):
    if not isinstance(name, str) or not name.isidentifier() or keyword.iskeyword(name):
        raise VTConfigError("{}: {!r} is not a name a context attribute can take".format(where, name))
    if name.startswith("_") or name in RESERVED:
        raise VTConfigError("{}: {!r} is the context's own attribute; pick another name".format(where, name))


def check_known(names, known, filename, option="--param"):
    """Refuses a name the strategy has no context variable for, naming the closest one."""
    for name in names:
        if name in known:
            continue
        if not known:
            raise VTConfigError("{} {}: {} has no context variables (extra.context_vars in its __config__)".format(
                option, name, filename))
        close = difflib.get_close_matches(name, list(known), n=1, cutoff=0.6)
        raise VTConfigError("{} {}: {} has no context variable {!r} (it has {}){}".format(
            option, name, filename, name, ", ".join(sorted(known)),
            "; did you mean {}?".format(close[0]) if close else ""))


def _kind(value):
    if isinstance(value, bool):
        return "True or False"
    if isinstance(value, numbers.Real):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, dict):
        return "a dict"
    return None


def check_types(values, known, filename, option="--param"):
    """Refuses a value of another kind than the variable's default (a
    number for a number, a string for a string, ...); a default of None
    takes anything."""
    for name, value in values.items():
        default = known.get(name)
        want = _kind(default) if default is not None else None
        if want is not None and value is not None and _kind(value) != want:
            raise VTConfigError("{} {}={!r}: the default of {} in {} is {} ({!r})".format(
                option, name, value, name, filename, want, default))


def check(fixed, sweeps, known, filename):
    """--param values ({name: value}) and --sweep values ([(name, values)])
    against a strategy's context variables ``known``: names and kinds."""
    check_known(list(fixed), known, filename)
    check_types(fixed, known, filename)
    check_known([n for n, _ in sweeps], known, filename, option="--sweep")
    for name, values in sweeps:
        for value in values:
            check_types({name: value}, known, filename, option="--sweep")
    both = sorted(set(fixed) & set(n for n, _ in sweeps))
    if both:
        raise VTConfigError("--param and --sweep both set {}".format(", ".join(both)))


def _split(text, option):
    name, sep, value = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise VTConfigError("{} {!r}: use NAME=VALUE".format(option, text))
    check_name(name, option)
    return name, value.strip()


def parse_value(text, option, name):
    """A Python literal; a bare word such as 000001.XSHE, which is no
    literal, is the string it reads (the run checks it against the type of
    the default)."""
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        pass
    if re.match(r"^[\w.\-]+$", text):
        return text
    raise VTConfigError("{} {}={}: {!r} is not a Python literal (a number, 'a string', True, None, [a, list] "
                        "...)".format(option, name, text, text))


def parse_param(text):
    """``NAME=VALUE`` of --param as (name, value)."""
    name, value = _split(text, "--param")
    return name, parse_value(value, "--param", name)


def parse_sweep(text):
    """``NAME=V1,V2,...`` of --sweep as (name, [values]). An item
    ``START:STOP[:STEP]`` is a range whose end is included when the steps
    reach it (``5:30:5`` is 5, 10, ..., 30; the step defaults to 1)."""
    name, value = _split(text, "--sweep")
    if not value:
        raise VTConfigError("--sweep {}: no values".format(name))
    values = _range(value, name)
    if values is None:
        try:
            listed = ast.literal_eval("[" + value + "]")  # quoted strings and tuples may hold commas
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            listed = None
        if listed is not None:
            values = listed
        else:
            values = []
            for item in value.split(","):
                item = item.strip()
                if not item:
                    raise VTConfigError("--sweep {}={}: an empty value".format(name, value))
                found = _range(item, name)
                values.extend(found if found is not None else [parse_value(item, "--sweep", name)])
    seen = []
    for v in values:
        if any(type(v) is type(s) and v == s for s in seen):
            raise VTConfigError("--sweep {}: {!r} is given twice".format(name, v))
        seen.append(v)
    if not values:
        raise VTConfigError("--sweep {}: no values".format(name))
    return name, values


def _range(text, name):
    match = _RANGE.match(text)
    if match is None:
        return None
    try:
        parts = [ast.literal_eval(p) for p in match.groups() if p is not None]
    except (ValueError, SyntaxError):
        return None
    if not all(isinstance(p, numbers.Real) and not isinstance(p, bool) and math.isfinite(p) for p in parts):
        return None
    start, stop = parts[0], parts[1]
    step = parts[2] if len(parts) > 2 else 1
    if step <= 0:
        raise VTConfigError("--sweep {}={}: the step must be positive".format(name, text))
    if stop < start:
        raise VTConfigError("--sweep {}={}: the end is below the start".format(name, text))
    count = int(math.floor((stop - start) / step + 1e-9)) + 1
    if count > MAX_RUNS:
        raise VTConfigError("--sweep {}={}: {} values".format(name, text, count))
    if all(isinstance(p, numbers.Integral) for p in parts):
        return [start + i * step for i in range(count)]
    # floats: each value from the start (no error piles up over the steps), shown as written
    digits = max(_decimals(p) for p in match.groups() if p is not None)
    return [round(start + i * step, digits) for i in range(count)]


def _decimals(text):
    text = text.strip().lower()
    if "e" in text:
        return 12
    return len(text.partition(".")[2])


def grid(sweeps):
    """Every combination of [(name, values), ...] as a list of {name: value}, the first name slowest."""
    names = [n for n, _ in sweeps]
    if len(set(names)) != len(names):
        raise VTConfigError("--sweep names a parameter more than once: {}".format(", ".join(names)))
    size = 1
    for _, values in sweeps:
        size *= len(values)
    if size > MAX_RUNS:
        raise VTConfigError("--sweep: {} runs is more than {}".format(size, MAX_RUNS))
    return [dict(zip(names, combo)) for combo in itertools.product(*[v for _, v in sweeps])]
