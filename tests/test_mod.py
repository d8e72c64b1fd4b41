"""The mod object: class shape, start-up, publication and tear-down."""
import functools
import gc
import inspect
import sys
import types
import weakref

import pytest
from conftest import Recorder
from fake_host import BarsProxy, FakeHost, Namespace, Watched
from velotra.const import RUN_TYPE
from velotra.interface import AbstractMod

import velotra_mod_morvex
from velotra_mod_morvex import formula_kit, load_mod
from velotra_mod_morvex import mod as mod_module
from velotra_mod_morvex.mod import MorvexMod
from velotra_mod_morvex.signal_deck import BTSignalDeck, PTSignalDeck

PUBLISHED = list(formula_kit.__all__) + ["get_indicator", "reg_indicator"]


def make_env(run_type):
    return FakeHost(plain=True, run_type=run_type).env


@pytest.fixture
def exports(monkeypatch):
    """The mod's export_as_api replaced by a recorder (the module's attribute
    is read at each use)."""
    recorder = Recorder()
    monkeypatch.setattr(mod_module, "export_as_api", recorder)
    return recorder


def published_names(recorder):
    return [kwargs["name"] for _, kwargs in recorder.calls]


def check_publications(recorder, deck):
    """Every call: one positional object and name= as keyword, in order; the
    objects are formula_kit's attributes and the deck's bound methods."""
    assert published_names(recorder) == PUBLISHED
    for (args, kwargs), name in zip(recorder.calls, PUBLISHED):
        assert len(args) == 1 and list(kwargs) == ["name"] and type(kwargs["name"]) is str
    objects = [args[0] for args, _ in recorder.calls]
    for obj, name in zip(objects, formula_kit.__all__):
        assert obj is getattr(formula_kit, name), name
    get, reg = objects[-2:]
    for bound, name in ((get, "get_indicator"), (reg, "reg_indicator")):
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is deck
        assert bound.__func__ is getattr(type(deck), name)


# --- module and class shape ---------------------------------------------------------

def test_module_namespace_and_lazy_formula_kit(run_python):
    out = run_python("""
        import sys
        import velotra_mod_morvex
        print("velotra_mod_morvex.mod" in sys.modules)
        from velotra_mod_morvex import mod
        print([n for n in vars(mod) if not n.startswith("__")])
        print(mod.__doc__)
        print("velotra_mod_morvex.signal_deck" in sys.modules, "velotra_mod_morvex.intraday" in sys.modules)
        print("velotra_mod_morvex.formula_kit" in sys.modules)
        m = velotra_mod_morvex.load_mod()
        print("velotra_mod_morvex.formula_kit" in sys.modules)

        class NS(object):
            pass
        env = NS(); env.config = NS(); env.config.base = NS(); env.config.base.run_type = "p"
        m.start_up(env, None)
        print("velotra_mod_morvex.formula_kit" in sys.modules)
    """).stdout.splitlines()
    assert out == [
        "False",
        str(["export_as_api", "RUN_TYPE", "AbstractMod", "BTSignalDeck", "PTSignalDeck", "MorvexMod"]),
        "None",
        "True True",
        "False",
        "False",
        "True",
    ]


def test_module_imports_the_host_names_and_decks():
    import velotra.api
    import velotra.const
    import velotra.interface
    from velotra_mod_morvex import signal_deck
    assert mod_module.RUN_TYPE is velotra.const.RUN_TYPE
    assert mod_module.AbstractMod is velotra.interface.AbstractMod
    assert mod_module.BTSignalDeck is signal_deck.BTSignalDeck
    assert mod_module.PTSignalDeck is signal_deck.PTSignalDeck
    assert mod_module.__dict__["export_as_api"] is velotra.api.export_as_api


# Each case blocks one import in a fresh interpreter: importing mod fails with
# that error, and the imports after it have not happened.
IMPORT_FAILURES = [
    ("velotra.api", "sys.modules['velotra.api'] = None", "ModuleNotFoundError", "velotra.const"),
    ("velotra.const", "import velotra.api; sys.modules['velotra.const'] = None", "ModuleNotFoundError",
     "velotra.interface"),
    ("velotra.interface", "sys.modules['velotra.interface'] = None", "ModuleNotFoundError",
     "velotra_mod_morvex.signal_deck"),
    ("signal_deck", "sys.modules['velotra_mod_morvex.signal_deck'] = None", "ModuleNotFoundError", None),
    ("PTSignalDeck", "import velotra_mod_morvex.signal_deck as sd; del sd.PTSignalDeck", "ImportError", None),
]


@pytest.mark.parametrize("block, error, not_yet", [c[1:] for c in IMPORT_FAILURES],
                         ids=[c[0] for c in IMPORT_FAILURES])
def test_import_failures_propagate_in_order(run_python, block, error, not_yet):
    out = run_python("""
        import sys
        {}
        try:
            import velotra_mod_morvex.mod
        except Exception as e:
            print(type(e).__name__)
        print("velotra_mod_morvex.mod" in sys.modules, {!r} in sys.modules)
    """.format(block, not_yet)).stdout.splitlines()
    assert out == [error, "False False"]


def test_class_is_made_by_the_base_metaclass_and_is_concrete():
    assert type(MorvexMod) is type(AbstractMod)
    assert MorvexMod.__bases__ == (AbstractMod,)
    assert MorvexMod.__abstractmethods__ == frozenset()
    mod = MorvexMod()
    assert isinstance(mod, AbstractMod) and issubclass(MorvexMod, AbstractMod)
    assert MorvexMod.__module__ == "velotra_mod_morvex.mod"
    assert MorvexMod.__qualname__ == MorvexMod.__name__ == "MorvexMod"
    assert MorvexMod.__doc__ is None


def test_host_metaclass_prepares_the_namespace_filled_in_body_order(run_python):
    out = run_python("""
        import velotra.interface

        made = []
        SOURCE_ONLY = {"__firstlineno__", "__static_attributes__"}  # 3.13: what a class statement's source adds

        class Recording(dict):
            def __init__(self):
                self.order = []

            def __setitem__(self, key, value):
                self.order.append(key)
                dict.__setitem__(self, key, value)

        class HostMeta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Recording()

            def __new__(mcls, name, bases, ns):
                order = [k for k in ns.order if k not in SOURCE_ONLY] if isinstance(ns, Recording) else None
                made.append((type(ns).__name__, order))
                return type.__new__(mcls, name, bases, dict(ns))

        class AbstractMod(metaclass=HostMeta):
            def start_up(self, env, mod_config):
                pass

            def tear_down(self, code, exception=None):
                pass

        velotra.interface.AbstractMod = AbstractMod

        class Twin(AbstractMod):
            def __init__(self):
                self._signal_deck = None

            def start_up(self, env, mod_config):
                pass

            def tear_down(self, code, exception=None):
                pass

        from velotra_mod_morvex.mod import MorvexMod
        print(type(MorvexMod).__name__)
        print(made[-2])
        print(made[-1])
    """).stdout.splitlines()
    assert out[0] == "HostMeta"
    assert out[2] == out[1] == str(("Recording", ["__module__", "__qualname__", "__init__", "start_up", "tear_down"]))


def test_class_body_matches_the_same_class_written_in_python():
    class MorvexModTwin(AbstractMod):
        def __init__(self):
            self._signal_deck = None

        def start_up(self, env, mod_config):
            pass

        def tear_down(self, code, exception=None):
            pass

    # 3.13's class statements add what only their source can say: a class made in C has no source
    source_only = {"__firstlineno__", "__static_attributes__"}
    assert list(vars(MorvexMod)) == [n for n in vars(MorvexModTwin) if n not in source_only]
    assert [n for n in vars(MorvexMod) if not n.startswith("_")] == ["start_up", "tear_down"]


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self)"),
    ("start_up", "(self, env, mod_config)"),
    ("tear_down", "(self, code, exception=None)"),
])
def test_methods_are_named_like_python_functions(name, signature):
    function = vars(MorvexMod)[name]
    assert getattr(MorvexMod, name) is function  # read from the class: the function itself
    assert function.__name__ == name
    assert function.__qualname__ == "MorvexMod." + name
    assert function.__module__ == "velotra_mod_morvex.mod"
    assert function.__doc__ is None
    assert str(inspect.signature(function)) == signature
    assert "MorvexMod." + name in repr(function)


def test_methods_bind_to_instances():
    mod = MorvexMod()
    for name in ("start_up", "tear_down"):
        bound = getattr(mod, name)
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is mod and bound.__func__ is vars(MorvexMod)[name]
    assert str(inspect.signature(mod.tear_down)) == "(code, exception=None)"
    assert str(inspect.signature(MorvexMod)) == "()"


def test_functools_wraps_over_the_methods(exports):
    calls = []

    def logged(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            calls.append(function.__name__)
            return function(*args, **kwargs)
        return wrapper

    wrapped = logged(MorvexMod.start_up)
    assert wrapped.__qualname__ == "MorvexMod.start_up" and wrapped.__doc__ is None
    assert wrapped.__module__ == "velotra_mod_morvex.mod" and wrapped.__wrapped__ is MorvexMod.start_up
    assert str(inspect.signature(wrapped)) == "(self, env, mod_config)"

    class Logged(MorvexMod):
        start_up = wrapped

    mod = Logged()
    assert mod.start_up(make_env(RUN_TYPE.BACKTEST), None) is None
    assert calls == ["start_up"] and type(mod._signal_deck) is BTSignalDeck


def test_python_subclass_extends_through_super(exports):
    class Sub(MorvexMod):
        def __init__(self):
            super(Sub, self).__init__()
            self.extra = 1

        def start_up(self, env, mod_config):
            self.before = self._signal_deck
            return super(Sub, self).start_up(env, mod_config)

    sub = Sub()
    assert vars(sub) == {"_signal_deck": None, "extra": 1}
    assert sub.start_up(make_env(RUN_TYPE.BACKTEST), None) is None
    assert sub.before is None and type(sub._signal_deck) is BTSignalDeck
    check_publications(exports, sub._signal_deck)


# --- construction ---------------------------------------------------------------------

def test_init_sets_only_the_deck_to_none_without_the_base_initialiser(monkeypatch):
    called = []
    monkeypatch.setattr(AbstractMod, "__init__", lambda self: called.append(self), raising=False)
    mod = MorvexMod()
    assert vars(mod) == {"_signal_deck": None}
    assert called == []


@pytest.mark.parametrize("call", [
    lambda: MorvexMod(1),
    lambda: MorvexMod(None),
    lambda: MorvexMod(env=1),
    lambda: MorvexMod.__init__(),
], ids=["positional", "none", "keyword", "no self"])
def test_constructor_takes_no_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_load_mod_returns_a_new_unstarted_mod_each_call():
    first, second = load_mod(), load_mod()
    assert type(first) is MorvexMod and type(second) is MorvexMod
    assert first is not second
    assert first._signal_deck is None and second._signal_deck is None
    assert velotra_mod_morvex.load_mod.__module__ == "velotra_mod_morvex"


# --- start_up -------------------------------------------------------------------------

class Unequal(object):
    """Unequal to everything, itself included."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class EqualToAll(object):
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


UNEQUAL = Unequal()

RUN_TYPES = [
    ("backtest", RUN_TYPE.BACKTEST, None, BTSignalDeck),
    ("paper", RUN_TYPE.PAPER_TRADING, None, PTSignalDeck),
    ("live", RUN_TYPE.LIVE_TRADING, None, PTSignalDeck),
    ("backtest value string", "b", None, PTSignalDeck),
    ("none", None, None, PTSignalDeck),
    ("equal to all", EqualToAll(), None, BTSignalDeck),
    # the comparison decides, not identity: BACKTEST itself, unequal to itself
    ("same object but unequal", UNEQUAL, Namespace(BACKTEST=UNEQUAL), PTSignalDeck),
    ("rebound RUN_TYPE", "mine", Namespace(BACKTEST="mine"), BTSignalDeck),
    ("comparison result truthy", 1, Namespace(BACKTEST=1.0), BTSignalDeck),
]


@pytest.mark.parametrize("run_type, run_types, deck_class", [c[1:] for c in RUN_TYPES],
                         ids=[c[0] for c in RUN_TYPES])
def test_start_up_picks_the_deck_and_publishes_in_order(monkeypatch, exports, run_type, run_types, deck_class):
    if run_types is not None:
        monkeypatch.setattr(mod_module, "RUN_TYPE", run_types)
    mod = MorvexMod()
    assert mod.start_up(make_env(run_type), None) is None
    deck = mod._signal_deck
    assert type(deck) is deck_class
    assert len(exports.calls) == len(formula_kit.__all__) + 2 == 46
    check_publications(exports, deck)


def test_start_up_reads_only_the_run_type_and_never_mod_config(exports):
    log = []
    env = FakeHost(watch=log.append, run_type=RUN_TYPE.BACKTEST).env
    mod_config = Watched(log.append, "mod_config", {})  # every read shows in the log (and raises)
    MorvexMod().start_up(env, mod_config)
    assert log == ["env.config", "config.base", "base.run_type"]
    assert published_names(exports) == PUBLISHED


@pytest.mark.parametrize("call", [
    lambda m, env: m.start_up(env, None),
    lambda m, env: m.start_up(env, mod_config={"any": "thing"}),
    lambda m, env: m.start_up(env=env, mod_config=object()),
    lambda m, env: m.start_up(mod_config=None, env=env),
    lambda m, env: MorvexMod.start_up(m, env, None),
    lambda m, env: MorvexMod.start_up(self=m, env=env, mod_config=None),
], ids=["positional", "config keyword", "all keywords", "keywords reversed", "unbound", "self keyword"])
def test_start_up_arguments_by_position_or_keyword(exports, call):
    mod = MorvexMod()
    assert call(mod, make_env(RUN_TYPE.PAPER_TRADING)) is None
    assert type(mod._signal_deck) is PTSignalDeck
    assert published_names(exports) == PUBLISHED


@pytest.mark.parametrize("call", [
    lambda m, env: m.start_up(env),
    lambda m, env: m.start_up(),
    lambda m, env: m.start_up(env, None, None),
    lambda m, env: m.start_up(env, None, extra=1),
    lambda m, env: m.start_up(env, None, env=env),
    lambda m, env: m.start_up(env, config=None),
    lambda m, env: MorvexMod.start_up(env, None),
], ids=["missing config", "nothing", "too many", "unknown keyword", "twice", "wrong keyword", "no self"])
def test_start_up_argument_errors_do_nothing(exports, call):
    mod = MorvexMod()
    with pytest.raises(TypeError):
        call(mod, make_env(RUN_TYPE.BACKTEST))
    assert mod._signal_deck is None and exports.calls == []


def test_second_start_up_replaces_the_deck_and_publishes_again(exports):
    mod = MorvexMod()
    mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    first = mod._signal_deck
    first_calls = list(exports.calls)
    del exports.calls[:]
    mod.start_up(make_env(RUN_TYPE.PAPER_TRADING), None)
    second = mod._signal_deck
    assert type(first) is BTSignalDeck and type(second) is PTSignalDeck and second is not first
    check_publications(exports, second)
    assert first_calls[-1][0][0].__self__ is first


def test_published_methods_share_the_one_deck(exports):
    from velotra.const import EXECUTION_PHASE
    from velotra.execution_context import ExecutionContext
    mod = MorvexMod()
    mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    reg, get = exports.calls[-1][0][0], exports.calls[-2][0][0]
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        reg("close", formula_kit.CLOSE)
    assert mod._signal_deck._factors == {"close": (formula_kit.CLOSE, "1d")}
    assert get.__self__ is reg.__self__ is mod._signal_deck


# --- what failures leave behind ----------------------------------------------------------

class Boom(Exception):
    pass


def failing(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def test_failing_deck_constructor_changes_nothing(monkeypatch, exports):
    error = Boom("deck")
    monkeypatch.setattr(mod_module, "BTSignalDeck", failing(error))
    mod = MorvexMod()
    with pytest.raises(Boom) as info:
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert info.value is error
    assert mod._signal_deck is None and exports.calls == []

    mod.start_up(make_env(RUN_TYPE.PAPER_TRADING), None)  # the other deck is fine
    deck = mod._signal_deck
    del exports.calls[:]
    with pytest.raises(Boom):
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert mod._signal_deck is deck and exports.calls == []


def test_failing_env_read_changes_nothing(exports):
    mod = MorvexMod()
    with pytest.raises(AttributeError):
        mod.start_up(Namespace(config=Namespace()), None)
    assert mod._signal_deck is None and exports.calls == []


def test_failing_comparison_propagates(monkeypatch, exports):
    error = Boom("eq")

    class BadEq(object):
        def __eq__(self, other):
            raise error

    class BadTruth(object):
        def __eq__(self, other):
            return self

        def __bool__(self):
            raise error

    for run_type in (BadEq(), BadTruth()):
        mod = MorvexMod()
        with pytest.raises(Boom) as info:
            mod.start_up(make_env(run_type), None)
        assert info.value is error and mod._signal_deck is None and exports.calls == []


def test_failing_formula_kit_import_keeps_the_new_deck(monkeypatch, exports):
    monkeypatch.delattr(velotra_mod_morvex, "formula_kit")
    monkeypatch.setitem(sys.modules, "velotra_mod_morvex.formula_kit", None)
    mod = MorvexMod()
    with pytest.raises(ImportError):
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert type(mod._signal_deck) is BTSignalDeck and exports.calls == []


def test_failing_formula_kit_import_from_the_library(run_python):
    # a library without one indicator: mod imports (it does not need it), the
    # mod starts its deck, then the import of formula_kit fails
    out = run_python("""
        import morvex.indicators
        del morvex.indicators.TRIX
        from velotra.api import exported
        from velotra_mod_morvex import load_mod

        class NS(object):
            pass
        env = NS(); env.config = NS(); env.config.base = NS(); env.config.base.run_type = "p"
        m = load_mod()
        try:
            m.start_up(env, None)
        except ImportError as e:
            print("ImportError", "TRIX" in str(e))
        print(type(m._signal_deck).__name__, len(exported()))
    """).stdout.splitlines()
    assert out == ["ImportError True", "PTSignalDeck 0"]


def test_formula_kit_found_in_sys_modules_when_the_package_lacks_it(monkeypatch, exports):
    monkeypatch.delattr(velotra_mod_morvex, "formula_kit")
    MorvexMod().start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert published_names(exports) == PUBLISHED


ALL_CASES = [
    ("missing name", ["OPEN", "NOPE", "CLOSE"], AttributeError, ["OPEN"]),
    ("name not a str", ["OPEN", "HIGH", 3, "CLOSE"], TypeError, ["OPEN", "HIGH"]),
    ("not iterable", 42, TypeError, []),
]


@pytest.mark.parametrize("names, error, done", [c[1:] for c in ALL_CASES], ids=[c[0] for c in ALL_CASES])
def test_bad_all_stops_publication_where_it_fails(monkeypatch, exports, names, error, done):
    monkeypatch.setattr(formula_kit, "__all__", names)
    mod = MorvexMod()
    with pytest.raises(error):
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert published_names(exports) == done
    assert type(mod._signal_deck) is BTSignalDeck


@pytest.mark.parametrize("make_names, expected", [  # made per run: an iterator serves once
    (list, []), (tuple, []), (lambda: iter(()), []), (lambda: ["SQRT", "IIF"], ["SQRT", "IIF"]),
    (lambda: ("C", "C"), ["C", "C"]), (lambda: (n for n in ["V", "O"]), ["V", "O"]),
], ids=["empty list", "empty tuple", "empty iterator", "list", "tuple with repeat", "generator"])
def test_all_is_iterated_in_its_own_order(monkeypatch, exports, make_names, expected):
    monkeypatch.setattr(formula_kit, "__all__", make_names())
    MorvexMod().start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert published_names(exports) == expected + ["get_indicator", "reg_indicator"]


def test_missing_all_raises_attribute_error(monkeypatch, exports):
    monkeypatch.delattr(formula_kit, "__all__")
    with pytest.raises(AttributeError):
        MorvexMod().start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert exports.calls == []


@pytest.mark.parametrize("fail_at", [0, 4, 43, 44, 45], ids=["first", "fifth", "last name", "get", "reg"])
def test_failing_export_stops_publication(monkeypatch, fail_at):
    error = Boom("export")

    def answer(*args, **kwargs):
        if len(recorder.calls) > fail_at:
            raise error
        return "ignored"

    recorder = Recorder(answer)
    monkeypatch.setattr(mod_module, "export_as_api", recorder)
    mod = MorvexMod()
    with pytest.raises(Boom) as info:
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert info.value is error
    assert published_names(recorder) == PUBLISHED[:fail_at + 1]  # the failing call is the last one
    assert type(mod._signal_deck) is BTSignalDeck


def test_export_as_api_is_read_at_each_use(monkeypatch):
    first, second = Recorder(), Recorder()

    def switching(obj, name):
        first(obj, name=name)
        if len(first.calls) == 3:
            mod_module.export_as_api = second

    monkeypatch.setattr(mod_module, "export_as_api", switching)
    MorvexMod().start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert published_names(first) == PUBLISHED[:3]
    assert published_names(second) == PUBLISHED[3:]


def test_deleted_module_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(mod_module, "export_as_api")
    mod = MorvexMod()
    with pytest.raises(NameError) as info:
        mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    assert "export_as_api" in str(info.value)
    assert type(mod._signal_deck) is BTSignalDeck


# --- tear_down ----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda m, e: m.tear_down(0),
    lambda m, e: m.tear_down(1, None),
    lambda m, e: m.tear_down(1, e),
    lambda m, e: m.tear_down(code=1),
    lambda m, e: m.tear_down(code=1, exception=e),
    lambda m, e: m.tear_down(exception=e, code=None),
    lambda m, e: m.tear_down(1, exception=e),
    lambda m, e: MorvexMod.tear_down(m, 1),
], ids=["code", "code none", "code exc", "code kw", "both kw", "reversed kw", "mixed", "unbound"])
def test_tear_down_accepts_its_arguments_and_changes_nothing(exports, call):
    mod = MorvexMod()
    mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    deck = mod._signal_deck
    del exports.calls[:]
    assert call(mod, ValueError("stop")) is None
    assert mod._signal_deck is deck and vars(mod) == {"_signal_deck": deck}
    assert exports.calls == []


@pytest.mark.parametrize("call", [
    lambda m: m.tear_down(),
    lambda m: m.tear_down(1, 2, 3),
    lambda m: m.tear_down(exception=None),
    lambda m: m.tear_down(1, code=1),
    lambda m: m.tear_down(1, reason=2),
], ids=["no code", "too many", "no code kw", "twice", "unknown"])
def test_tear_down_argument_errors(call):
    with pytest.raises(TypeError):
        call(MorvexMod())


def test_tear_down_before_start_up_leaves_none():
    mod = MorvexMod()
    assert mod.tear_down(0) is None and mod._signal_deck is None


# --- lifetime ----------------------------------------------------------------------------

def test_mod_and_deck_are_collected(exports):
    mod = MorvexMod()
    mod.start_up(make_env(RUN_TYPE.BACKTEST), None)
    mod.cycle = mod  # a reference cycle through the instance
    mod_ref, deck_ref = weakref.ref(mod), weakref.ref(mod._signal_deck)
    del mod
    del exports.calls[:]  # the host's references to the bound methods
    gc.collect()
    assert mod_ref() is None and deck_ref() is None


def test_published_methods_keep_the_deck_alive(exports):
    mod = MorvexMod()
    mod.start_up(make_env(RUN_TYPE.PAPER_TRADING), None)
    deck_ref = weakref.ref(mod._signal_deck)
    mod.start_up(make_env(RUN_TYPE.PAPER_TRADING), None)  # replaced, but still published
    gc.collect()
    assert deck_ref() is not None
    del exports.calls[:]
    gc.collect()
    assert deck_ref() is None


def test_bound_methods_and_wrappers_are_collected():
    mod = MorvexMod()
    bound = mod.tear_down
    wrapper = functools.wraps(MorvexMod.tear_down)(lambda *a: None)
    refs = [weakref.ref(mod), weakref.ref(wrapper)]
    del mod, bound, wrapper
    gc.collect()
    assert [r() for r in refs] == [None, None]


# --- a strategy through the stand-in host ---------------------------------------------------

STRATEGY = """
def init(context):
    reg_indicator("fast", lambda: MA(C, 5))
    reg_indicator(name="root", factor=SQRT(CLOSE), freq="1m")
    reg_indicator("range", MA(H - L, 2), "5m")


def handle_bar(context, bar_dict):
    return [get_indicator("AAA.XSHE", name) for name in ("fast", "root", "range")]
"""

FIELDS = ("open", "high", "low", "close", "volume", "total_turnover")


def instrument_data():
    """Trading dates, daily bars for the engine and a proxy of minute bars, for one instrument."""
    import numpy as np
    import pandas as pd
    dates = pd.bdate_range("2024-01-01", periods=30)
    closes = np.arange(1.0, 31.0)
    columns = dict((f, closes) for f in FIELDS)
    columns.update((f + "_unadjusted", closes) for f in FIELDS)
    minute = {"close": np.array([4.0, 16.0, 9.0]), "high": np.array([5.0, 17.0, 10.0]),
              "low": np.array([3.0, 15.0, 7.5])}
    return dates, pd.DataFrame(columns, index=dates), BarsProxy(minute, dates)


@pytest.mark.parametrize("run_type, deck_class", [(RUN_TYPE.BACKTEST, BTSignalDeck),
                                                   (RUN_TYPE.PAPER_TRADING, PTSignalDeck)],
                         ids=["backtest", "paper"])
def test_strategy_registers_in_init_and_reads_in_handle_bar(run_type, deck_class):
    from morvex.engine_v2 import set_daily_bars_source
    from velotra import api
    from velotra.const import EXECUTION_PHASE
    from velotra.environment import Environment
    from velotra.execution_context import ExecutionContext
    from velotra.utils.exception import VTPhaseError

    dates, daily, proxy = instrument_data()
    env = Environment(Namespace(base=Namespace(run_type=run_type, end_date=dates[-1])), proxy)
    env.trading_dt = env.calendar_dt = dates[20].to_pydatetime().replace(hour=10, minute=31)
    previous_source = set_daily_bars_source({"AAA.XSHE": daily}.__getitem__)
    api.clear_exported()
    try:
        mod = load_mod()
        mod.start_up(env, {})
        published = api.exported()
        assert list(published) == PUBLISHED
        strategy = dict(published)
        exec(STRATEGY, strategy)

        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            strategy["init"](None)
            with pytest.raises(VTPhaseError):
                strategy["handle_bar"](None, None)
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            values = strategy["handle_bar"](None, None)
            with pytest.raises(VTPhaseError):
                strategy["init"](None)
        mod.tear_down(0)
    finally:
        set_daily_bars_source(previous_source)
        Environment.clear_instance()
        api.clear_exported()

    assert type(mod._signal_deck) is deck_class
    # daily: MA of the closes 16..20 up to the previous trading day; minute:
    # sqrt of the last close, and the mean of the last two high-low ranges
    assert [float(v) for v in values] == [18.0, 3.0, 2.25]
    assert proxy.requests == [("AAA.XSHE", 1, "1m", ["close"], "post"),
                              ("AAA.XSHE", 2, "5m", ["high", "low"], "post")]
