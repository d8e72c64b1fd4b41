// velotra_mod_morvex.mod: the plug-in object through which the host runs us.
//
// The module reads like this Python:
//
//     from velotra.api import export_as_api
//     from velotra.const import RUN_TYPE
//     from velotra.interface import AbstractMod
//     from .signal_deck import BTSignalDeck, PTSignalDeck
//
//     class MorvexMod(AbstractMod):
//         def __init__(self):
//             self._signal_deck = None
//
//         def start_up(self, env, mod_config):
//             if env.config.base.run_type == RUN_TYPE.BACKTEST:
//                 self._signal_deck = BTSignalDeck()
//             else:
//                 self._signal_deck = PTSignalDeck()
//             from . import formula_kit
//             for name in formula_kit.__all__:
//                 export_as_api(getattr(formula_kit, name), name=name)
//             export_as_api(self._signal_deck.get_indicator, name="get_indicator")
//             export_as_api(self._signal_deck.reg_indicator, name="reg_indicator")
//
//         def tear_down(self, code, exception=None):
//             pass
//
// Every module-level name is read from the module's dict at each use.
#include "args.hpp"
#include "call.hpp"
#include "imports.hpp"
#include "method.hpp"
#include "module.hpp"
#include "pyref.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace {

using native::Args;
using native::Ref;

#define MOD_STATE(GLOBAL, STRING)              \
  GLOBAL(export_as_api)                        \
  GLOBAL(RUN_TYPE)                             \
  GLOBAL(AbstractMod)                          \
  GLOBAL(BTSignalDeck)                         \
  GLOBAL(PTSignalDeck)                         \
  STRING(str_config, "config")                 \
  STRING(str_base, "base")                     \
  STRING(str_run_type, "run_type")             \
  STRING(str_BACKTEST, "BACKTEST")             \
  STRING(str_signal_deck, "_signal_deck")      \
  STRING(str_get_indicator, "get_indicator")   \
  STRING(str_reg_indicator, "reg_indicator")   \
  STRING(str_all, "__all__")                   \
  STRING(str_formula_kit, "formula_kit")       \
  STRING(str_empty, "")

struct State {
  static constexpr const char* module_name = "velotra_mod_morvex.mod";
  bool ready = false;
  MOD_STATE(NATIVE_GLOBAL_FIELD, NATIVE_STRING_FIELD)
  Ref kwnames_name;  // ("name",): export_as_api's keyword
  native::MethodMaker methods;

  void intern_names() { MOD_STATE(NATIVE_GLOBAL_INIT, NATIVE_STRING_INIT) }

  template <class F>
  void for_each(F f) {
    MOD_STATE(NATIVE_GLOBAL_VISIT, NATIVE_STRING_VISIT)
    for (Ref* r : {&kwnames_name, &methods.object_type}) f(*r);
  }
};

using Module = native::ModuleState<State>;

// ---------------------------------------------------------------------------
// MorvexMod.__init__

Ref mod_init(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", nullptr};
  auto [self] = native::bind_all<1>(args, "O:__init__", keywords);
  native::setattr(self, Module::of(module).str_signal_deck.get(), Py_None);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// MorvexMod.start_up

// `env.config.base.run_type == RUN_TYPE.BACKTEST`, by the comparison's own
// truth value (no identity shortcut: the run type decides what equal means).
bool is_backtest(State& st, PyObject* globals, PyObject* env) {
  Ref config = native::getattr(env, st.str_config.get());
  Ref base = native::getattr(config.get(), st.str_base.get());
  Ref run_type = native::getattr(base.get(), st.str_run_type.get());
  Ref backtest = native::getattr(st.RUN_TYPE.get(globals).get(), st.str_BACKTEST.get());
  return native::compare(run_type.get(), backtest.get(), Py_EQ);
}

// `self._signal_deck = BTSignalDeck()` or `PTSignalDeck()`
void create_deck(State& st, PyObject* globals, PyObject* self, bool backtest) {
  Ref deck_class = (backtest ? st.BTSignalDeck : st.PTSignalDeck).get(globals);
  Ref deck = native::call(deck_class.get());
  native::setattr(self, st.str_signal_deck.get(), deck.get());
}

// `from . import formula_kit`, relative to this module's package. Like the
// statement, falls back to sys.modules when the package lacks the attribute.
Ref import_formula_kit(State& st, PyObject* globals) {
  Ref fromlist = native::tuple_of(st.str_formula_kit);
  Ref package = Ref::steal(PyImport_ImportModuleLevelObject(st.str_empty.get(), globals, nullptr, fromlist.get(), 1));
  return native::import_name(package.get(), st.str_formula_kit.get());
}

// `export_as_api(obj, name=name)` with the function already looked up; the
// result is dropped.
void call_export(const State& st, PyObject* export_as_api, PyObject* obj, PyObject* name) {
  native::call_with_keyword(export_as_api, st.kwnames_name.get(), obj, name);
}

// `for name in formula_kit.__all__: export_as_api(getattr(formula_kit, name), name=name)`
void export_formula_names(State& st, PyObject* globals, PyObject* formula_kit) {
  Ref names = native::getattr(formula_kit, st.str_all.get());
  Ref it = Ref::steal(PyObject_GetIter(names.get()));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref name = Ref::steal(item);
    Ref export_as_api = st.export_as_api.get(globals);
    Ref obj = native::getattr(formula_kit, name.get());
    call_export(st, export_as_api.get(), obj.get(), name.get());
  }
  if (PyErr_Occurred()) native::propagate();
}

// `export_as_api(self._signal_deck.<method>, name="<method>")`
void export_deck_method(State& st, PyObject* globals, PyObject* self, const Ref& method_name) {
  Ref export_as_api = st.export_as_api.get(globals);
  Ref deck = native::getattr(self, st.str_signal_deck.get());
  Ref bound = native::getattr(deck.get(), method_name.get());
  call_export(st, export_as_api.get(), bound.get(), method_name.get());
}

Ref start_up(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", "env", "mod_config", nullptr};
  auto [self, env, mod_config] = native::bind_all<3>(args, "OOO:start_up", keywords);  // mod_config is not read
  State& st = Module::of(module);
  PyObject* globals = native::module_dict(module);

  create_deck(st, globals, self, is_backtest(st, globals, env));
  Ref formula_kit = import_formula_kit(st, globals);
  export_formula_names(st, globals, formula_kit.get());
  export_deck_method(st, globals, self, st.str_get_indicator);
  export_deck_method(st, globals, self, st.str_reg_indicator);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// MorvexMod.tear_down

// Neither argument is read: stopping changes nothing.
Ref tear_down(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", "code", "exception", nullptr};
  Module::of(module);
  std::array<Ref, 3> a{Ref(), Ref(), Ref::borrow(Py_None)};
  native::bind(args, "OO|O:tear_down", keywords, a);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Module: imports, then the class

void import_names(PyObject* module) {
  native::import_from(module, "velotra.api", 0, {"export_as_api"});
  native::import_from(module, "velotra.const", 0, {"RUN_TYPE"});
  native::import_from(module, "velotra.interface", 0, {"AbstractMod"});
  native::import_from(module, "signal_deck", 1, {"BTSignalDeck", "PTSignalDeck"});
}

// `class MorvexMod(AbstractMod): ...`, made by AbstractMod's metaclass with
// the methods already in the namespace, so that the abstract methods of the
// base count as implemented.
void define_morvex_mod(PyObject* module, State& st, PyObject* globals) {
  const native::MethodMaker& m = st.methods;
  Ref init = m.make(module, mod_init, "__init__", "MorvexMod.__init__", "(self)");
  Ref start = m.make(module, start_up, "start_up", "MorvexMod.start_up", "(self, env, mod_config)");
  Ref stop = m.make(module, tear_down, "tear_down", "MorvexMod.tear_down", "(self, code, exception=None)");
  Ref base = st.AbstractMod.get(globals);
  native::define_class(module, "MorvexMod", reinterpret_cast<PyObject*>(Py_TYPE(base.get())), native::tuple_of(base),
                       {{"__init__", &init}, {"start_up", &start}, {"tear_down", &stop}});
}

void fill_state(PyObject* module, State& st) {
  st.intern_names();
  st.kwnames_name = native::tuple_of(native::intern("name"));
  st.methods.init("velotra_mod_morvex.mod.function");

  import_names(module);
  define_morvex_mod(module, st, native::module_dict(module));
}

}  // namespace

NATIVE_MODULE_INIT(mod) { return native::define_module<State, fill_state>("velotra_mod_morvex.mod"); }
