"""What help(), editors and a failed import tell a strategy's author."""
import ast
import inspect
import os
import pydoc

import pytest

import velotra_mod_morvex
from velotra_mod_morvex import formula_kit
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex.signal_deck import SignalDeck

from fake_host import FakeHost
from velotra.const import RUN_TYPE

PACKAGE = os.path.dirname(os.path.abspath(velotra_mod_morvex.__file__))


def stub_docs(stub):
    """{qualified name: docstring} of the functions of an installed stub."""
    with open(os.path.join(PACKAGE, stub)) as f:
        tree = ast.parse(f.read())
    docs = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef) and ast.get_docstring(node) is not None:
                docs[prefix + node.name] = ast.get_docstring(node)
    visit(tree.body, "")
    return docs


FUNCTIONS = [name for name in formula_kit.__all__ if inspect.isfunction(getattr(formula_kit, name))]


# --- the published methods ---------------------------------------------------------------

@pytest.fixture(params=[RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING], ids=["backtest", "paper"])
def published(monkeypatch, request):
    """What start_up publishes, by name."""
    names = {}
    monkeypatch.setattr(mod_module, "export_as_api", lambda obj, name: names.setdefault(name, obj))
    velotra_mod_morvex.load_mod().start_up(FakeHost(run_type=request.param).env, None)
    return names


@pytest.mark.parametrize("name, phrases", [
    ("reg_indicator", ["allowed only in init", "post-adjusted", "N=0", "VTInvalidArgument"]),
    ("get_indicator", ["previous trading day", "post-adjusted", "the trading day after a day without a bar",
                       "reads NaN", "repeats the last session's", "bar.close and order prices are raw",
                       "its notes name the registered ones and the closest"]),
])
def test_published_methods_explain_themselves_in_help(published, name, phrases):
    shown = pydoc.render_doc(published[name], renderer=pydoc.plaintext)
    words = " ".join(shown.split())
    assert " ".join(inspect.getdoc(getattr(SignalDeck, name)).split()) in words
    for phrase in phrases:
        assert phrase in words, phrase
    signature = {"reg_indicator": "(name, factor, freq='1d', win_size=None)", "get_indicator": "(order_book_id, name)"}
    assert name + signature[name] in shown


@pytest.mark.parametrize("stub, qualname", [
    ("signal_deck.pyi", "SignalDeck.reg_indicator"),
    ("signal_deck.pyi", "SignalDeck.get_indicator"),
    ("api.pyi", "reg_indicator"),
    ("api.pyi", "get_indicator"),
])
def test_stubs_carry_the_methods_docs(stub, qualname):
    assert stub_docs(stub)[qualname] == inspect.getdoc(getattr(SignalDeck, qualname.split(".")[-1]))


# --- the formula names -------------------------------------------------------------------

def test_every_formula_function_is_documented_and_its_stub_says_the_same():
    stubs = stub_docs("formula_kit.pyi")
    assert set(FUNCTIONS) == set(formula_kit.__all__) - {"OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME",
                                                         "V", "VOL", "AMOUNT", "SQRT"}
    for name in FUNCTIONS + ["SQRT"]:
        documented = "IF" if name == "IIF" else name  # the same object, one stub
        assert stubs[documented] == inspect.getdoc(getattr(formula_kit, name)), name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_formula_docs_keep_the_librarys_formula_first(name):
    doc = getattr(formula_kit, name).__doc__
    first, rest = doc.split("\n", 1)
    assert first.startswith(("IF" if name == "IIF" else name) + "(") and "):" in first  # the library's line
    assert "\nWarm-up: " in rest
    assert "post-adjusted" in rest and "bar.close and order prices are raw" in rest
    assert doc.count("Warm-up: ") == 1  # added once, IIF being IF


def test_help_on_a_formula_name_shows_its_parameters_and_warm_up():
    shown = " ".join(pydoc.render_doc(formula_kit.MA, renderer=pydoc.plaintext).split())
    for phrase in ["MA(X, N): simple moving average", "N: bars in the window", "NaN for the first N-1 bars",
                   "post-adjusted"]:
        assert phrase in shown


def test_docs_are_added_once_per_object(run_python):
    out = run_python("""
        import sys
        from velotra_mod_morvex import formula_kit
        before = {n: getattr(formula_kit, n).__doc__ for n in formula_kit.__all__}
        del sys.modules["velotra_mod_morvex.formula_kit"]
        import importlib
        again = importlib.import_module("velotra_mod_morvex.formula_kit")
        print(again is not formula_kit, all(getattr(again, n).__doc__ == d for n, d in before.items()))
    """).stdout.split()
    assert out == ["True", "True"]


def test_library_objects_without_a_doc_or_a_writable_one(run_python):
    out = run_python("""
        import morvex

        def MA(X, N):
            pass

        morvex.MA = MA      # no docstring: ours alone
        morvex.ABS = abs    # a built-in function's __doc__ cannot be written: it keeps its own
        doc_of_abs = abs.__doc__
        from velotra_mod_morvex import formula_kit
        print(formula_kit.MA.__doc__.split("\\n")[0])
        print(formula_kit.ABS is abs and abs.__doc__ == doc_of_abs)
    """).stdout.splitlines()
    assert out == ["X: the factor averaged. N: bars in the window, N >= 1.", "True"]


# --- the api module without the host or the library ----------------------------------------

HIDE = """
    import sys

    class Hide(object):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == {!r}:
                raise ModuleNotFoundError("No module named {{!r}}".format(name), name=name)

    sys.meta_path.insert(0, Hide())
    import velotra_mod_morvex.api
"""


@pytest.mark.parametrize("hidden, said", [
    ("velotra", "needs the host 'velotra', which does not import here (No module named 'velotra')"),
    ("morvex", "needs the factor library 'morvex', which does not import here (No module named 'morvex')"),
    ("numpy", "needs the factor library 'morvex', which does not import here (No module named 'numpy')"),
])
def test_api_without_the_host_or_the_library_says_what_is_missing(run_python, hidden, said):
    proc = run_python(HIDE.format(hidden), check=False, fresh=True)  # numpy not imported yet
    assert proc.returncode == 1
    last = proc.stderr.splitlines()[-1]
    assert last.startswith("ImportError: velotra_mod_morvex.api " + said)
    assert last.endswith("python -m pip install ./standins")
    assert "During handling" not in proc.stderr and "ModuleNotFoundError" not in proc.stderr


def test_api_names_outside_a_run_carry_the_docs(run_python):
    out = run_python("""
        from velotra_mod_morvex.api import get_indicator, reg_indicator
        from velotra_mod_morvex.signal_deck import SignalDeck
        print(get_indicator.__doc__ == SignalDeck.get_indicator.__doc__,
              reg_indicator.__doc__ == SignalDeck.reg_indicator.__doc__)
    """).stdout.split()
    assert out == ["True", "True"]


# --- the wheel's index page -----------------------------------------------------------------

def test_the_wheels_long_description_is_the_user_readme():
    try:
        from importlib import metadata
    except ImportError:  # 3.7
        import importlib_metadata as metadata
    described = metadata.distribution("velotra_mod_morvex").metadata
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "README.md")) as f:
        readme = f.read()
    assert described["Description-Content-Type"] == "text/markdown"
    assert described.get_payload().strip() == readme.strip()
    assert len(readme.splitlines()) < 200  # read in five minutes; the host and the internals have their own
    for document in ("docs/host.md", "docs/architecture.md"):
        assert "(" + document + ")" in readme
    assert os.path.isfile(os.path.join(root, "docs", "architecture.md"))
