// velotra_mod_morvex.signal_deck: the boards through which strategies
// register named indicators and read them.
//
// The module reads like this Python:
//
//     from typing import Callable
//     from morvex.interface import AbstractFactor, UserDefinedLeafFactor
//     from morvex.fix import FixedFactor
//     from morvex.engine_v2 import execute_factor
//     from morvex.engine_v2.exec_context import PRICING_FACTORS
//     from morvex.utils import is_cross_sectional, get_leaves
//     from velotra.utils.exception import VTInvalidArgument
//     from velotra.environment import Environment
//     from velotra.execution_context import ExecutionContext
//     from velotra.const import EXECUTION_PHASE
//     from .intraday import exec_intraday_factor
//
//     class SignalDeck:
//         def __init__(self): ...
//         @ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)
//         def reg_indicator(self, name, factor, freq="1d", win_size=None): ...
//         @ExecutionContext.enforce_phase(EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR,
//                                         EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.OPEN_AUCTION,
//                                         EXECUTION_PHASE.SCHEDULED)
//         def get_indicator(self, order_book_id, name):
//             return self._get_indicator(order_book_id, name)
//         def _get_indicator(self, order_book_id, name):
//             raise NotImplementedError()
//
//     class BTSignalDeck(SignalDeck):   # backtest: caches a daily series per pair
//         def _get_indicator(self, order_book_id, name): ...
//
//     class PTSignalDeck(SignalDeck):   # other run types: caches one daily value per pair
//         def _get_indicator(self, order_book_id, name): ...
//
// Every module-level name is read from the module's dict at each use.
#include "args.hpp"
#include "method.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyref.hpp"
#include "raise.hpp"
#include "unpack.hpp"

#include <array>
#include <utility>

namespace {

using native::Ref;
using native::global;

struct State {
  // names read from the module namespace
  Ref Callable, AbstractFactor, UserDefinedLeafFactor, FixedFactor, execute_factor, PRICING_FACTORS,
      is_cross_sectional, get_leaves, VTInvalidArgument, Environment, ExecutionContext, EXECUTION_PHASE,
      exec_intraday_factor, SignalDeck;
  // attribute names
  Ref get_instance, data_proxy, get_previous_trading_date, trading_dt, calendar_dt, config, base, end_date, factors,
      cache, get_indicator_impl, iloc, format, endswith, enforce_phase, ON_INIT, BEFORE_TRADING, ON_BAR, ON_TICK,
      OPEN_AUCTION, SCHEDULED;
  // constants
  Ref daily, minute, last_index, first_index;
  // messages
  Ref bad_freq, bad_factor, name_conflict, cross_sectional, user_defined_leaf, fixed_factor, non_pricing_leaf,
      not_found;
  // makes this module's method objects
  native::MethodMaker methods;

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&Callable, &AbstractFactor, &UserDefinedLeafFactor, &FixedFactor, &execute_factor,
                   &PRICING_FACTORS, &is_cross_sectional, &get_leaves, &VTInvalidArgument, &Environment,
                   &ExecutionContext, &EXECUTION_PHASE, &exec_intraday_factor, &SignalDeck, &get_instance,
                   &data_proxy, &get_previous_trading_date, &trading_dt, &calendar_dt, &config, &base, &end_date,
                   &factors, &cache, &get_indicator_impl, &iloc, &format, &endswith, &enforce_phase, &ON_INIT,
                   &BEFORE_TRADING, &ON_BAR, &ON_TICK, &OPEN_AUCTION, &SCHEDULED, &daily, &minute, &last_index,
                   &first_index, &bad_freq, &bad_factor, &name_conflict, &cross_sectional, &user_defined_leaf,
                   &fixed_factor, &non_pricing_leaf, &not_found, &methods.object_type, &methods.method_type})
      f(*r);
  }
};

using Module = native::ModuleState<State>;

// `template.format(arg)`
Ref format(const State& st, const Ref& message, PyObject* arg) {
  return Ref::steal(PyObject_CallMethodObjArgs(message.get(), st.format.get(), arg, nullptr));
}

// `raise VTInvalidArgument(<message>)`: the class is looked up before the
// message is made (a repr or a name's __format__ may rebind it), as Python
// evaluates the expression.
template <class Message>
[[noreturn]] void refuse(PyObject* module, Message make_message) {
  Ref exception_class = global(module, Module::of(module).VTInvalidArgument);
  Ref message = make_message();
  native::raise_new(exception_class.get(), message.get());
}

// ---------------------------------------------------------------------------
// SignalDeck.__init__

Ref deck_init(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", nullptr};
  std::array<Ref, 1> a;
  native::bind(args, kwargs, "O:__init__", keywords, a);
  const State& st = Module::of(module);
  native::setattr(a[0].get(), st.factors.get(), native::new_dict().get());
  native::setattr(a[0].get(), st.cache.get(), native::new_dict().get());
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// SignalDeck.reg_indicator

// Exactly "1d", or any string that ends in "m". An empty string has no last
// character; it is refused like any other bad frequency rather than failing
// with the IndexError of indexing it. (The string's own length: a subclass's
// __len__ or __bool__ has no say.)
bool is_valid_freq(const State& st, PyObject* freq) {
  if (!native::isinstance(freq, reinterpret_cast<PyObject*>(&PyUnicode_Type))) return false;
  if (!native::truth(Ref::steal(PyObject_RichCompare(freq, st.daily.get(), Py_NE)).get())) return true;
  if (native::check_size(PyUnicode_GetLength(freq)) == 0) return false;
  Ref last = native::getitem(freq, st.last_index.get());
  return !native::truth(Ref::steal(PyObject_RichCompare(last.get(), st.minute.get(), Py_NE)).get());
}

// A callable gives the factor by being called with no arguments.
Ref resolve_factor(PyObject* module, const State& st, PyObject* factor) {
  if (native::isinstance(factor, global(module, st.Callable).get())) return native::call0(factor);
  return Ref::borrow(factor);
}

// Minute factors are evaluated from bars: only pricing leaves can be fetched.
void check_minute_leaves(PyObject* module, const State& st, PyObject* name, PyObject* factor) {
  Ref leaves = native::call_args(global(module, st.get_leaves).get(), Ref::borrow(factor));
  Ref it = Ref::steal(PyObject_GetIter(leaves.get()));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref leaf = Ref::steal(item);
    if (native::isinstance(leaf.get(), global(module, st.UserDefinedLeafFactor).get()))
      refuse(module, [&] { return format(st, st.user_defined_leaf, name); });
    if (native::isinstance(leaf.get(), global(module, st.FixedFactor).get()))
      refuse(module, [&] { return st.fixed_factor.copy(); });
    if (!native::contains(global(module, st.PRICING_FACTORS).get(), leaf.get()))
      refuse(module, [&] { return format(st, st.non_pricing_leaf, name); });
  }
  if (PyErr_Occurred()) native::propagate();
}

Ref reg_indicator(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", "name", "factor", "freq", "win_size", nullptr};
  const State& st = Module::of(module);
  std::array<Ref, 5> a{Ref(), Ref(), Ref(), st.daily.copy(), Ref::borrow(Py_None)};
  native::bind(args, kwargs, "OOO|OO:reg_indicator", keywords, a);
  PyObject *self = a[0].get(), *name = a[1].get(), *freq = a[3].get();  // win_size (a[4]) is ignored

  if (!is_valid_freq(st, freq)) refuse(module, [&] { return st.bad_freq.copy(); });
  Ref factor = resolve_factor(module, st, a[2].get());
  if (!native::isinstance(factor.get(), global(module, st.AbstractFactor).get()))
    refuse(module, [&] { return format(st, st.bad_factor, Ref::steal(PyObject_Repr(factor.get())).get()); });
  if (native::contains(native::getattr(self, st.factors.get()).get(), name))
    refuse(module, [&] { return format(st, st.name_conflict, name); });
  if (native::truth(native::call_args(global(module, st.is_cross_sectional).get(), factor).get()))
    refuse(module, [&] { return format(st, st.cross_sectional, name); });
  Ref ends_in_minute = Ref::steal(PyObject_CallMethodObjArgs(freq, st.endswith.get(), st.minute.get(), nullptr));
  if (native::truth(ends_in_minute.get())) check_minute_leaves(module, st, name, factor.get());

  Ref entry = native::tuple_of(factor, Ref::borrow(freq));
  native::check(PyObject_SetItem(native::getattr(self, st.factors.get()).get(), name, entry.get()));
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// SignalDeck.get_indicator and the base _get_indicator

Ref get_indicator(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  std::array<Ref, 3> a;
  native::bind(args, kwargs, "OOO:get_indicator", keywords, a);
  const State& st = Module::of(module);
  // `self._get_indicator(order_book_id, name)`; from 3.8 on this calls the
  // method without making a bound method object first.
  return Ref::steal(PyObject_CallMethodObjArgs(a[0].get(), st.get_indicator_impl.get(), a[1].get(), a[2].get(),
                                               nullptr));
}

Ref abstract_get_indicator(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  std::array<Ref, 3> a;
  native::bind(args, kwargs, "OOO:_get_indicator", keywords, a);
  native::raise_object(PyExc_NotImplementedError);
}

// ---------------------------------------------------------------------------
// The boards' _get_indicator: steps shared by both boards

struct Lookup {
  Ref env, date, factor, freq;
};

// Host environment, the previous trading date and the unpacked registry entry.
Lookup look_up(PyObject* module, const State& st, PyObject* self, PyObject* name) {
  Lookup found;
  Ref environment = global(module, st.Environment);
  found.env = native::call0(native::getattr(environment.get(), st.get_instance.get()).get());
  Ref data_proxy = native::getattr(found.env.get(), st.data_proxy.get());
  Ref previous_date = native::getattr(data_proxy.get(), st.get_previous_trading_date.get());
  Ref trading_dt = native::getattr(found.env.get(), st.trading_dt.get());
  found.date = native::call_args(previous_date.get(), trading_dt);

  try {
    Ref factors = native::getattr(self, st.factors.get());
    native::Pair entry = native::unpack_pair(native::getitem(factors.get(), name).get());
    found.factor = std::move(entry.first);
    found.freq = std::move(entry.second);
  } catch (const native::PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw;
    native::raise_while_handling([&] { refuse(module, [&] { return format(st, st.not_found, name); }); });
  }
  return found;
}

// `freq[-1] == "m"`
bool is_minute(const State& st, PyObject* freq) {
  if (PyUnicode_CheckExact(freq)) {
    const Py_ssize_t length = PyUnicode_GetLength(freq);
    if (length > 0) return PyUnicode_ReadChar(freq, length - 1) == 'm';
  }
  Ref last = native::getitem(freq, st.last_index.get());
  return native::truth(Ref::steal(PyObject_RichCompare(last.get(), st.minute.get(), Py_EQ)).get());
}

// `exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)`: minute
// indicators are evaluated afresh on every read.
Ref read_minute(PyObject* module, const State& st, const Lookup& found, PyObject* order_book_id) {
  Ref exec = global(module, st.exec_intraday_factor);
  Ref calendar_dt = native::getattr(found.env.get(), st.calendar_dt.get());
  return native::call_args(exec.get(), found.factor, found.freq, Ref::borrow(order_book_id), calendar_dt);
}

// `execute_factor(factor, [order_book_id], date, <end>)[order_book_id]`, the
// end date read by `end_date()` after execute_factor has been looked up.
template <class EndDate>
Ref compute_daily_series(PyObject* module, const State& st, const Lookup& found, PyObject* order_book_id,
                         EndDate end_date) {
  Ref execute = global(module, st.execute_factor);
  Ref ids = native::new_list();
  native::append(ids.get(), order_book_id);
  Ref end = end_date();
  Ref df = native::call_args(execute.get(), found.factor, ids, found.date, end);
  return native::getitem(df.get(), order_book_id);
}

using BoardRead = Ref (*)(PyObject* module, const State& st, PyObject* self, const Lookup& found,
                          PyObject* order_book_id, PyObject* key);

// The body both boards share; `read_daily` is the board's own daily branch.
Ref board_get_indicator(PyObject* module, PyObject* args, PyObject* kwargs, BoardRead read_daily) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  std::array<Ref, 3> a;
  native::bind(args, kwargs, "OOO:_get_indicator", keywords, a);
  PyObject *self = a[0].get(), *order_book_id = a[1].get(), *name = a[2].get();
  const State& st = Module::of(module);

  const Lookup found = look_up(module, st, self, name);
  if (is_minute(st, found.freq.get())) return read_minute(module, st, found, order_book_id);
  Ref key = native::tuple_of(Ref::borrow(order_book_id), Ref::borrow(name));
  return read_daily(module, st, self, found, order_book_id, key.get());
}

// ---------------------------------------------------------------------------
// BTSignalDeck: the instrument's series up to the backtest's end, by date

Ref backtest_read_daily(PyObject* module, const State& st, PyObject* self, const Lookup& found,
                        PyObject* order_book_id, PyObject* key) {
  if (native::contains(native::getattr(self, st.cache.get()).get(), key)) {
    Ref series = native::getitem(native::getattr(self, st.cache.get()).get(), key);
    return native::getitem(series.get(), found.date.get());
  }
  Ref series = compute_daily_series(module, st, found, order_book_id, [&] {
    Ref config = native::getattr(found.env.get(), st.config.get());
    Ref base = native::getattr(config.get(), st.base.get());
    return native::getattr(base.get(), st.end_date.get());
  });
  native::check(PyObject_SetItem(native::getattr(self, st.cache.get()).get(), key, series.get()));
  return native::getitem(series.get(), found.date.get());
}

Ref backtest_get_indicator(PyObject* module, PyObject* args, PyObject* kwargs) {
  return board_get_indicator(module, args, kwargs, backtest_read_daily);
}

// ---------------------------------------------------------------------------
// PTSignalDeck: one value per pair, computed for the first request's date

Ref first_value(const State& st, PyObject* series) {
  return native::getitem(native::getattr(series, st.iloc.get()).get(), st.first_index.get());
}

Ref live_read_daily(PyObject* module, const State& st, PyObject* self, const Lookup& found, PyObject* order_book_id,
                    PyObject* key) {
  if (native::contains(native::getattr(self, st.cache.get()).get(), key))
    return native::getitem(native::getattr(self, st.cache.get()).get(), key);
  Ref series = compute_daily_series(module, st, found, order_book_id, [&] { return found.date.copy(); });
  Ref value = first_value(st, series.get());
  native::check(PyObject_SetItem(native::getattr(self, st.cache.get()).get(), key, value.get()));
  return first_value(st, series.get());
}

Ref live_get_indicator(PyObject* module, PyObject* args, PyObject* kwargs) {
  return board_get_indicator(module, args, kwargs, live_read_daily);
}

// ---------------------------------------------------------------------------
// Module: imports, then the three classes

void intern_names(State& st) {
  using native::intern;
  st.Callable = intern("Callable");
  st.AbstractFactor = intern("AbstractFactor");
  st.UserDefinedLeafFactor = intern("UserDefinedLeafFactor");
  st.FixedFactor = intern("FixedFactor");
  st.execute_factor = intern("execute_factor");
  st.PRICING_FACTORS = intern("PRICING_FACTORS");
  st.is_cross_sectional = intern("is_cross_sectional");
  st.get_leaves = intern("get_leaves");
  st.VTInvalidArgument = intern("VTInvalidArgument");
  st.Environment = intern("Environment");
  st.ExecutionContext = intern("ExecutionContext");
  st.EXECUTION_PHASE = intern("EXECUTION_PHASE");
  st.exec_intraday_factor = intern("exec_intraday_factor");
  st.SignalDeck = intern("SignalDeck");
  st.get_instance = intern("get_instance");
  st.data_proxy = intern("data_proxy");
  st.get_previous_trading_date = intern("get_previous_trading_date");
  st.trading_dt = intern("trading_dt");
  st.calendar_dt = intern("calendar_dt");
  st.config = intern("config");
  st.base = intern("base");
  st.end_date = intern("end_date");
  st.factors = intern("_factors");
  st.cache = intern("_cache");
  st.get_indicator_impl = intern("_get_indicator");
  st.iloc = intern("iloc");
  st.format = intern("format");
  st.endswith = intern("endswith");
  st.enforce_phase = intern("enforce_phase");
  st.ON_INIT = intern("ON_INIT");
  st.BEFORE_TRADING = intern("BEFORE_TRADING");
  st.ON_BAR = intern("ON_BAR");
  st.ON_TICK = intern("ON_TICK");
  st.OPEN_AUCTION = intern("OPEN_AUCTION");
  st.SCHEDULED = intern("SCHEDULED");
  st.daily = intern("1d");
  st.minute = intern("m");
  st.last_index = Ref::steal(PyLong_FromLong(-1));
  st.first_index = Ref::steal(PyLong_FromLong(0));
  st.bad_freq = intern("freq: invalid value, use 1d or 1m");
  st.bad_factor = intern("factor: expect a function returns a factor or a factor, got {}");
  st.name_conflict = intern("name: conflict, factor with the same name ({}) exists");
  st.cross_sectional = intern("cross sectional factor is not supported: {}");
  st.user_defined_leaf = intern("UserDefinedLeafFactor is not supported: {}");
  st.fixed_factor = intern("FIX operator is not supported yet with minute freq");
  st.non_pricing_leaf = intern(
      "only pricing factors (OHLC volume total_turnover) are supported in minute level factor, "
      "a non-pricing factor found in factor {}");
  st.not_found = intern("indicator {} not found");
}

void import_names(PyObject* module) {
  native::import_from(module, "typing", 0, {"Callable"});
  native::import_from(module, "morvex.interface", 0, {"AbstractFactor", "UserDefinedLeafFactor"});
  native::import_from(module, "morvex.fix", 0, {"FixedFactor"});
  native::import_from(module, "morvex.engine_v2", 0, {"execute_factor"});
  native::import_from(module, "morvex.engine_v2.exec_context", 0, {"PRICING_FACTORS"});
  native::import_from(module, "morvex.utils", 0, {"is_cross_sectional", "get_leaves"});
  native::import_from(module, "velotra.utils.exception", 0, {"VTInvalidArgument"});
  native::import_from(module, "velotra.environment", 0, {"Environment"});
  native::import_from(module, "velotra.execution_context", 0, {"ExecutionContext"});
  native::import_from(module, "velotra.const", 0, {"EXECUTION_PHASE"});
  native::import_from(module, "intraday", 1, {"exec_intraday_factor"});
}

// `ExecutionContext.enforce_phase(EXECUTION_PHASE.<phase>, ...)(function)`
Ref enforce_phase(PyObject* module, const State& st, std::initializer_list<const Ref*> phases, Ref function) {
  Ref enforce = native::getattr(global(module, st.ExecutionContext).get(), st.enforce_phase.get());
  Ref phase_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(phases.size())));
  Py_ssize_t i = 0;
  for (const Ref* phase : phases) {
    Ref member = native::getattr(global(module, st.EXECUTION_PHASE).get(), phase->get());
    native::check(PyTuple_SetItem(phase_args.get(), i++, member.release()));
  }
  Ref decorator = native::call(enforce.get(), phase_args.get());
  return native::call_args(decorator.get(), function);
}

void define_signal_deck(PyObject* module, const State& st) {
  const native::MethodMaker& m = st.methods;
  Ref init = m.make(module, deck_init, "__init__", "SignalDeck.__init__", "(self)");
  Ref reg = enforce_phase(module, st, {&st.ON_INIT},
                          m.make(module, reg_indicator, "reg_indicator", "SignalDeck.reg_indicator",
                                 "(self, name, factor, freq='1d', win_size=None)"));
  Ref get = enforce_phase(module, st,
                          {&st.BEFORE_TRADING, &st.ON_BAR, &st.ON_TICK, &st.OPEN_AUCTION, &st.SCHEDULED},
                          m.make(module, get_indicator, "get_indicator", "SignalDeck.get_indicator",
                                 "(self, order_book_id, name)"));
  Ref impl = m.make(module, abstract_get_indicator, "_get_indicator", "SignalDeck._get_indicator",
                    "(self, order_book_id, name)");
  native::define_class(module, "SignalDeck", reinterpret_cast<PyObject*>(&PyType_Type), Ref::steal(PyTuple_New(0)),
                       {{"__init__", &init}, {"reg_indicator", &reg}, {"get_indicator", &get},
                        {"_get_indicator", &impl}});
}

void define_board(PyObject* module, const State& st, const char* name, const char* qualname,
                  native::MethodBody body) {
  Ref base = global(module, st.SignalDeck);
  Ref impl = st.methods.make(module, body, "_get_indicator", qualname, "(self, order_book_id, name)");
  native::define_class(module, name, reinterpret_cast<PyObject*>(Py_TYPE(base.get())), native::tuple_of(base),
                       {{"_get_indicator", &impl}});
}

void fill_state(PyObject* module, State& st) {
  intern_names(st);
  st.methods.init("velotra_mod_morvex.signal_deck.function");

  import_names(module);
  define_signal_deck(module, st);
  define_board(module, st, "BTSignalDeck", "BTSignalDeck._get_indicator", backtest_get_indicator);
  define_board(module, st, "PTSignalDeck", "PTSignalDeck._get_indicator", live_get_indicator);
}

}  // namespace

NATIVE_MODINIT_FUNC PyInit_signal_deck(void) {
  return native::define_module<State, fill_state>("velotra_mod_morvex.signal_deck");
}
