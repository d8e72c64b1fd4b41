// velotra_mod_morvex.signal_deck: the decks through which strategies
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
//     # kept by the module, not in its namespace: the node each operator over
//     # every bar so far builds with N=0, asked of the public operator itself
//     # (morvex.SUM(morvex.Pricing.close, 0).expr, ...) and never failing the import
//     _whole_history = [(kernel, where N sits in its args, "SUM"), ...]
//
//     class SignalDeck:
//         def __init__(self):
//             self._factors = {}
//             self._cache = {}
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
//     class BTSignalDeck(SignalDeck):   # the backtest deck: a daily series per pair
//         def _get_indicator(self, order_book_id, name): ...
//
//     class PTSignalDeck(SignalDeck):   # the paper deck (every other run type): one daily value per pair
//         def _get_indicator(self, order_book_id, name): ...
//
// Every module-level name is read from the module's dict at each use.
#include "args.hpp"
#include "attribute.hpp"
#include "call.hpp"
#include "date_index.hpp"
#include "imports.hpp"
#include "method.hpp"
#include "module.hpp"
#include "pyref.hpp"
#include "raise.hpp"
#include "unpack.hpp"

#include <array>
#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using native::Args;
using native::Ref;

#define SIGNAL_DECK_STATE(GLOBAL, STRING, ATTRIBUTE)                                                       \
  GLOBAL(Callable)                                                                                 \
  GLOBAL(AbstractFactor)                                                                           \
  GLOBAL(UserDefinedLeafFactor)                                                                    \
  GLOBAL(FixedFactor)                                                                              \
  GLOBAL(execute_factor)                                                                           \
  GLOBAL(PRICING_FACTORS)                                                                          \
  GLOBAL(is_cross_sectional)                                                                       \
  GLOBAL(get_leaves)                                                                               \
  GLOBAL(VTInvalidArgument)                                                                        \
  GLOBAL(Environment)                                                                              \
  GLOBAL(ExecutionContext)                                                                         \
  GLOBAL(EXECUTION_PHASE)                                                                          \
  GLOBAL(exec_intraday_factor)                                                                     \
  GLOBAL(SignalDeck)                                                                               \
  ATTRIBUTE(attr_get_instance, "get_instance")                                                     \
  ATTRIBUTE(attr_data_proxy, "data_proxy")                                                         \
  ATTRIBUTE(attr_get_previous_trading_date, "get_previous_trading_date")                           \
  ATTRIBUTE(attr_trading_dt, "trading_dt")                                                         \
  ATTRIBUTE(attr_calendar_dt, "calendar_dt")                                                       \
  STRING(str_config, "config")                                                                     \
  STRING(str_base, "base")                                                                         \
  STRING(str_end_date, "end_date")                                                                 \
  ATTRIBUTE(attr_factors, "_factors")                                                              \
  ATTRIBUTE(attr_cache, "_cache")                                                                  \
  ATTRIBUTE(attr_get_indicator, "_get_indicator")                                                  \
  STRING(str_iloc, "iloc")                                                                         \
  STRING(str_format, "format")                                                                     \
  STRING(str_endswith, "endswith")                                                                 \
  STRING(str_enforce_phase, "enforce_phase")                                                       \
  STRING(str_ON_INIT, "ON_INIT")                                                                   \
  STRING(str_BEFORE_TRADING, "BEFORE_TRADING")                                                     \
  STRING(str_ON_BAR, "ON_BAR")                                                                     \
  STRING(str_ON_TICK, "ON_TICK")                                                                   \
  STRING(str_OPEN_AUCTION, "OPEN_AUCTION")                                                         \
  STRING(str_SCHEDULED, "SCHEDULED")                                                               \
  STRING(str_1d, "1d")                                                                             \
  STRING(str_m, "m")                                                                               \
  STRING(msg_bad_freq, "freq: invalid value, use 1d or 1m")                                        \
  STRING(msg_bad_factor, "factor: expect a function returns a factor or a factor, got {}")         \
  STRING(msg_name_conflict, "name: conflict, factor with the same name ({}) exists")               \
  STRING(msg_cross_sectional, "cross sectional factor is not supported: {}")                       \
  STRING(msg_user_defined_leaf, "UserDefinedLeafFactor is not supported: {}")                      \
  STRING(msg_fixed_factor, "FIX operator is not supported yet with minute freq")                   \
  STRING(msg_non_pricing_leaf,                                                                     \
         "only pricing factors (OHLC volume total_turnover) are supported in minute level factor, " \
         "a non-pricing factor found in factor {}")                                                \
  STRING(str_morvex, "morvex")                                                                     \
  STRING(str_Pricing, "Pricing")                                                                   \
  STRING(str_close, "close")                                                                       \
  STRING(str_expr, "expr")                                                                         \
  STRING(str_SUM, "SUM")                                                                           \
  STRING(str_COUNT, "COUNT")                                                                       \
  STRING(str_HHV, "HHV")                                                                           \
  STRING(str_LLV, "LLV")                                                                           \
  STRING(msg_whole_history,                                                                        \
         "{0}(..., 0) is not supported in minute level factor {1}: N=0 means every bar so far, "   \
         "and a minute factor sees only the bars of its window; give N a number of bars, "         \
         "e.g. {0}(..., 240) for a day of 1m bars")                                                \
  STRING(msg_not_found, "indicator {} not found")                                                  \
  STRING(str_add_note, "add_note")                                                                 \
  STRING(str___notes__, "__notes__")                                                               \
  STRING(str_difflib, "difflib")                                                                   \
  STRING(str_get_close_matches, "get_close_matches")                                               \
  STRING(str_comma, ", ")                                                                          \
  STRING(note_bad_freq, "a minute frequency is \"<N>m\", as \"15m\" (an hour is \"60m\", not \"1h\"); "     \
                        "a day is \"1d\"")                                                           \
  STRING(note_registered, "registered indicators: {}")                                             \
  STRING(note_closest, "{}; did you mean {!r}?")                                                   \
  STRING(note_none_registered, "no indicator is registered: reg_indicator(name, factor) in init registers one")

// What an operator over every bar so far builds with N=0: its node's
// callable, and where N sits among the node's arguments.
struct WholeHistoryNode {
  Ref kernel;  // empty when the operator gave no node we recognise: it is not checked
  Py_ssize_t n_at = 0;
  PyObject* name = nullptr;  // "SUM", ...: held by the state
};

struct State {
  static constexpr const char* module_name = "velotra_mod_morvex.signal_deck";
  bool ready = false;
  SIGNAL_DECK_STATE(NATIVE_GLOBAL_FIELD, NATIVE_STRING_FIELD, NATIVE_ATTRIBUTE_FIELD)
  Ref int_0, int_minus_1;
  native::DateIndex dates;  // the stored series' own answers to s[date]
  native::MethodMaker methods;
  std::array<WholeHistoryNode, 4> whole_history;  // SUM, COUNT, HHV, LLV; learned at import

  void intern_names() {
    SIGNAL_DECK_STATE(NATIVE_GLOBAL_INIT, NATIVE_STRING_INIT, NATIVE_ATTRIBUTE_INIT)
    dates.init();
  }

  template <class F>
  void for_each(F f) {
    SIGNAL_DECK_STATE(NATIVE_GLOBAL_VISIT, NATIVE_STRING_VISIT, NATIVE_ATTRIBUTE_VISIT)
    for (Ref* r : {&int_0, &int_minus_1, &methods.object_type}) f(*r);
    for (WholeHistoryNode& node : whole_history) f(node.kernel);
    dates.for_each(f);
  }
};

using Module = native::ModuleState<State>;

// `template.format(arg)`
Ref format(const State& st, const Ref& message, PyObject* arg) {
  return native::get_method(message.get(), st.str_format.get())(arg);
}

// `raise VTInvalidArgument(<message>)`: the class is looked up before the
// message is made (a repr or a name's __format__ may rebind it), as Python
// evaluates the expression.
template <class Message>
[[noreturn]] void refuse(State& st, PyObject* globals, Message make_message) {
  Ref exception_class = st.VTInvalidArgument.get(globals);
  Ref message = make_message();
  native::raise_new(exception_class.get(), message.get());
}

// `exc.add_note(note)`. Before 3.11 what that method does: append to
// `exc.__notes__`, made a list when missing, a TypeError when it is not one
// (3.11 Objects/exceptions.c, BaseException_add_note).
void add_note(const State& st, PyObject* exc, PyObject* note) {
#if PY_VERSION_HEX >= 0x030B0000
  native::get_method(exc, st.str_add_note.get())(note);
#else
  Ref notes = Ref::steal_or_null(PyObject_GetAttr(exc, st.str___notes__.get()));
  if (!notes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) native::propagate();
    PyErr_Clear();
    notes = native::new_list();
    native::setattr(exc, st.str___notes__.get(), notes.get());
  }
  if (!PyList_Check(notes.get())) {
    PyErr_SetString(PyExc_TypeError, "Cannot add note: __notes__ is not a list");
    native::propagate();
  }
  native::append(notes.get(), note);
#endif
}

// `raise VTInvalidArgument(<message>)` with a hint in the exception's notes
// (PEP 678), its message left as it is. The hint is extra: when making or
// adding it fails, the error is raised without it.
template <class Message, class Note>
[[noreturn]] void refuse_with_note(State& st, PyObject* globals, Message make_message, Note make_note) {
  Ref exception_class = st.VTInvalidArgument.get(globals);
  Ref message = make_message();
  Ref exc = native::call(exception_class.get(), message);
  try {
    Ref note = make_note();
    add_note(st, exc.get(), note.get());
  } catch (const native::PyErrorSet&) {
    PyErr_Clear();
  }
  native::raise_object(exc.get());
}

// ---------------------------------------------------------------------------
// SignalDeck.__init__

Ref deck_init(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", nullptr};
  auto [self] = native::bind_all<1>(args, "O:__init__", keywords);
  State& st = Module::of(module);
  native::setattr(self, st.attr_factors.name().get(), native::new_dict().get());
  native::setattr(self, st.attr_cache.name().get(), native::new_dict().get());
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// SignalDeck.reg_indicator

// A plain str's last character, or -1 when it has none (made ready first,
// where strings have that state).
inline long last_char(PyObject* text) {
  native::check(PyUnicode_READY(text));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  return length > 0 ? static_cast<long>(PyUnicode_READ_CHAR(text, length - 1)) : -1;
}

inline bool ends_with_m(PyObject* text) { return last_char(text) == 'm'; }

// Exactly "1d", or any string that ends in "m". isinstance(freq, str) on
// purpose: str subclasses pass. An empty string has no last character; it is
// refused like any other bad frequency rather than failing with the IndexError
// of indexing it. (The string's own length: a subclass's __len__ or __bool__
// has no say; its __getitem__ does, as `freq[-1]` would ask it.)
bool is_valid_freq(const State& st, PyObject* freq) {
  if (PyUnicode_CheckExact(freq)) {  // a plain str's comparison and indexing run no code: read it directly
    if (PyUnicode_CompareWithASCIIString(freq, "1d") == 0) return true;
    return ends_with_m(freq);
  }
  if (!native::isinstance(freq, reinterpret_cast<PyObject*>(&PyUnicode_Type))) return false;
  if (!native::compare(freq, st.str_1d.get(), Py_NE)) return true;
  if (native::check_size(PyUnicode_GetLength(freq)) == 0) return false;
  Ref last = native::getitem(freq, st.int_minus_1.get());
  return !native::compare(last.get(), st.str_m.get(), Py_NE);
}

// A callable gives the factor by being called with no arguments.
Ref resolve_factor(State& st, PyObject* globals, PyObject* factor) {
  if (native::isinstance(factor, st.Callable.get(globals).get())) return native::call(factor);
  return Ref::borrow(factor);
}

// Minute factors are evaluated from bars: only pricing leaves can be fetched.
void check_minute_leaves(State& st, PyObject* globals, PyObject* name, PyObject* factor) {
  Ref leaves = native::call(st.get_leaves.get(globals).get(), factor);
  Ref it = Ref::steal(PyObject_GetIter(leaves.get()));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref leaf = Ref::steal(item);
    if (native::isinstance(leaf.get(), st.UserDefinedLeafFactor.get(globals).get()))
      refuse(st, globals, [&] { return format(st, st.msg_user_defined_leaf, name); });
    if (native::isinstance(leaf.get(), st.FixedFactor.get(globals).get()))
      refuse(st, globals, [&] { return st.msg_fixed_factor.copy(); });
    if (!native::contains(st.PRICING_FACTORS.get(globals).get(), leaf.get()))
      refuse(st, globals, [&] { return format(st, st.msg_non_pricing_leaf, name); });
  }
  if (PyErr_Occurred()) native::propagate();
}

// An operator node's N, when it is exactly the int 0.
bool is_zero(PyObject* n) {
  if (!PyLong_CheckExact(n)) return false;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(n, &overflow);  // an exact int: runs no code, cannot fail
  return overflow == 0 && value == 0;
}

// The operator of the first node, depth first and left to right, that calls
// one of `kernels` with N=0 where that operator's N sits, or NULL. Only exact
// tuples are walked, as the library builds its trees: looking at them runs
// no code, so the borrowed nodes stay alive while the root is held. The
// stack is our own (deep trees use no C stack), and a node shared by several
// parents is looked at once.
PyObject* whole_history_operator(PyObject* expr, const std::array<WholeHistoryNode, 4>& kernels) {
  std::vector<PyObject*> stack{expr};
  std::unordered_set<PyObject*> seen;
  while (!stack.empty()) {
    PyObject* node = stack.back();
    stack.pop_back();
    if (!PyTuple_CheckExact(node) || PyTuple_GET_SIZE(node) != 2 || !seen.insert(node).second) continue;
    PyObject* func = PyTuple_GET_ITEM(node, 0);
    PyObject* node_args = PyTuple_GET_ITEM(node, 1);
    if (!PyTuple_CheckExact(node_args)) continue;
    const Py_ssize_t count = PyTuple_GET_SIZE(node_args);
    for (const WholeHistoryNode& k : kernels)
      if (k.kernel && func == k.kernel.get() && k.n_at < count && is_zero(PyTuple_GET_ITEM(node_args, k.n_at)))
        return k.name;
    for (Py_ssize_t i = count; i-- > 0;) stack.push_back(PyTuple_GET_ITEM(node_args, i));
  }
  return nullptr;
}

// A minute evaluation sees factor.shift + 1 bars, so an operator that reads
// N=0 as every bar so far would see only its own bar there: refused.
void check_minute_windows(State& st, PyObject* globals, PyObject* name, PyObject* factor) {
  Ref expr = native::getattr(factor, st.str_expr.get());
  if (PyObject* op = whole_history_operator(expr.get(), st.whole_history)) {
    Ref op_name = Ref::borrow(op);
    refuse(st, globals, [&] {
      return native::get_method(st.msg_whole_history.get(), st.str_format.get())(op_name, name);
    });
  }
}

Ref reg_indicator(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", "name", "factor", "freq", "win_size", nullptr};
  State& st = Module::of(module);
  PyObject* globals = native::module_dict(module);
  std::array<Ref, 5> a{Ref(), Ref(), Ref(), st.str_1d.copy(), Ref::borrow(Py_None)};
  native::bind(args, "OOO|OO:reg_indicator", keywords, a);
  PyObject *self = a[0].get(), *name = a[1].get(), *freq = a[3].get();  // win_size (a[4]) is ignored

  if (!is_valid_freq(st, freq))
    refuse_with_note(st, globals, [&] { return st.msg_bad_freq.copy(); }, [&] { return st.note_bad_freq.copy(); });
  Ref factor = resolve_factor(st, globals, a[2].get());
  if (!native::isinstance(factor.get(), st.AbstractFactor.get(globals).get()))
    refuse(st, globals, [&] { return format(st, st.msg_bad_factor, Ref::steal(PyObject_Repr(factor.get())).get()); });
  if (native::contains(st.attr_factors.of(self).get(), name))
    refuse(st, globals, [&] { return format(st, st.msg_name_conflict, name); });
  if (native::truth(native::call(st.is_cross_sectional.get(globals).get(), factor).get()))
    refuse(st, globals, [&] { return format(st, st.msg_cross_sectional, name); });
  // `freq.endswith("m")` here, as the restriction is written; a str
  // subclass's own endswith is asked
  if (PyUnicode_CheckExact(freq) ? ends_with_m(freq)
                                 : native::truth(native::get_method(freq, st.str_endswith.get())(st.str_m).get()))
  {
    check_minute_leaves(st, globals, name, factor.get());
    check_minute_windows(st, globals, name, factor.get());
  }

  Ref entry = native::tuple_of(factor, freq);
  native::check(PyObject_SetItem(st.attr_factors.of(self).get(), name, entry.get()));
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// SignalDeck.get_indicator and the base _get_indicator

Ref abstract_get_indicator(PyObject* /*module*/, const Args& args) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  native::bind_all<3>(args, "OOO:_get_indicator", keywords);
  native::raise_object(PyExc_NotImplementedError);
}

// ---------------------------------------------------------------------------
// The decks' _get_indicator: steps both decks share

struct Lookup {
  Ref env, date, factor, freq;
};

// The hint of an unknown indicator: the registered names and the closest one,
// `difflib.get_close_matches(name, <the str names>)[0]`. Only this error path
// imports difflib.
Ref not_found_note(const State& st, PyObject* self, PyObject* name) {
  Ref names = Ref::steal(PySequence_List(st.attr_factors.of(self).get()));
  if (PyList_GET_SIZE(names.get()) == 0) return st.note_none_registered.copy();
  Ref shown = native::new_list();
  Ref texts = native::new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(names.get(), i));  // held: repr may run code that empties the list
    native::append(shown.get(), Ref::steal(PyObject_Repr(key.get())).get());
    if (PyUnicode_Check(key.get())) native::append(texts.get(), key.get());
  }
  Ref note = format(st, st.note_registered, Ref::steal(PyUnicode_Join(st.str_comma.get(), shown.get())).get());
  if (!PyUnicode_Check(name) || PyList_GET_SIZE(texts.get()) == 0) return note;
  Ref difflib = Ref::steal(PyImport_Import(st.str_difflib.get()));
  Ref matches = native::call(native::getattr(difflib.get(), st.str_get_close_matches.get()).get(), name, texts);
  if (native::check_size(PyObject_Length(matches.get())) == 0) return note;
  Ref closest = native::getitem(matches.get(), st.int_0.get());
  return native::get_method(st.note_closest.get(), st.str_format.get())(note, closest);
}

// `raise VTInvalidArgument(f"indicator {name} not found")` while the registry's
// KeyError is being handled, with its hint. Kept out of line and cold, off
// the code of a read.
[[noreturn]] __attribute__((noinline, cold)) void refuse_unknown(State& st, PyObject* globals, PyObject* self,
                                                                 PyObject* name) {
  native::raise_while_handling([&] {
    refuse_with_note(st, globals, [&] { return format(st, st.msg_not_found, name); },
                     [&] { return not_found_note(st, self, name); });
  });
}

// Host environment, the previous trading date and the unpacked registry entry.
Lookup look_up(State& st, PyObject* globals, PyObject* self, PyObject* name) {
  Lookup found;
  Ref environment = st.Environment.get(globals);
  found.env = st.attr_get_instance.method_of(environment.get())();
  Ref data_proxy = st.attr_data_proxy.of(found.env.get());
  native::Method previous_date = st.attr_get_previous_trading_date.method_of(data_proxy.get());
  Ref trading_dt = st.attr_trading_dt.of(found.env.get());
  found.date = previous_date(trading_dt);

  try {
    Ref factors = st.attr_factors.of(self);
    native::Pair entry = native::unpack_pair(native::getitem(factors.get(), name).get());
    found.factor = std::move(entry.first);
    found.freq = std::move(entry.second);
  } catch (const native::PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw;
    refuse_unknown(st, globals, self, name);
  }
  return found;
}

// `freq[-1] == "m"`: the registry's frequency decides by its last character
// (an exact str is read directly; anything else is indexed and compared).
bool is_minute(const State& st, PyObject* freq) {
  if (PyUnicode_CheckExact(freq)) {
    const long last = last_char(freq);
    if (last >= 0) return last == 'm';  // an empty str is indexed below, for its IndexError
  }
  Ref last = native::getitem(freq, st.int_minus_1.get());
  return native::compare(last.get(), st.str_m.get(), Py_EQ);
}

// `exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)`: minute
// indicators are evaluated afresh on every read.
Ref read_minute(State& st, PyObject* globals, const Lookup& found, PyObject* order_book_id) {
  Ref exec = st.exec_intraday_factor.get(globals);
  Ref calendar_dt = st.attr_calendar_dt.of(found.env.get());
  return native::call(exec.get(), found.factor, found.freq, order_book_id, calendar_dt);
}

// `self._cache`, read at each use as Python reads it (it may be a property).
Ref cache_of(const State& st, PyObject* self) { return st.attr_cache.of(self); }

// `key in self._cache`
bool is_cached(const State& st, PyObject* self, PyObject* key) {
  return native::contains(cache_of(st, self).get(), key);
}

// `self._cache[key] = value`
void store_in_cache(const State& st, PyObject* self, PyObject* key, PyObject* value) {
  native::check(PyObject_SetItem(cache_of(st, self).get(), key, value));
}

// `execute_factor(factor, [order_book_id], date, <end>)[order_book_id]`, the
// end date read by `end_date()` after execute_factor has been looked up.
template <class EndDate>
Ref compute_daily_series(State& st, PyObject* globals, const Lookup& found, PyObject* order_book_id,
                         EndDate end_date) {
  Ref execute = st.execute_factor.get(globals);
  Ref ids = native::new_list();
  native::append(ids.get(), order_book_id);
  Ref end = end_date();
  Ref df = native::call(execute.get(), found.factor, ids, found.date, end);
  return native::getitem(df.get(), order_book_id);
}

using DailyRead = Ref (*)(State& st, PyObject* globals, PyObject* self, const Lookup& found, PyObject* order_book_id,
                          PyObject* name);

// The body both decks share; `read_daily` is the deck's own daily branch.
Ref read_indicator(State& st, PyObject* globals, PyObject* self, PyObject* order_book_id, PyObject* name,
                   DailyRead read_daily) {
  const Lookup found = look_up(st, globals, self, name);
  if (is_minute(st, found.freq.get())) return read_minute(st, globals, found, order_book_id);
  return read_daily(st, globals, self, found, order_book_id, name);
}

Ref deck_get_indicator(PyObject* module, const Args& args, DailyRead read_daily) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  auto [self, order_book_id, name] = native::bind_all<3>(args, "OOO:_get_indicator", keywords);
  State& st = Module::of(module);  // first: a cleared module refuses before its dict is asked for
  return read_indicator(st, native::module_dict(module), self, order_book_id, name, read_daily);
}

// ---------------------------------------------------------------------------
// BTSignalDeck, the backtest deck: the instrument's series up to the
// backtest's end, by date

Ref backtest_read_daily(State& st, PyObject* globals, PyObject* self, const Lookup& found, PyObject* order_book_id,
                        PyObject* name) {
  Ref key = native::tuple_of(order_book_id, name);
  if (is_cached(st, self, key.get())) {
    Ref series = native::getitem(cache_of(st, self).get(), key.get());
    if (Ref value = st.dates.find(series.get(), found.date.get())) return value;
    return native::getitem(series.get(), found.date.get());
  }
  Ref series = compute_daily_series(st, globals, found, order_book_id, [&] {
    Ref config = native::getattr(found.env.get(), st.str_config.get());
    Ref base = native::getattr(config.get(), st.str_base.get());
    return native::getattr(base.get(), st.str_end_date.get());
  });
  store_in_cache(st, self, key.get(), series.get());
  st.dates.remember(series.get());
  return native::getitem(series.get(), found.date.get());
}

Ref backtest_get_indicator(PyObject* module, const Args& args) {
  return deck_get_indicator(module, args, backtest_read_daily);
}

// ---------------------------------------------------------------------------
// PTSignalDeck, the paper deck: one value per pair, computed for the first
// request's date

Ref first_value(const State& st, PyObject* series) {
  return native::getitem(native::getattr(series, st.str_iloc.get()).get(), st.int_0.get());
}

Ref paper_read_daily(State& st, PyObject* globals, PyObject* self, const Lookup& found, PyObject* order_book_id,
                     PyObject* name) {
  Ref key = native::tuple_of(order_book_id, name);
  if (is_cached(st, self, key.get())) return native::getitem(cache_of(st, self).get(), key.get());
  Ref series = compute_daily_series(st, globals, found, order_book_id, [&] { return found.date.copy(); });
  store_in_cache(st, self, key.get(), first_value(st, series.get()).get());
  return first_value(st, series.get());
}

Ref paper_get_indicator(PyObject* module, const Args& args) {
  return deck_get_indicator(module, args, paper_read_daily);
}

// ---------------------------------------------------------------------------
// SignalDeck.get_indicator

// `return self._get_indicator(order_book_id, name)`: when that finds one of
// this module's method objects on the class, its body runs directly, a deck's
// with the arguments as they are (they were bound here already).
Ref get_indicator(PyObject* module, const Args& args) {
  static const char* const keywords[] = {"self", "order_book_id", "name", nullptr};
  auto [self, order_book_id, name] = native::bind_all<3>(args, "OOO:get_indicator", keywords);
  State& st = Module::of(module);
  native::Method impl = st.attr_get_indicator.method_of(self);
  if (!impl.self || !st.methods.made(impl.callable.get())) return impl(order_book_id, name);

  const native::MethodBody body = native::MethodMaker::body_of(impl.callable.get());
  const DailyRead read_daily =
      body == backtest_get_indicator ? backtest_read_daily : body == paper_get_indicator ? paper_read_daily : nullptr;
  if (read_daily != nullptr) {
    Ref its_module = native::MethodMaker::module_of(impl.callable.get());  // NULL once cleared: run() refuses
    // the method objects of this module's type are this module's own
    if (its_module) return read_indicator(st, native::module_dict(module), self, order_book_id, name, read_daily);
  }
  PyObject* const stack[] = {self, order_book_id, name};
  return native::MethodMaker::run(impl.callable.get(), Args::of_vector(stack, 3, nullptr));
}

// ---------------------------------------------------------------------------
// Module: imports, then the three classes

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

// Runs `ask`; false when it raised an Exception, which is cleared. Anything
// else (KeyboardInterrupt, SystemExit) goes on.
template <class Ask>
bool asked(Ask ask) {
  try {
    ask();
    return true;
  } catch (const native::PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return false;
  }
}

// Where the one exact int 0 sits among the arguments of `node`, a
// (callable, args) pair of exact tuples as the walk reads nodes; -1 for any
// other shape, or when two arguments are 0 and either could be N.
Py_ssize_t zero_position(PyObject* node) {
  if (!PyTuple_CheckExact(node) || PyTuple_GET_SIZE(node) != 2) return -1;
  PyObject* node_args = PyTuple_GET_ITEM(node, 1);
  if (!PyCallable_Check(PyTuple_GET_ITEM(node, 0)) || !PyTuple_CheckExact(node_args)) return -1;
  Py_ssize_t found = -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(node_args); ++i) {
    if (!is_zero(PyTuple_GET_ITEM(node_args, i))) continue;
    if (found >= 0) return -1;
    found = i;
  }
  return found;
}

// The library promises its public operators, not the callables in their
// nodes, so each operator is asked once, at import, what it builds with N=0:
// `morvex.SUM(morvex.Pricing.close, 0).expr`. The question is ours: an
// operator that refuses it, or answers with a node we do not recognise, is
// not checked, and the import goes on.
void learn_whole_history(State& st, PyObject* globals) {
  Ref library, leaf;
  if (!asked([&] {
        library = Ref::steal(PyImport_ImportModuleLevelObject(st.str_morvex.get(), globals, nullptr, nullptr, 0));
        leaf = native::getattr(native::getattr(library.get(), st.str_Pricing.get()).get(), st.str_close.get());
      }))
    return;
  const std::array<const Ref*, 4> names{&st.str_SUM, &st.str_COUNT, &st.str_HHV, &st.str_LLV};
  for (std::size_t i = 0; i < names.size(); ++i) {
    WholeHistoryNode& known = st.whole_history[i];
    known.name = names[i]->get();
    asked([&] {
      Ref factor = native::call(native::getattr(library.get(), known.name).get(), leaf, st.int_0);
      Ref node = native::getattr(factor.get(), st.str_expr.get());
      const Py_ssize_t at = zero_position(node.get());
      if (at < 0) return;
      known.kernel = Ref::borrow(PyTuple_GET_ITEM(node.get(), 0));
      known.n_at = at;
    });
  }
}

// `ExecutionContext.enforce_phase(EXECUTION_PHASE.<phase>, ...)(function)`
Ref enforce_phase(State& st, PyObject* globals, std::initializer_list<const Ref*> phases, Ref function) {
  Ref enforce = native::getattr(st.ExecutionContext.get(globals).get(), st.str_enforce_phase.get());
  Ref phase_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(phases.size())));
  Py_ssize_t i = 0;
  for (const Ref* phase : phases) {  // the tuple is not seen by anyone before it is whole
    Ref member = native::getattr(st.EXECUTION_PHASE.get(globals).get(), phase->get());
    PyTuple_SET_ITEM(phase_args.get(), i++, member.release());
  }
  Ref decorator = Ref::steal(PyObject_Call(enforce.get(), phase_args.get(), nullptr));
  return native::call(decorator.get(), function);
}

// What help() and editors show for the two published methods.
constexpr const char* reg_indicator_doc =
    "Registers the indicator `name`; allowed only in init.\n"
    "\n"
    "name      any hashable key, registered once\n"
    "factor    a factor built from the formula names, e.g. MA(CLOSE, 5), or a\n"
    "          function with no arguments that returns one (called once)\n"
    "freq      \"1d\" (the default): computed by the factor library on daily bars,\n"
    "          post-adjusted; a string ending in \"m\" (\"1m\", \"5m\", ...):\n"
    "          evaluated on bars of that frequency on every read\n"
    "win_size  accepted and ignored\n"
    "\n"
    "A minute factor may use only the pricing leaves (OPEN, HIGH, LOW, CLOSE,\n"
    "VOLUME, AMOUNT and their *_unadjusted forms), no FIX, and no operator over\n"
    "every bar so far: SUM, COUNT, HHV and LLV with N=0 need a window of bars\n"
    "there. A refusal raises the host's VTInvalidArgument and registers nothing.";

constexpr const char* get_indicator_doc =
    "The value of the registered indicator `name` for one instrument; allowed in\n"
    "before_trading, handle_bar, handle_tick, the open auction and scheduled\n"
    "functions. An unknown name raises VTInvalidArgument (its notes name the\n"
    "registered ones and the closest).\n"
    "\n"
    "Daily (\"1d\"): the value as of the previous trading day, computed on\n"
    "post-adjusted prices (a backtest computes the instrument's series once, up\n"
    "to its end): on the trading day after a day without a bar (suspended, not\n"
    "yet listed, delisted) it reads NaN.\n"
    "\n"
    "Minute (\"5m\", ...): evaluated on every read from the bars of that\n"
    "frequency up to now, post-adjusted (*_unadjusted leaves raw). On a day\n"
    "without bars it repeats the last session's last value.\n"
    "\n"
    "bar.close and order prices are raw: compare an indicator with prices read\n"
    "the same way, e.g. register CLOSE itself and compare\n"
    "get_indicator(id, \"close\") with get_indicator(id, \"ma\").";

void define_signal_deck(PyObject* module, State& st, PyObject* globals) {
  const native::MethodMaker& m = st.methods;
  Ref init = m.make(module, deck_init, "__init__", "SignalDeck.__init__", "(self)");
  Ref reg = enforce_phase(st, globals, {&st.str_ON_INIT},
                          m.make(module, reg_indicator, "reg_indicator", "SignalDeck.reg_indicator",
                                 "(self, name, factor, freq='1d', win_size=None)", reg_indicator_doc));
  Ref get = enforce_phase(
      st, globals, {&st.str_BEFORE_TRADING, &st.str_ON_BAR, &st.str_ON_TICK, &st.str_OPEN_AUCTION, &st.str_SCHEDULED},
      m.make(module, get_indicator, "get_indicator", "SignalDeck.get_indicator", "(self, order_book_id, name)",
             get_indicator_doc));
  Ref impl = m.make(module, abstract_get_indicator, "_get_indicator", "SignalDeck._get_indicator",
                    "(self, order_book_id, name)");
  native::define_class(module, "SignalDeck", reinterpret_cast<PyObject*>(&PyType_Type), Ref::steal(PyTuple_New(0)),
                       {{"__init__", &init}, {"reg_indicator", &reg}, {"get_indicator", &get},
                        {"_get_indicator", &impl}});
}

void define_deck(PyObject* module, State& st, PyObject* globals, const char* name, const char* qualname,
                 native::MethodBody body) {
  Ref base = st.SignalDeck.get(globals);
  Ref impl = st.methods.make(module, body, "_get_indicator", qualname, "(self, order_book_id, name)");
  native::define_class(module, name, reinterpret_cast<PyObject*>(Py_TYPE(base.get())), native::tuple_of(base),
                       {{"_get_indicator", &impl}});
}

void fill_state(PyObject* module, State& st) {
  st.intern_names();
  st.int_0 = Ref::steal(PyLong_FromLong(0));
  st.int_minus_1 = Ref::steal(PyLong_FromLong(-1));
  st.methods.init("velotra_mod_morvex.signal_deck.function");

  PyObject* globals = native::module_dict(module);
  import_names(module);
  learn_whole_history(st, globals);
  define_signal_deck(module, st, globals);
  define_deck(module, st, globals, "BTSignalDeck", "BTSignalDeck._get_indicator", backtest_get_indicator);
  define_deck(module, st, globals, "PTSignalDeck", "PTSignalDeck._get_indicator", paper_get_indicator);
}

}  // namespace

NATIVE_MODULE_INIT(signal_deck) { return native::define_module<State, fill_state>("velotra_mod_morvex.signal_deck"); }
