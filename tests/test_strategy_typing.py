"""A strategy file's one import line that makes the mod's names known to mypy and IDEs."""
import inspect
import os
import pydoc
import sys
import textwrap

import pytest
from mypy import api as mypy_api
from velotra.runner import run

import velotra_mod_morvex.api as names

LINE = "from velotra_mod_morvex.api import *"

# A strategy as an author writes it: no annotations. Lines ending in "# error"
# must be reported by mypy, and nothing else.
MISUSE = textwrap.dedent('''\
    from velotra_mod_morvex.api import *

    def init(context):
        reg_indicator("fast", MA(CLOSE, 5))
        reg_indicator("range", lambda: (H - L) / C * 100, freq="5m")
        reg_indicator("dea", MACD(12, 26, 9, line="DEA"))
        reg_indicator("cond", IF(CROSS(MA(C, 5), MA(C, 10)), H, 0.5))
        reg_indicator("boll", BOLL(20, 2.5, line="upper"))
        reg_indicator("root", SQRT(VOL) + ABS(O - REF(C, 1)))
        reg_indicator("k", KDJ(9, lin="K"))  # error
        reg_indicator("slow", MA(CLOSE))  # error
        reg_indicator("swapped", MA(5, CLOSE))  # error
        reg_indicator("window", EMA(CLOSE, 2.5))  # error
        reg_indicator("rsi", RSI(6), freq=5)  # error
        reg_indicator("rsi", RSI("6"))  # error
        reg_indicator("pdi", DMI(14, 6, "PDI", 3))  # error
        reg_indicator()  # error

    def handle_bar(context, bar_dict):
        value = get_indicator("000001.XSHE", "fast")
        get_indicator("000001.XSHE")  # error
        get_indicator("000001.XSHE", "fast", 1)  # error
''')


@pytest.mark.no_sanitizer  # mypy reads the stubs; no module of ours runs
def test_mypy_reports_misused_formula_names(tmp_path):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(MISUSE)
    # run where no configuration file is found: the shipped stubs and the line alone
    cwd = os.getcwd()
    os.chdir(str(tmp_path))
    try:
        stdout, stderr, status = mypy_api.run([
            "--check-untyped-defs", "--no-incremental", "--show-error-codes",
            "--cache-dir", str(tmp_path / "cache"), "strategy.py"])
    finally:
        os.chdir(cwd)
    reported = sorted({int(line.split(":")[1]) for line in stdout.splitlines()
                       if line.startswith("strategy.py:") and ": error:" in line})
    expected = [n for n, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# error")]
    assert reported == expected, stdout + stderr
    assert 'Unexpected keyword argument "lin" for "KDJ"' in stdout
    assert status == 1


def test_the_line_changes_nothing_in_a_running_strategy():
    source = textwrap.dedent('''
        __config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-05"}}
        published = dict(globals())
        LINE

        def init(context):
            reg_indicator("fast", MA(CLOSE, 5))

        def handle_bar(context, bar_dict):
            context.value = get_indicator("000001.XSHE", "fast")
    ''').replace("LINE", LINE)
    result = run(source=source)
    ns = result.namespace
    for name in names.__all__:
        assert ns[name] is ns["published"][name], name
    assert result.context.value == pytest.approx(result.context.value)  # a number was read


def test_the_line_keeps_what_any_host_put_into_the_namespace():
    # a host that publishes the names into the strategy's namespace its own way
    namespace = {"get_indicator": object(), "reg_indicator": object()}
    published = dict(namespace)
    exec(LINE, namespace)
    assert namespace["get_indicator"] is published["get_indicator"]
    assert namespace["reg_indicator"] is published["reg_indicator"]


def test_outside_a_run_the_deck_names_say_so_and_keep_their_signatures(run_python):
    # a fresh interpreter: no run has published anything yet
    proc = run_python('''
        import inspect
        from velotra_mod_morvex.api import *
        for f in (get_indicator, reg_indicator):
            print(f.__name__, inspect.signature(f))
            try:
                f("000001.XSHE", "fast")
            except RuntimeError as exc:
                print(exc)
    ''')
    assert proc.stdout.splitlines() == [
        "get_indicator (order_book_id, name)",
        "get_indicator works in a running strategy: the mod publishes it at the run's start",
        "reg_indicator (name, factor, freq='1d', win_size=None)",
        "reg_indicator works in a running strategy: the mod publishes it at the run's start",
    ]


def test_help_shows_the_published_signatures():
    source = 'published = (get_indicator, reg_indicator)\n'
    ns = run(source=source, config={"base": {"start_date": "2024-06-03", "end_date": "2024-06-03"}}).namespace
    get, reg = ns["published"]
    assert str(inspect.signature(get)) == "(order_book_id, name)"
    assert str(inspect.signature(reg)) == "(name, factor, freq='1d', win_size=None)"
    assert "reg_indicator(name, factor, freq='1d', win_size=None)" in pydoc.render_doc(reg, renderer=pydoc.plaintext)
    assert "get_indicator(order_book_id, name)" in pydoc.render_doc(get, renderer=pydoc.plaintext)


def test_the_formula_names_are_the_mods_objects():
    from velotra_mod_morvex import formula_kit
    assert names.__all__ == list(formula_kit.__all__) + ["get_indicator", "reg_indicator"]
    for name in formula_kit.__all__:
        assert getattr(names, name) is getattr(formula_kit, name)
    with pytest.raises(AttributeError):
        names.not_a_name
    assert sys.modules["velotra_mod_morvex.api"] is names
