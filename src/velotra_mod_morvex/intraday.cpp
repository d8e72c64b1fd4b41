// velotra_mod_morvex.intraday: a factor's value for one instrument at one
// time, from minute bars fetched through the host's data proxy.
//
// The module reads like this Python:
//
//     import numbers
//     from velotra.environment import Environment
//     from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
//     from morvex.utils import get_leaves, use_dma
//     from morvex.interface import LeafFactor
//
//     def _exec_expr(expr, context): ...
//     def exec_intraday_factor(factor, freq, order_book_id, dt): ...
//
// Every module-level name is read from the module's dict at each use.
#include "module.hpp"
#include "namespace.hpp"
#include "pyref.hpp"
#include "recursion.hpp"

#include <vector>

namespace {

using native::Ref;

struct State {
  // names read from the module namespace
  Ref numbers, Real, LeafFactor, exec_expr, Environment, get_instance, UNADJUSTED_PRICING_FACTORS, get_leaves,
      use_dma;
  // attribute and keyword names
  Ref data_proxy, history_bars, shift, expr, name, get, adjust_type;
  // constant values
  Ref none, post, one, dma_bars, last_index, without_suffix;
  // what the module bound at import, for the fast paths
  Ref own_numbers, own_numbers_dict, own_real, own_exec_expr;

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&numbers, &Real, &LeafFactor, &exec_expr, &Environment, &get_instance,
                   &UNADJUSTED_PRICING_FACTORS, &get_leaves, &use_dma, &data_proxy, &history_bars, &shift, &expr,
                   &name, &get, &adjust_type, &none, &post, &one, &dma_bars, &last_index, &without_suffix,
                   &own_numbers, &own_numbers_dict, &own_real, &own_exec_expr})
      f(*r);
  }
};

using Module = native::ModuleState<State>;

// ---------------------------------------------------------------------------
// _exec_expr

Ref exec_expr(PyObject* module, State& st, PyObject* expr, PyObject* context);

// isinstance(expr, numbers.Real), skipping the ABC machinery for exact int,
// float and bool while `numbers` and its `Real` are the ones imported: those
// types are registered with Real for good.
bool is_real_number(PyObject* globals, State& st, PyObject* expr) {
  Ref numbers = native::lookup_global(globals, st.numbers.get());
  Ref real;
  if (numbers.get() == st.own_numbers.get()) {
    PyObject* found = PyDict_GetItemWithError(st.own_numbers_dict.get(), st.Real.get());
    real = found ? Ref::borrow(found) : native::getattr(numbers.get(), st.Real.get());
  } else {
    real = native::getattr(numbers.get(), st.Real.get());
  }
  if (real.get() == st.own_real.get() && (PyLong_CheckExact(expr) || PyFloat_CheckExact(expr) || PyBool_Check(expr)))
    return true;
  return native::isinstance(expr, real.get());
}

bool is_leaf(PyObject* globals, State& st, PyObject* expr) {
  Ref leaf_class = native::lookup_global(globals, st.LeafFactor.get());
  return native::isinstance(expr, leaf_class.get());
}

[[noreturn]] void raise_need_more_values(Py_ssize_t count) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
  native::propagate();
}

[[noreturn]] void raise_too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
  native::propagate();
}

struct OperatorNode {
  Ref func, args;
};

// `func, args = expr`: a plain tuple by its size, a subclass by iterating it
// (it may define its own __iter__).
OperatorNode unpack_node(PyObject* expr) {
  if (PyTuple_CheckExact(expr)) {
    const Py_ssize_t size = PyTuple_Size(expr);
    if (size > 2) raise_too_many_values();
    if (size < 2) raise_need_more_values(size);
    return {Ref::borrow(PyTuple_GetItem(expr, 0)), Ref::borrow(PyTuple_GetItem(expr, 1))};
  }
  Ref it = Ref::steal(PyObject_GetIter(expr));
  Ref items[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) native::propagate();
      raise_need_more_values(i);
    }
    items[i] = Ref::steal(item);
  }
  if (PyObject* extra = PyIter_Next(it.get())) {
    Ref drop = Ref::steal(extra);
    raise_too_many_values();
  }
  if (PyErr_Occurred()) native::propagate();
  return {std::move(items[0]), std::move(items[1])};
}

// One sub-expression through the module's `_exec_expr`: a direct call while
// that is still this module's own function.
Ref exec_sub_expr(PyObject* module, PyObject* globals, State& st, PyObject* arg, PyObject* context) {
  Ref exec = native::lookup_global(globals, st.exec_expr.get());
  if (exec.get() == st.own_exec_expr.get()) return exec_expr(module, st, arg, context);
  return native::call_args(exec.get(), Ref::borrow(arg), Ref::borrow(context));
}

// `func(*[_exec_expr(arg, context) for arg in args])`
Ref apply_operator(PyObject* module, PyObject* globals, State& st, const OperatorNode& node, PyObject* context) {
  std::vector<Ref> values;
  if (PyTuple_CheckExact(node.args.get())) {
    const Py_ssize_t size = PyTuple_Size(node.args.get());
    values.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i)
      values.push_back(exec_sub_expr(module, globals, st, PyTuple_GetItem(node.args.get(), i), context));
  } else {
    Ref it = Ref::steal(PyObject_GetIter(node.args.get()));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref arg = Ref::steal(item);
      values.push_back(exec_sub_expr(module, globals, st, arg.get(), context));
    }
    if (PyErr_Occurred()) native::propagate();
  }
  Ref call_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i)
    native::check(PyTuple_SetItem(call_args.get(), static_cast<Py_ssize_t>(i), values[i].release()));
  return native::call(node.func.get(), call_args.get());
}

Ref exec_expr(PyObject* module, State& st, PyObject* expr, PyObject* context) {
  native::RecursionGuard guard;
  PyObject* globals = native::module_dict(module);
  if (is_real_number(globals, st, expr)) return Ref::borrow(expr);
  if (is_leaf(globals, st, expr)) return Ref::steal(PyObject_CallMethodObjArgs(context, st.get.get(), expr, nullptr));
  if (!PyTuple_Check(expr)) return Ref::borrow(expr);
  const OperatorNode node = unpack_node(expr);
  return apply_operator(module, globals, st, node, context);
}

PyObject* py_exec_expr(PyObject* module, PyObject* args, PyObject* kwargs) {
  return native::boundary([&] {
    static const char* keywords[] = {"expr", "context", nullptr};
    PyObject *expr = nullptr, *context = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_exec_expr", const_cast<char**>(keywords), &expr, &context))
      native::propagate();
    return exec_expr(module, Module::of(module), expr, context);
  });
}

// ---------------------------------------------------------------------------
// exec_intraday_factor

// factor.shift + 1, and 126 more bars when the factor smooths recursively.
Ref bars_needed(PyObject* globals, State& st, PyObject* factor) {
  Ref shift = native::getattr(factor, st.shift.get());
  Ref bar_count = Ref::steal(PyNumber_Add(shift.get(), st.one.get()));
  Ref use_dma = native::lookup_global(globals, st.use_dma.get());
  if (native::truth(native::call_args(use_dma.get(), Ref::borrow(factor)).get()))
    bar_count = Ref::steal(PyNumber_InPlaceAdd(bar_count.get(), st.dma_bars.get()));
  return bar_count;
}

// The leaves whose name is (or is not) one of the unadjusted pricing names,
// in the order get_leaves gave them.
Ref leaves_of_kind(PyObject* globals, State& st, PyObject* leaves, bool unadjusted) {
  Ref selected = native::new_list();
  Ref it = Ref::steal(PyObject_GetIter(leaves));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref leaf = Ref::steal(item);
    Ref name = native::getattr(leaf.get(), st.name.get());
    Ref names = native::lookup_global(globals, st.UNADJUSTED_PRICING_FACTORS.get());
    if (native::contains(names.get(), name.get()) == unadjusted) native::append(selected.get(), leaf.get());
  }
  if (PyErr_Occurred()) native::propagate();
  return selected;
}

// The bar field of a leaf: an unadjusted leaf's name without "_unadjusted".
Ref field_name(State& st, PyObject* leaf, bool unadjusted) {
  Ref name = native::getattr(leaf, st.name.get());
  if (!unadjusted) return name;
  return native::getitem(name.get(), st.without_suffix.get());
}

struct BarRequest {
  PyObject* data_proxy;
  PyObject* order_book_id;
  PyObject* bar_count;
  PyObject* freq;
  PyObject* dt;
};

// One history_bars call for all `leaves` of one adjustment kind; each leaf's
// series goes into the context.
void fetch_leaves(State& st, const BarRequest& req, PyObject* leaves, bool unadjusted, PyObject* context) {
  const Py_ssize_t count = PyList_Size(leaves);
  if (count == 0) return;
  Ref history_bars = native::getattr(req.data_proxy, st.history_bars.get());
  Ref fields = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i)
    native::append(fields.get(), field_name(st, PyList_GetItem(leaves, i), unadjusted).get());

  Ref args = native::tuple_of(Ref::borrow(req.order_book_id), Ref::borrow(req.bar_count), Ref::borrow(req.freq),
                              fields, Ref::borrow(req.dt));
  Ref kwargs = native::new_dict();
  native::setitem(kwargs.get(), st.adjust_type.get(), unadjusted ? st.none.get() : st.post.get());
  Ref bars = native::call(history_bars.get(), args.get(), kwargs.get());

  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref series = native::getitem(bars.get(), PyList_GetItem(fields.get(), i));
    native::setitem(context, PyList_GetItem(leaves, i), series.get());
  }
}

Ref exec_intraday_factor(PyObject* module, PyObject* factor, PyObject* freq, PyObject* order_book_id, PyObject* dt) {
  State& st = Module::of(module);
  PyObject* globals = native::module_dict(module);

  Ref environment = native::lookup_global(globals, st.Environment.get());
  Ref env = native::call0(native::getattr(environment.get(), st.get_instance.get()).get());
  Ref data_proxy = native::getattr(env.get(), st.data_proxy.get());

  Ref get_leaves = native::lookup_global(globals, st.get_leaves.get());
  Ref leaves = native::call_args(get_leaves.get(), Ref::borrow(factor));
  Ref bar_count = bars_needed(globals, st, factor);
  Ref context = native::new_dict();
  const BarRequest request{data_proxy.get(), order_book_id, bar_count.get(), freq, dt};

  Ref unadjusted = leaves_of_kind(globals, st, leaves.get(), true);
  fetch_leaves(st, request, unadjusted.get(), true, context.get());
  Ref adjusted = leaves_of_kind(globals, st, leaves.get(), false);
  fetch_leaves(st, request, adjusted.get(), false, context.get());

  Ref expr = native::getattr(factor, st.expr.get());
  Ref exec = native::lookup_global(globals, st.exec_expr.get());
  Ref result = exec.get() == st.own_exec_expr.get()
                   ? exec_expr(module, st, expr.get(), context.get())
                   : native::call_args(exec.get(), expr, context);
  return native::getitem(result.get(), st.last_index.get());
}

PyObject* py_exec_intraday_factor(PyObject* module, PyObject* args, PyObject* kwargs) {
  return native::boundary([&] {
    static const char* keywords[] = {"factor", "freq", "order_book_id", "dt", nullptr};
    PyObject *factor = nullptr, *freq = nullptr, *order_book_id = nullptr, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:exec_intraday_factor", const_cast<char**>(keywords),
                                     &factor, &freq, &order_book_id, &dt))
      native::propagate();
    return exec_intraday_factor(module, factor, freq, order_book_id, dt);
  });
}

// ---------------------------------------------------------------------------
// Module

PyMethodDef functions[] = {
    {"_exec_expr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_exec_expr)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"exec_intraday_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_exec_intraday_factor)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void fill_state(PyObject* module, State& st) {
  using native::intern;
  st.numbers = intern("numbers");
  st.Real = intern("Real");
  st.LeafFactor = intern("LeafFactor");
  st.exec_expr = intern("_exec_expr");
  st.Environment = intern("Environment");
  st.get_instance = intern("get_instance");
  st.UNADJUSTED_PRICING_FACTORS = intern("UNADJUSTED_PRICING_FACTORS");
  st.get_leaves = intern("get_leaves");
  st.use_dma = intern("use_dma");
  st.data_proxy = intern("data_proxy");
  st.history_bars = intern("history_bars");
  st.shift = intern("shift");
  st.expr = intern("expr");
  st.name = intern("name");
  st.get = intern("get");
  st.adjust_type = intern("adjust_type");
  st.none = intern("none");
  st.post = intern("post");
  st.one = Ref::steal(PyLong_FromLong(1));
  st.dma_bars = Ref::steal(PyLong_FromLong(126));
  st.last_index = Ref::steal(PyLong_FromLong(-1));
  Ref cut = Ref::steal(PyLong_FromLong(-11));
  st.without_suffix = Ref::steal(PySlice_New(nullptr, cut.get(), nullptr));

  st.own_numbers = native::import_module(module, "numbers");
  st.own_numbers_dict = Ref::borrow(native::module_dict(st.own_numbers.get()));
  st.own_real = native::getattr(st.own_numbers.get(), st.Real.get());
  native::import_from(module, "velotra.environment", 0, {"Environment"});
  native::import_from(module, "morvex.engine_v2.exec_context", 0, {"UNADJUSTED_PRICING_FACTORS"});
  native::import_from(module, "morvex.utils", 0, {"get_leaves", "use_dma"});
  native::import_from(module, "morvex.interface", 0, {"LeafFactor"});
  native::check(PyModule_AddFunctions(module, functions));
  st.own_exec_expr = native::getattr(module, st.exec_expr.get());
}

int exec_module(PyObject* module) { return Module::exec(module, fill_state); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velotra_mod_morvex.intraday",
    nullptr,
    sizeof(State),
    nullptr,
    slots,
    Module::traverse,
    Module::clear,
    Module::free,
};

}  // namespace

PyMODINIT_FUNC PyInit_intraday(void) { return PyModuleDef_Init(&module_def); }
