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
#include "method.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyref.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace {

using native::Ref;
using native::global;

struct State {
  // names read from the module namespace
  Ref export_as_api, RUN_TYPE, AbstractMod, BTSignalDeck, PTSignalDeck;
  // attribute, keyword and module names
  Ref config, base, run_type, BACKTEST, signal_deck, get_indicator, reg_indicator, all, name, formula_kit;
  // the method-object type and types.MethodType, to make and bind methods
  native::MethodMaker methods;

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&export_as_api, &RUN_TYPE, &AbstractMod, &BTSignalDeck, &PTSignalDeck, &config, &base, &run_type,
                   &BACKTEST, &signal_deck, &get_indicator, &reg_indicator, &all, &name, &formula_kit,
                   &methods.object_type, &methods.method_type})
      f(*r);
  }
};

using Module = native::ModuleState<State>;

// ---------------------------------------------------------------------------
// MorvexMod.__init__

Ref mod_init(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", nullptr};
  std::array<Ref, 1> a;
  native::bind(args, kwargs, "O:__init__", keywords, a);
  native::setattr(a[0].get(), Module::of(module).signal_deck.get(), Py_None);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// MorvexMod.start_up

// `env.config.base.run_type == RUN_TYPE.BACKTEST`, by the comparison's own
// truth value (no identity shortcut: the run type decides what equal means).
bool is_backtest(PyObject* module, const State& st, PyObject* env) {
  Ref config = native::getattr(env, st.config.get());
  Ref base = native::getattr(config.get(), st.base.get());
  Ref run_type = native::getattr(base.get(), st.run_type.get());
  Ref backtest = native::getattr(global(module, st.RUN_TYPE).get(), st.BACKTEST.get());
  Ref equal = Ref::steal(PyObject_RichCompare(run_type.get(), backtest.get(), Py_EQ));
  return native::truth(equal.get());
}

// `self._signal_deck = BTSignalDeck()` or `PTSignalDeck()`
void create_board(PyObject* module, const State& st, PyObject* self, bool backtest) {
  Ref board_class = global(module, backtest ? st.BTSignalDeck : st.PTSignalDeck);
  Ref board = native::call0(board_class.get());
  native::setattr(self, st.signal_deck.get(), board.get());
}

// `from . import formula_kit`, relative to this module's package. Like the
// statement, falls back to sys.modules when the package lacks the attribute.
Ref import_formula_kit(PyObject* module, const State& st) {
  Ref fromlist = native::tuple_of(st.formula_kit);
  Ref empty = native::intern("");
  Ref package = Ref::steal(
      PyImport_ImportModuleLevelObject(empty.get(), native::module_dict(module), nullptr, fromlist.get(), 1));
  return native::import_name(package.get(), st.formula_kit.get());
}

// `export_as_api(obj, name=name)` with the function already looked up; the
// result is dropped.
void call_export(const State& st, PyObject* export_as_api, PyObject* obj, PyObject* name) {
  Ref args = native::tuple_of(Ref::borrow(obj));
  Ref kwargs = native::new_dict();
  native::setitem(kwargs.get(), st.name.get(), name);
  native::call(export_as_api, args.get(), kwargs.get());
}

// `for name in formula_kit.__all__: export_as_api(getattr(formula_kit, name), name=name)`
void export_formula_names(PyObject* module, const State& st, PyObject* formula_kit) {
  Ref names = native::getattr(formula_kit, st.all.get());
  Ref it = Ref::steal(PyObject_GetIter(names.get()));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref name = Ref::steal(item);
    Ref export_as_api = global(module, st.export_as_api);
    Ref obj = native::getattr(formula_kit, name.get());
    call_export(st, export_as_api.get(), obj.get(), name.get());
  }
  if (PyErr_Occurred()) native::propagate();
}

// `export_as_api(self._signal_deck.<method>, name="<method>")`
void export_board_method(PyObject* module, const State& st, PyObject* self, const Ref& method_name) {
  Ref export_as_api = global(module, st.export_as_api);
  Ref board = native::getattr(self, st.signal_deck.get());
  Ref bound = native::getattr(board.get(), method_name.get());
  call_export(st, export_as_api.get(), bound.get(), method_name.get());
}

Ref start_up(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", "env", "mod_config", nullptr};
  std::array<Ref, 3> a;
  native::bind(args, kwargs, "OOO:start_up", keywords, a);
  PyObject *self = a[0].get(), *env = a[1].get();  // mod_config (a[2]) is not read
  const State& st = Module::of(module);

  create_board(module, st, self, is_backtest(module, st, env));
  Ref formula_kit = import_formula_kit(module, st);
  export_formula_names(module, st, formula_kit.get());
  export_board_method(module, st, self, st.get_indicator);
  export_board_method(module, st, self, st.reg_indicator);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// MorvexMod.tear_down

// Neither argument is read: stopping changes nothing.
Ref tear_down(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", "code", "exception", nullptr};
  std::array<Ref, 3> a{Ref(), Ref(), Ref::borrow(Py_None)};
  native::bind(args, kwargs, "OO|O:tear_down", keywords, a);
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Module: imports, then the class

void intern_names(State& st) {
  using native::intern;
  st.export_as_api = intern("export_as_api");
  st.RUN_TYPE = intern("RUN_TYPE");
  st.AbstractMod = intern("AbstractMod");
  st.BTSignalDeck = intern("BTSignalDeck");
  st.PTSignalDeck = intern("PTSignalDeck");
  st.config = intern("config");
  st.base = intern("base");
  st.run_type = intern("run_type");
  st.BACKTEST = intern("BACKTEST");
  st.signal_deck = intern("_signal_deck");
  st.get_indicator = intern("get_indicator");
  st.reg_indicator = intern("reg_indicator");
  st.all = intern("__all__");
  st.name = intern("name");
  st.formula_kit = intern("formula_kit");
}

void import_names(PyObject* module) {
  native::import_from(module, "velotra.api", 0, {"export_as_api"});
  native::import_from(module, "velotra.const", 0, {"RUN_TYPE"});
  native::import_from(module, "velotra.interface", 0, {"AbstractMod"});
  native::import_from(module, "signal_deck", 1, {"BTSignalDeck", "PTSignalDeck"});
}

// `class MorvexMod(AbstractMod): ...`, made by AbstractMod's metaclass with
// the methods already in the namespace, so that the abstract methods of the
// base count as implemented.
void define_morvex_mod(PyObject* module, const State& st) {
  const native::MethodMaker& m = st.methods;
  Ref init = m.make(module, mod_init, "__init__", "MorvexMod.__init__", "(self)");
  Ref start = m.make(module, start_up, "start_up", "MorvexMod.start_up", "(self, env, mod_config)");
  Ref stop = m.make(module, tear_down, "tear_down", "MorvexMod.tear_down", "(self, code, exception=None)");
  Ref base = global(module, st.AbstractMod);
  native::define_class(module, "MorvexMod", reinterpret_cast<PyObject*>(Py_TYPE(base.get())), native::tuple_of(base),
                       {{"__init__", &init}, {"start_up", &start}, {"tear_down", &stop}});
}

void fill_state(PyObject* module, State& st) {
  intern_names(st);
  st.methods.init("velotra_mod_morvex.mod.function");

  import_names(module);
  define_morvex_mod(module, st);
}

}  // namespace

NATIVE_MODINIT_FUNC PyInit_mod(void) { return native::define_module<State, fill_state>("velotra_mod_morvex.mod"); }
