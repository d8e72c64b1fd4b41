"""`from <module> import <name>` when the module lacks the name and its
__name__ is not a str: ImportError, as for the statement (and no crash)."""
import pytest

# Each case doctors a module in a fresh interpreter, then triggers the import.
CASES = [
    ("library module at import", """
        import velotra.environment as source
        del source.Environment
        source.__name__ = 2 ** 40 + 5
    """, "import velotra_mod_morvex.signal_deck"),
    ("package at start-up", """
        import velotra_mod_morvex, velotra_mod_morvex.formula_kit
        from velotra_mod_morvex.mod import MorvexMod

        class PackageName(object):
            # formats as the package's name, so the import system still finds
            # the submodule in sys.modules
            def __format__(self, spec):
                return "velotra_mod_morvex"

        class NS(object):
            pass
        env = NS(); env.config = NS(); env.config.base = NS(); env.config.base.run_type = "p"
        del velotra_mod_morvex.formula_kit
        velotra_mod_morvex.__name__ = PackageName()
    """, "MorvexMod().start_up(env, None)"),
]


@pytest.mark.parametrize("doctor, trigger", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_unknown_module_name_gives_import_error(run_python, doctor, trigger):
    proc = run_python("""
        {}
        try:
            {}
        except ImportError as error:
            print(type(error).__name__, str(error).startswith("cannot import name"))
    """.format(doctor, trigger), check=False)
    assert (proc.returncode, proc.stdout.split()) == (0, ["ImportError", "True"]), proc.stderr
