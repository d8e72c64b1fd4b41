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
//     def _exec_expr(expr, context):
//         if isinstance(expr, numbers.Real):
//             return expr
//         if isinstance(expr, LeafFactor):
//             return context.get(expr)
//         if not isinstance(expr, tuple):
//             return expr
//         func, args = expr
//         return func(*[_exec_expr(arg, context) for arg in args])
//
//     def exec_intraday_factor(factor, freq, order_book_id, dt): ...
//
// Every module-level name is read from the module's dict at each use.
#include "args.hpp"
#include "call.hpp"
#include "imports.hpp"
#include "module.hpp"
#include "pyref.hpp"
#include "recursion.hpp"
#include "shape_memory.hpp"
#include "stack.hpp"
#include "unpack.hpp"

#include <cstddef>

namespace {

using native::Shape;
using native::Ref;

#define INTRADAY_STATE(GLOBAL, STRING)                                    \
  GLOBAL(numbers)                                                         \
  GLOBAL(LeafFactor)                                                      \
  GLOBAL(_exec_expr)                                                      \
  GLOBAL(Environment)                                                     \
  GLOBAL(UNADJUSTED_PRICING_FACTORS)                                      \
  GLOBAL(get_leaves)                                                      \
  GLOBAL(use_dma)                                                         \
  GLOBAL(Real) /* read in the original numbers' dict, not the module's */ \
  STRING(str_get_instance, "get_instance")                                \
  STRING(str_data_proxy, "data_proxy")                                    \
  STRING(str_history_bars, "history_bars")                                \
  STRING(str_shift, "shift")                                              \
  STRING(str_expr, "expr")                                                \
  STRING(str_name, "name")                                                \
  STRING(str_get, "get")                                                  \
  STRING(str_none, "none")                                                \
  STRING(str_post, "post")

struct State {
  static constexpr const char* module_name = "velotra_mod_morvex.intraday";
  bool ready = false;
  INTRADAY_STATE(NATIVE_GLOBAL_FIELD, NATIVE_STRING_FIELD)
  Ref kwnames_adjust_type;  // ("adjust_type",): history_bars' one keyword
  Ref int_1, int_126, int_minus_1;
  Ref slice_without_suffix;  // [:-11], "close_unadjusted" -> "close"
  // what the module bound at import, for the fast paths
  Ref own_numbers, own_numbers_dict, own_real, own_exec_expr;
#ifdef NATIVE_SHAPE_MEMORY
  native::ShapeMemory shapes;
#endif

  void intern_names() { INTRADAY_STATE(NATIVE_GLOBAL_INIT, NATIVE_STRING_INIT) }

  template <class F>
  void for_each(F f) {
    INTRADAY_STATE(NATIVE_GLOBAL_VISIT, NATIVE_STRING_VISIT)
    for (Ref* r : {&kwnames_adjust_type, &int_1, &int_126, &int_minus_1, &slice_without_suffix, &own_numbers,
                   &own_numbers_dict, &own_real, &own_exec_expr})
      f(*r);
#ifdef NATIVE_SHAPE_MEMORY
    shapes.for_each(f);
#endif
  }
};

using Module = native::ModuleState<State>;

// ---------------------------------------------------------------------------
// _exec_expr: the tests of one node

// `numbers.Real`, as the module reads it now.
Ref real_class(State& st, PyObject* globals) {
  Ref numbers = st.numbers.get(globals);
  if (numbers.get() == st.own_numbers.get()) {
    if (PyObject* real = st.Real.find(native::module_dict(numbers.get()))) return Ref::borrow(real);
    if (PyErr_Occurred()) native::propagate();
  }
  return native::getattr(numbers.get(), st.Real.name().get());
}

// Tests 1 and 2 of _exec_expr: isinstance(expr, numbers.Real), then
// isinstance(expr, LeafFactor). Exact int, float and bool are registered with
// the original Real for good; other types are answered by the shape memory
// where it is sure, else by isinstance itself.
Shape shape_by_asking(State& st, PyObject* globals, PyObject* expr);

Shape shape_of(State& st, PyObject* globals, PyObject* expr) {
  // The common case, answered without running any code: the names are bound
  // to the objects last found there (held by the state and the memory), and
  // the memory knows the type.
  if (st.numbers.bound_to(globals, st.own_numbers.get()) &&
      st.Real.bound_to(st.own_numbers_dict.get(), st.own_real.get())) {
    if (PyLong_CheckExact(expr) || PyFloat_CheckExact(expr) || PyBool_Check(expr)) return Shape::constant;
#if defined(NATIVE_SHAPE_MEMORY) && !defined(VMM_NO_SHAPE_MEMORY)
    PyObject* leaf_class = st.shapes.leaf_class();
    if (leaf_class != nullptr && st.LeafFactor.bound_to(globals, leaf_class)) {
      const Shape known = st.shapes.find(Py_TYPE(expr), st.own_real.get(), leaf_class);
      if (known != Shape::unknown) return known;
    }
#endif
  }
  return shape_by_asking(st, globals, expr);
}

// The same, each name read and each class asked as _exec_expr does.
Shape shape_by_asking(State& st, PyObject* globals, PyObject* expr) {
  Ref real = real_class(st, globals);
  if (real.get() == st.own_real.get() && (PyLong_CheckExact(expr) || PyFloat_CheckExact(expr) || PyBool_Check(expr)))
    return Shape::constant;

  Ref leaf_class = Ref::borrow_or_null(st.LeafFactor.find(globals));  // held: code may rebind LeafFactor
  if (!leaf_class && PyErr_Occurred()) native::propagate();
#if defined(NATIVE_SHAPE_MEMORY) && !defined(VMM_NO_SHAPE_MEMORY)  // the macro: for measuring what it saves
  native::ShapeMemory::Candidate candidate = st.shapes.candidate(Py_TYPE(expr), real.get(), leaf_class.get());
#endif
  Shape shape = Shape::constant;
  Ref asked_leaf_class = Ref::borrow_or_null(leaf_class.get());
  if (!native::isinstance(expr, real.get())) {
    asked_leaf_class = st.LeafFactor.get(globals);
    shape = native::isinstance(expr, asked_leaf_class.get()) ? Shape::leaf : Shape::other;
  }
#if defined(NATIVE_SHAPE_MEMORY) && !defined(VMM_NO_SHAPE_MEMORY)
  // recorded only when the answers came from the classes the memory is
  // asked with, for the type expr still has (the memory checks the rest)
  if (asked_leaf_class.get() == leaf_class.get() && candidate.type.get() == reinterpret_cast<PyObject*>(Py_TYPE(expr)))
    st.shapes.remember(candidate, shape, real.get(), leaf_class.get());
#endif
  return shape;
}

// context.get(expr); an exact dict is asked directly, as dict.get would.
Ref context_get(State& st, PyObject* context, PyObject* expr) {
  if (PyDict_CheckExact(context)) {
    if (PyObject* value = PyDict_GetItemWithError(context, expr)) return Ref::borrow(value);
    if (PyErr_Occurred()) native::propagate();
    return Ref::borrow(Py_None);
  }
  return native::get_method(context, st.str_get.get())(expr);
}

// isinstance(expr, tuple): a real tuple, or an object whose __class__ says so.
bool is_tuple(PyObject* expr) {
  return PyTuple_Check(expr) || native::isinstance(expr, reinterpret_cast<PyObject*>(&PyTuple_Type));
}

// ---------------------------------------------------------------------------
// _exec_expr: the tree, without C recursion
//
// An Evaluation keeps the operator nodes whose arguments are being evaluated
// (`open_`) and, on one stack, the values of their arguments so far
// (`values_`): each node's values sit after a spare slot that the call may
// borrow (vectorcall's argument offset). When a node's arguments are done, its
// function is called straight from that stack: no argument tuple exists
// while the arguments are evaluated, so Python code can never see one
// half-filled. Each open node counts as one level against the recursion
// limit, as the Python function's frames would.

class Evaluation {
 public:
  Evaluation(PyObject* globals, State& st, PyObject* context)
      : globals_(globals), st_(st), context_(context), depth_(native::TreeDepth::of_this_thread()) {}
  ~Evaluation() {
    depth_ -= static_cast<int>(open_.size());
    while (!open_.empty()) open_.pop_back();
    drop_values(0);
  }
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  Ref run(PyObject* expr) {
    Ref value = start(expr);
    for (;;) {
      if (value) {
        if (open_.empty()) return value;
        values_.push_back(value.get());
        value.release();  // now owned by values_
      }
      value = advance();
    }
  }

 private:
  struct OpenNode {
    Ref func;
    Ref args;              // the argument tuple, or an iterator over the arguments
    Py_ssize_t next = -1;  // index of the next argument in `args`; -1: `args` is an iterator
    std::size_t base = 0;  // this node's spare slot on values_; its values follow
  };

  // The first part of _exec_expr(expr, context): the value of a constant, a
  // leaf or a literal, or nothing when expr is an operator node, which is
  // then open. Each call is one level while it runs; an open node keeps it.
  Ref start(PyObject* expr) {
    native::TreeDepth::enter(depth_);
    struct Level {
      int& depth;
      bool kept = false;
      ~Level() {
        if (!kept) --depth;
      }
    } level{depth_};
    switch (shape_of(st_, globals_, expr)) {
      case Shape::constant:
        return Ref::borrow(expr);
      case Shape::leaf:
        return context_get(st_, context_, expr);
      default:
        break;
    }
    if (!is_tuple(expr)) return Ref::borrow(expr);
    native::Pair node = native::unpack_pair(expr);  // func, args = expr
    OpenNode open{std::move(node.first), Ref(), -1, values_.size()};
    if (PyTuple_CheckExact(node.second.get())) {
      open.args = std::move(node.second);
      open.next = 0;
    } else {
      open.args = Ref::steal(PyObject_GetIter(node.second.get()));
    }
    values_.push_back(nullptr);
    open_.push_back(std::move(open));
    level.kept = true;
    return Ref();
  }

  // One step for the innermost open node: start its next argument, or call
  // its function when the arguments are done. A value, or nothing when a
  // new node was opened.
  Ref advance() {
    const bool from_iterator = open_.back().next < 0;
    Ref arg = next_argument(open_.back());
    if (!arg) return finish();
    // the module's own function, found in its dict, is the common case: no
    // reference is taken for a comparison
    if (!st_._exec_expr.bound_to(globals_, st_.own_exec_expr.get())) {
      PyObject* exec = st_._exec_expr.find(globals_);
      if (exec == nullptr && PyErr_Occurred()) native::propagate();
      if (exec != st_.own_exec_expr.get()) {
        Ref other = exec != nullptr ? Ref::borrow(exec) : st_._exec_expr.get(globals_);  // builtins, or NameError
        return native::call(other.get(), arg, context_);
      }
    }
    Ref value = start(arg.get());
    if (from_iterator) arg.reset();  // the iterator's item may go now, and its finalizer run
    return value;
  }

  static Ref next_argument(OpenNode& node) {
    if (node.next >= 0) {
      if (node.next >= PyTuple_GET_SIZE(node.args.get())) return Ref();
      return Ref::borrow(PyTuple_GET_ITEM(node.args.get(), node.next++));
    }
    if (PyObject* item = PyIter_Next(node.args.get())) return Ref::steal(item);
    if (PyErr_Occurred()) native::propagate();
    return Ref();
  }

  // `func(*values)` for the innermost node, which then closes (its level
  // counts until func returns, as the Python frame would).
  Ref finish() {
    const std::size_t base = open_.back().base;
    PyObject* const* args = values_.data() + base + 1;
    const std::size_t count = values_.size() - base - 1;
    Ref result = Ref::steal_or_null(
        native::raw_vectorcall(open_.back().func.get(), args, count | native::kArgumentsOffset, nullptr));
    OpenNode closed = open_.pop_back();
    --depth_;
    drop_values(base);
    if (!result) native::propagate();
    return result;
  }

  void drop_values(std::size_t base) noexcept {
    while (values_.size() > base) Py_XDECREF(values_.pop_back());
  }

  PyObject* globals_;
  State& st_;
  PyObject* context_;
  int& depth_;  // this thread's open tree levels
  native::InlineStack<OpenNode, 16> open_;
  native::InlineStack<PyObject*, 32> values_;  // owned references; a spare slot (NULL) before each node's values
};

}  // namespace

namespace {

// `_exec_expr(expr, context)` of this module. Python code may call back into
// it from an operator; each such entry keeps enough C stack free.
Ref exec_expr(PyObject* module, State& st, PyObject* expr, PyObject* context) {
  native::StackGuard::check();
  return Evaluation(native::module_dict(module), st, context).run(expr);
}

Ref py_exec_expr(PyObject* module, const native::Args& args) {
  static const char* const keywords[] = {"expr", "context", nullptr};
  auto [expr, context] = native::bind_all<2>(args, "OO:_exec_expr", keywords);
  return exec_expr(module, Module::of(module), expr, context);
}

// ---------------------------------------------------------------------------
// exec_intraday_factor

// factor.shift + 1, and 126 more bars when the factor smooths recursively.
Ref bars_needed(State& st, PyObject* globals, PyObject* factor) {
  Ref shift = native::getattr(factor, st.str_shift.get());
  Ref bar_count = Ref::steal(PyNumber_Add(shift.get(), st.int_1.get()));
  Ref use_dma = st.use_dma.get(globals);
  if (native::truth(native::call(use_dma.get(), factor).get()))
    bar_count = Ref::steal(PyNumber_InPlaceAdd(bar_count.get(), st.int_126.get()));
  return bar_count;
}

// The leaves whose name is (or is not) one of the unadjusted pricing names,
// in the order get_leaves gave them.
Ref leaves_of_kind(State& st, PyObject* globals, PyObject* leaves, bool unadjusted) {
  Ref selected = native::new_list();
  Ref it = Ref::steal(PyObject_GetIter(leaves));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref leaf = Ref::steal(item);
    Ref name = native::getattr(leaf.get(), st.str_name.get());
    Ref names = st.UNADJUSTED_PRICING_FACTORS.get(globals);
    if (native::contains(names.get(), name.get()) == unadjusted) native::append(selected.get(), leaf.get());
  }
  if (PyErr_Occurred()) native::propagate();
  return selected;
}

// The bar field of a leaf: an unadjusted leaf's name without "_unadjusted".
Ref field_name(State& st, PyObject* leaf, bool unadjusted) {
  Ref name = native::getattr(leaf, st.str_name.get());
  if (!unadjusted) return name;
  return native::getitem(name.get(), st.slice_without_suffix.get());
}

struct BarRequest {
  PyObject* data_proxy;
  PyObject* order_book_id;
  PyObject* bar_count;
  PyObject* freq;
  PyObject* dt;
};

// One history_bars call for all `leaves` (a list we made) of one adjustment
// kind; each leaf's series goes into the context, found under the leaf's own
// field name: the host gets a list of them that it may change as it likes.
void fetch_leaves(State& st, const BarRequest& req, PyObject* leaves, bool unadjusted, PyObject* context) {
  const Py_ssize_t count = PyList_GET_SIZE(leaves);
  if (count == 0) return;
  native::Method history_bars = native::get_method(req.data_proxy, st.str_history_bars.get());
  Ref fields = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i)
    native::append(fields.get(), field_name(st, PyList_GET_ITEM(leaves, i), unadjusted).get());
  Ref names = Ref::steal(PyList_AsTuple(fields.get()));

  PyObject* adjust_type = unadjusted ? st.str_none.get() : st.str_post.get();
  Ref bars = history_bars.call_with_keyword(st.kwnames_adjust_type.get(), req.order_book_id, req.bar_count,
                                            req.freq, fields, req.dt, adjust_type);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref series = native::getitem(bars.get(), PyTuple_GET_ITEM(names.get(), i));
    native::setitem(context, PyList_GET_ITEM(leaves, i), series.get());
  }
}

Ref exec_intraday_factor(PyObject* module, PyObject* factor, PyObject* freq, PyObject* order_book_id, PyObject* dt) {
  State& st = Module::of(module);
  PyObject* globals = native::module_dict(module);

  Ref environment = st.Environment.get(globals);
  Ref env = native::get_method(environment.get(), st.str_get_instance.get())();
  Ref data_proxy = native::getattr(env.get(), st.str_data_proxy.get());

  Ref get_leaves = st.get_leaves.get(globals);
  Ref leaves = native::call(get_leaves.get(), factor);
  Ref bar_count = bars_needed(st, globals, factor);
  Ref context = native::new_dict();
  const BarRequest request{data_proxy.get(), order_book_id, bar_count.get(), freq, dt};

  Ref unadjusted = leaves_of_kind(st, globals, leaves.get(), true);
  fetch_leaves(st, request, unadjusted.get(), true, context.get());
  Ref adjusted = leaves_of_kind(st, globals, leaves.get(), false);
  fetch_leaves(st, request, adjusted.get(), false, context.get());

  // `_exec_expr(factor.expr, context)`: the function is looked up before its argument is read
  Ref exec = st._exec_expr.get(globals);
  Ref expr = native::getattr(factor, st.str_expr.get());
  Ref result = exec.get() == st.own_exec_expr.get() ? exec_expr(module, st, expr.get(), context.get())
                                                     : native::call(exec.get(), expr, context);
  return native::getitem(result.get(), st.int_minus_1.get());
}

Ref py_exec_intraday_factor(PyObject* module, const native::Args& args) {
  static const char* const keywords[] = {"factor", "freq", "order_book_id", "dt", nullptr};
  auto [factor, freq, order_book_id, dt] = native::bind_all<4>(args, "OOOO:exec_intraday_factor", keywords);
  return exec_intraday_factor(module, factor, freq, order_book_id, dt);
}

// ---------------------------------------------------------------------------
// Module

template <Ref (*body)(PyObject*, const native::Args&)>
PyObject* fast_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return native::boundary([&] { return body(module, native::Args::of_vector(args, nargs, kwnames)); });
}

// The docs hold only text signatures (for inspect and stub checkers):
// __doc__ reads None.
PyMethodDef functions[] = {
    {"_exec_expr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<py_exec_expr>)),
     METH_FASTCALL | METH_KEYWORDS, "_exec_expr($module, expr, context)\n--\n\n"},
    {"exec_intraday_factor",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<py_exec_intraday_factor>)),
     METH_FASTCALL | METH_KEYWORDS, "exec_intraday_factor($module, factor, freq, order_book_id, dt)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void fill_state(PyObject* module, State& st) {
  st.intern_names();
  st.kwnames_adjust_type = native::tuple_of(native::intern("adjust_type"));
  st.int_1 = Ref::steal(PyLong_FromLong(1));
  st.int_126 = Ref::steal(PyLong_FromLong(126));
  st.int_minus_1 = Ref::steal(PyLong_FromLong(-1));
  Ref cut = Ref::steal(PyLong_FromLong(-11));
  st.slice_without_suffix = Ref::steal(PySlice_New(nullptr, cut.get(), nullptr));

  st.own_numbers = native::import_module(module, "numbers");
  st.own_numbers_dict = Ref::borrow(native::module_dict(st.own_numbers.get()));  // a module keeps its dict
  st.own_real = native::getattr(st.own_numbers.get(), st.Real.name().get());
#ifdef NATIVE_SHAPE_MEMORY
  st.shapes.init(st.own_real.get());
#endif
  native::import_from(module, "velotra.environment", 0, {"Environment"});
  native::import_from(module, "morvex.engine_v2.exec_context", 0, {"UNADJUSTED_PRICING_FACTORS"});
  native::import_from(module, "morvex.utils", 0, {"get_leaves", "use_dma"});
  native::import_from(module, "morvex.interface", 0, {"LeafFactor"});
  native::check(PyModule_AddFunctions(module, functions));
  st.own_exec_expr = native::getattr(module, st._exec_expr.name().get());
}

}  // namespace

NATIVE_MODULE_INIT(intraday) { return native::define_module<State, fill_state>("velotra_mod_morvex.intraday"); }
