"""The strategy-facing factor names."""
import morvex
import morvex.indicators
import pytest
from morvex.interface import AbstractFactor

from velotra_mod_morvex import formula_kit

ALL = ["OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME", "V", "VOL",
       "SMA", "MA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
       "EVERY", "COUNT", "HHV", "LLV", "IF", "IIF", "AVEDEV", "AMOUNT", "SQRT", "DMA",
       "KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX"]

OPERATORS = ["MA", "SMA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN", "EVERY",
             "COUNT", "HHV", "LLV", "IF", "AVEDEV", "DMA"]
INDICATORS = ["KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX"]
PRICING = [("open", ["O", "OPEN"]), ("high", ["H", "HIGH"]), ("low", ["L", "LOW"]),
           ("close", ["C", "CLOSE"]), ("volume", ["V", "VOL", "VOLUME"]), ("total_turnover", ["AMOUNT"])]

# The module's own names, in the order its body binds them.
NAMESPACE = (["Pricing"] + OPERATORS[:16] + ["AVEDEV", "DMA"] + INDICATORS
             + ["O", "OPEN", "H", "HIGH", "L", "LOW", "C", "CLOSE", "V", "VOL", "VOLUME", "AMOUNT",
                "IIF", "SQRT", "__all__"])


def test_all_lists_the_44_names_in_order():
    assert type(formula_kit.__all__) is list
    assert formula_kit.__all__ == ALL
    assert len(ALL) == 44 and len(set(ALL)) == 44
    assert "Pricing" not in formula_kit.__all__
    assert all(type(name) is str for name in formula_kit.__all__)


def test_every_listed_name_is_defined():
    for name in formula_kit.__all__:
        assert getattr(formula_kit, name) is not None, name


def test_library_names_are_re_exported_unchanged():
    assert formula_kit.Pricing is morvex.Pricing
    for name in OPERATORS:
        assert getattr(formula_kit, name) is getattr(morvex, name), name
    for name in INDICATORS:
        assert getattr(formula_kit, name) is getattr(morvex.indicators, name), name
    assert formula_kit.IIF is formula_kit.IF is morvex.IF


@pytest.mark.parametrize("field, names", PRICING, ids=[f for f, _ in PRICING])
def test_pricing_aliases_are_one_object_per_line(field, names):
    leaf = getattr(morvex.Pricing, field)
    for name in names:
        assert getattr(formula_kit, name) is leaf, name


def test_spelled_out_identities():
    fk = formula_kit
    assert fk.O is fk.OPEN
    assert fk.V is fk.VOL is fk.VOLUME
    assert fk.IIF is fk.IF


def test_module_defines_nothing_else_in_order_and_has_no_docstring(run_python):
    # in a fresh interpreter: other tests may rebind attributes of the module
    out = run_python("""
        from velotra_mod_morvex import formula_kit
        print(formula_kit.__doc__)
        print(" ".join(k for k in vars(formula_kit) if not k.startswith("__") or k == "__all__"))
    """).stdout.splitlines()
    assert out == ["None", " ".join(NAMESPACE)]


def test_sqrt_of_numbers():
    assert formula_kit.SQRT(4) == 2.0 and type(formula_kit.SQRT(4)) is float
    assert formula_kit.SQRT(2.25) == 1.5
    assert formula_kit.SQRT(True) == 1.0
    assert formula_kit.SQRT(-4) == pytest.approx(2j)  # Python's own power: complex, not an error


def test_sqrt_of_a_factor_builds_the_power_expression():
    close = formula_kit.CLOSE
    root = formula_kit.SQRT(close)
    assert isinstance(root, AbstractFactor)
    assert root.expr == (close ** 0.5).expr
    func, args = root.expr
    assert args == (close, 0.5) and type(args[1]) is float
    nested = formula_kit.SQRT(formula_kit.MA(close, 5))
    assert nested.expr[1][1] == 0.5


def test_sqrt_uses_the_power_operator_with_no_modulus():
    seen = []

    class Base(object):
        def __pow__(self, exponent, *modulus):
            seen.append((exponent, modulus))
            return "built"

    assert formula_kit.SQRT(Base()) == "built"
    assert seen == [(0.5, ())] and type(seen[0][0]) is float


def test_sqrt_lets_errors_of_the_power_operator_through():
    error = LookupError("from pow")

    class Bad(object):
        def __pow__(self, exponent):
            raise error

    with pytest.raises(LookupError) as info:
        formula_kit.SQRT(Bad())
    assert info.value is error
    with pytest.raises(TypeError):
        formula_kit.SQRT("text")


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(1, 2),
    lambda f: f(factor=4),
    lambda f: f(4, factor=4),
    lambda f: f(4, other=1),
], ids=["none", "two", "keyword", "both", "extra keyword"])
def test_sqrt_takes_exactly_one_positional_argument(call):
    with pytest.raises(TypeError):
        call(formula_kit.SQRT)


def test_sqrt_introspection():
    import inspect
    sqrt = formula_kit.SQRT
    assert sqrt.__name__ == "SQRT"
    assert sqrt.__doc__.startswith("SQRT(factor): square root, factor ** 0.5.\n\n")
    assert sqrt.__module__ == "velotra_mod_morvex.formula_kit"
    params = list(inspect.signature(sqrt).parameters.values())
    assert [(p.name, p.kind) for p in params] == [("factor", inspect.Parameter.POSITIONAL_ONLY)]


# --- import failures -----------------------------------------------------------

# Each case runs in a fresh interpreter with a doctored library module in
# sys.modules; the import of formula_kit must fail with the library's error.
IMPORT_FAILURES = [
    ("operator missing", "del morvex.EVERY", "ImportError", "EVERY"),
    ("second statement", "del morvex.DMA", "ImportError", "DMA"),
    ("indicator missing", "del morvex.indicators.TRIX", "ImportError", "TRIX"),
    ("pricing field missing", "del morvex.Pricing.volume", "AttributeError", "volume"),
    ("pricing turnover missing", "del morvex.Pricing.total_turnover", "AttributeError", "total_turnover"),
]


@pytest.mark.parametrize("doctor, error, detail", [c[1:] for c in IMPORT_FAILURES],
                         ids=[c[0] for c in IMPORT_FAILURES])
def test_import_failure_propagates(run_python, doctor, error, detail):
    out = run_python("""
        import sys
        import morvex, morvex.indicators
        {}
        try:
            from velotra_mod_morvex import formula_kit
        except Exception as e:
            print(type(e).__name__)
            print(e)
        print("velotra_mod_morvex.formula_kit" in sys.modules)
    """.format(doctor)).stdout.splitlines()
    assert out[0] == error
    assert detail in out[1]
    assert out[-1] == "False"


def test_pricing_is_read_by_attribute_access_once_per_line(run_python):
    out = run_python("""
        import morvex

        class CountingPricing(object):
            reads = []

            def __getattribute__(self, name):
                CountingPricing.reads.append(name)
                return object()

        morvex.Pricing = CountingPricing()
        from velotra_mod_morvex import formula_kit as fk
        print(CountingPricing.reads)
        print(fk.O is fk.OPEN, fk.V is fk.VOL is fk.VOLUME, fk.C is fk.O)
    """).stdout.splitlines()
    assert out == ["['open', 'high', 'low', 'close', 'volume', 'total_turnover']", "True True False"]
