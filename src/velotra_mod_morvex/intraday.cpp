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
#include "args.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyref.hpp"
#include "recursion.hpp"
#include "unpack.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace {

using native::Ref;

// What the first two tests of _exec_expr decide about a node.
enum class Shape : unsigned char {
  unknown,
  constant,  // isinstance(expr, numbers.Real)
  leaf,      // isinstance(expr, LeafFactor)
  other,     // neither: an operator node or a literal
};

// Remembers, per type, what isinstance(expr, numbers.Real) and
// isinstance(expr, LeafFactor) answered. Both are ABCs, and one check through
// ABCMeta costs about as much as the rest of a node. An ABC caches each answer
// itself, per class: for good when positive, until the next registration
// anywhere (abc.get_cache_token() moves) when negative. So an answer may be
// replayed while the classes and their metaclass are the same objects, the
// metaclass still has the standard __instancecheck__ and __subclasscheck__,
// the token is unchanged and the type cannot report another __class__ (the ABC
// reads instance.__class__). The caller checks all but the last; the cache
// checks the type.
// What ShapeCache needs to tell whether a type can lie about __class__.
struct HonestTypes {
  Ref class_name, mro_name, dict_name;
  Ref builtins;  // a tuple of the built-in types that report their own __class__

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&class_name, &mro_name, &dict_name, &builtins}) f(*r);
  }
};

class ShapeCache {
 public:
  // The remembered shape of an instance of `type`, or Shape::unknown.
  Shape find(PyTypeObject* type, PyObject* leaf_class, long long token) const {
    if (leaf_class != leaf_class_.get() || token != token_) return Shape::unknown;
    const Entry* e = entry_of(type);
    if (e == nullptr || !e->holds(type) || !still_honest(type)) return Shape::unknown;
    return e->shape;
  }

  // `facts` names the built-in types known to report their own __class__.
  void remember(PyTypeObject* type, Shape shape, PyObject* leaf_class, long long token, const HonestTypes& facts) {
    if (leaf_class != leaf_class_.get() || token != token_) {
      for (Entry& e : table_) e = Entry{};
      leaf_class_ = Ref::borrow(leaf_class);
      token_ = token;
    }
    if (!cannot_lie(type, facts)) return;
    Entry e;
    e.type = type;
    e.shape = shape;
    // a class may die and another take its address
    if (is_heap_type(type)) e.alive = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
    *place_for(type) = std::move(e);
  }

  template <class F>
  void for_each(F f) {
    f(leaf_class_);
    for (Entry& e : table_) f(e.alive);
  }

 private:
  struct Entry {
    PyTypeObject* type = nullptr;  // identity only; `alive` tells whether it is still that type
    Ref alive;                     // weak reference, heap types only
    Shape shape = Shape::unknown;

    bool holds(PyTypeObject* t) const {
      return type == t && (!alive || PyWeakref_GetObject(alive.get()) == reinterpret_cast<PyObject*>(t));
    }
    bool free() const { return type == nullptr || (alive && PyWeakref_GetObject(alive.get()) == Py_None); }
  };
  // Open addressing: a type lives in one of kProbes slots from its home
  // slot, at most once, so that a few busy types never evict each other.
  static constexpr int kBits = 6;
  static constexpr std::size_t kSize = std::size_t{1} << kBits, kProbes = 8;

  static std::size_t home(PyTypeObject* type) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(type) >> 4) * 0x9E3779B97F4A7C15ull >>
                                    (64 - kBits));
  }

  const Entry* entry_of(PyTypeObject* type) const {
    for (std::size_t i = 0, at = home(type); i < kProbes; ++i, at = (at + 1) % kSize)
      if (table_[at].type == type) return &table_[at];
    return nullptr;
  }

  // The slot for a new entry of `type`: its old one, a free one, else the home slot.
  Entry* place_for(PyTypeObject* type) {
    if (const Entry* old = entry_of(type)) return const_cast<Entry*>(old);
    for (std::size_t i = 0, at = home(type); i < kProbes; ++i, at = (at + 1) % kSize)
      if (table_[at].free()) return &table_[at];
    return &table_[home(type)];
  }

  static bool is_heap_type(PyTypeObject* type) { return (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0; }

  // A built-in type cannot change; a class may get a __getattribute__ later.
  static bool still_honest(PyTypeObject* type) {
    return !is_heap_type(type) ||
           PyType_GetSlot(type, Py_tp_getattro) == reinterpret_cast<void*>(PyObject_GenericGetAttr);
  }

  // instance.__class__ is always type(instance): a listed built-in type, or a
  // class with the generic attribute access whose MRO defines no __class__
  // but object's. Read without running a metaclass's __getattribute__. (A
  // later __bases__ assignment that brings in a base defining __class__ is
  // not seen here; the limited API shows no MRO change cheaply.)
  static bool cannot_lie(PyTypeObject* type, const HonestTypes& facts) {
    PyObject* const obj = reinterpret_cast<PyObject*>(type);
    if (!is_heap_type(type)) return native::contains(facts.builtins.get(), obj);
    if (!still_honest(type)) return false;
    Ref mro = Ref::steal(PyObject_GenericGetAttr(obj, facts.mro_name.get()));
    if (!PyTuple_Check(mro.get())) return false;
    const Py_ssize_t size = PyTuple_Size(mro.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* base = PyTuple_GetItem(mro.get(), i);
      if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
      Ref dict = Ref::steal(PyObject_GenericGetAttr(base, facts.dict_name.get()));
      if (native::contains(dict.get(), facts.class_name.get())) return false;
    }
    return true;
  }

  Entry table_[kSize];
  Ref leaf_class_;
  long long token_ = -1;
};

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
  // what ABCMeta looked like at import, for the shape cache
  Ref abc_meta, abc_meta_dict, instancecheck_name, subclasscheck_name, std_instancecheck, std_subclasscheck,
      get_cache_token;
  HonestTypes honest;
  ShapeCache shapes;
  // abc.get_cache_token's C function where it is a built-in without arguments
  PyCFunction cache_token_function = nullptr;
  PyObject* cache_token_self = nullptr;  // borrowed from get_cache_token

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&numbers, &Real, &LeafFactor, &exec_expr, &Environment, &get_instance,
                   &UNADJUSTED_PRICING_FACTORS, &get_leaves, &use_dma, &data_proxy, &history_bars, &shift, &expr,
                   &name, &get, &adjust_type, &none, &post, &one, &dma_bars, &last_index, &without_suffix,
                   &own_numbers, &own_numbers_dict, &own_real, &own_exec_expr, &abc_meta, &abc_meta_dict,
                   &instancecheck_name, &subclasscheck_name, &std_instancecheck, &std_subclasscheck,
                   &get_cache_token})
      f(*r);
    honest.for_each(f);
    shapes.for_each(f);
  }
};

using Module = native::ModuleState<State>;

// ---------------------------------------------------------------------------
// _exec_expr

Ref exec_expr(PyObject* module, State& st, PyObject* expr, PyObject* context);

// numbers.Real, as the module reads it now.
Ref real_class(PyObject* globals, State& st) {
  Ref numbers = native::lookup_global(globals, st.numbers.get());
  if (numbers.get() == st.own_numbers.get()) {
    if (PyObject* found = PyDict_GetItemWithError(st.own_numbers_dict.get(), st.Real.get())) return Ref::borrow(found);
    if (PyErr_Occurred()) native::propagate();
  }
  return native::getattr(numbers.get(), st.Real.get());
}

// The module's LeafFactor, or nullptr where it has none (then only the real
// isinstance path may raise the NameError, in its turn). Borrowed.
PyObject* peek_leaf_class(PyObject* globals, State& st) {
  PyObject* found = PyDict_GetItemWithError(globals, st.LeafFactor.get());
  if (found == nullptr && PyErr_Occurred()) native::propagate();
  return found;
}

// --- When the shape cache may answer. These checks run no Python code, and
// a failure among them only means "ask isinstance".

template <class Check>
bool quietly(Check check) noexcept {
  try {
    if (check()) return true;
  } catch (const native::PyErrorSet&) {
  } catch (...) {
  }
  PyErr_Clear();
  return false;
}

bool is_plain_abc(State& st, PyObject* cls) {
  return cls != nullptr && Py_TYPE(cls) == reinterpret_cast<PyTypeObject*>(st.abc_meta.get());
}

// A positive answer stays in an ABC's cache for good, a negative one until
// the token moves, and both are read by ABCMeta.__instancecheck__ before
// anything else. __subclasscheck__ computes and caches them: it only has to
// be the standard one when an answer is remembered.
bool abc_meta_is_standard(State& st, bool remembering) {
  if (PyDict_GetItemWithError(st.abc_meta_dict.get(), st.instancecheck_name.get()) != st.std_instancecheck.get())
    return false;
  return !remembering ||
         PyDict_GetItemWithError(st.abc_meta_dict.get(), st.subclasscheck_name.get()) == st.std_subclasscheck.get();
}

// The ABC cache token when the shape cache may answer for (or remember
// answers of) `real` and `leaf_class`; -1 when it may not.
long long shape_cache_token(State& st, PyObject* real, PyObject* leaf_class, bool remembering) noexcept {
  long long token = -1;
  quietly([&] {
    if (real != st.own_real.get() || !st.abc_meta_dict || !is_plain_abc(st, real) || !is_plain_abc(st, leaf_class) ||
        !abc_meta_is_standard(st, remembering))
      return false;
    Ref value = Ref::steal(st.cache_token_function ? st.cache_token_function(st.cache_token_self, nullptr)
                                                   : PyObject_CallObject(st.get_cache_token.get(), nullptr));
    token = PyLong_AsLongLong(value.get());
    return token >= 0;
  });
  return token >= 0 ? token : -1;
}

// Tests 1 and 2 of _exec_expr: isinstance(expr, numbers.Real), then
// isinstance(expr, LeafFactor). Exact int, float and bool are registered with
// the original Real for good; other types are answered by the shape cache
// where it is sure, else by isinstance itself.
Shape shape_of(PyObject* globals, State& st, PyObject* expr) {
  Ref real = real_class(globals, st);
  if (real.get() == st.own_real.get() && (PyLong_CheckExact(expr) || PyFloat_CheckExact(expr) || PyBool_Check(expr)))
    return Shape::constant;

  PyTypeObject* type = Py_TYPE(expr);
  PyObject* leaf_class = peek_leaf_class(globals, st);
  const long long token = shape_cache_token(st, real.get(), leaf_class, false);
  if (token >= 0) {
    const Shape known = st.shapes.find(type, leaf_class, token);
    if (known != Shape::unknown) return known;
  }

  Shape shape = Shape::constant;
  PyObject* asked_leaf_class = leaf_class;
  if (!native::isinstance(expr, real.get())) {
    Ref leaf = native::lookup_global(globals, st.LeafFactor.get());
    asked_leaf_class = leaf.get();
    shape = native::isinstance(expr, leaf.get()) ? Shape::leaf : Shape::other;
  }
  // remembered only when the answers came from the classes of the key and
  // the ABCs cached them (no registration while isinstance ran Python code)
  if (token >= 0 && asked_leaf_class == leaf_class && shape_cache_token(st, real.get(), leaf_class, true) == token)
    quietly([&] { return st.shapes.remember(type, shape, leaf_class, token, st.honest), true; });
  return shape;
}

// context.get(expr); an exact dict is asked directly, as dict.get would.
Ref context_get(State& st, PyObject* context, PyObject* expr) {
  if (PyDict_CheckExact(context)) {
    if (PyObject* value = PyDict_GetItemWithError(context, expr)) return Ref::borrow(value);
    if (PyErr_Occurred()) native::propagate();
    return Ref::borrow(Py_None);
  }
  return Ref::steal(PyObject_CallMethodObjArgs(context, st.get.get(), expr, nullptr));
}

// One sub-expression through the module's `_exec_expr`: a direct call while
// that is still this module's own function.
Ref exec_sub_expr(PyObject* module, PyObject* globals, State& st, PyObject* arg, PyObject* context) {
  Ref exec = native::lookup_global(globals, st.exec_expr.get());
  if (exec.get() == st.own_exec_expr.get()) return exec_expr(module, st, arg, context);
  return native::call_args(exec.get(), Ref::borrow(arg), Ref::borrow(context));
}

// `func(*[_exec_expr(arg, context) for arg in args])`
Ref apply_operator(PyObject* module, PyObject* globals, State& st, const native::Pair& node, PyObject* context) {
  if (PyTuple_CheckExact(node.second.get())) {
    // the argument tuple is filled as the values come: nobody sees it before func
    const Py_ssize_t size = PyTuple_Size(node.second.get());
    Ref call_args = Ref::steal(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Ref value = exec_sub_expr(module, globals, st, PyTuple_GetItem(node.second.get(), i), context);
      native::check(PyTuple_SetItem(call_args.get(), i, value.release()));
    }
    return native::call(node.first.get(), call_args.get());
  }
  std::vector<Ref> values;
  {
    Ref it = Ref::steal(PyObject_GetIter(node.second.get()));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref arg = Ref::steal(item);
      values.push_back(exec_sub_expr(module, globals, st, arg.get(), context));
    }
    if (PyErr_Occurred()) native::propagate();
  }
  Ref call_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i)
    native::check(PyTuple_SetItem(call_args.get(), static_cast<Py_ssize_t>(i), values[i].release()));
  return native::call(node.first.get(), call_args.get());
}

// isinstance(expr, tuple): a real tuple, or an object whose __class__ says so.
bool is_tuple(PyObject* expr) {
  return PyTuple_Check(expr) || native::isinstance(expr, reinterpret_cast<PyObject*>(&PyTuple_Type));
}

Ref exec_expr(PyObject* module, State& st, PyObject* expr, PyObject* context) {
  native::RecursionGuard guard;
  PyObject* globals = native::module_dict(module);
  switch (shape_of(globals, st, expr)) {
    case Shape::constant:
      return Ref::borrow(expr);
    case Shape::leaf:
      return context_get(st, context, expr);
    default:
      break;
  }
  if (!is_tuple(expr)) return Ref::borrow(expr);
  const native::Pair node = native::unpack_pair(expr);  // func, args = expr
  return apply_operator(module, globals, st, node, context);
}

PyObject* py_exec_expr(PyObject* module, PyObject* args, PyObject* kwargs) {
  return native::boundary([&] {
    static const char* const keywords[] = {"expr", "context", nullptr};
    std::array<Ref, 2> a{};
    native::bind(args, kwargs, "OO:_exec_expr", keywords, a);
    return exec_expr(module, Module::of(module), a[0].get(), a[1].get());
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
// series goes into the context, found under the leaf's own field name: the
// host gets a list of them that it may change as it likes.
void fetch_leaves(State& st, const BarRequest& req, PyObject* leaves, bool unadjusted, PyObject* context) {
  const Py_ssize_t count = PyList_Size(leaves);
  if (count == 0) return;
  Ref history_bars = native::getattr(req.data_proxy, st.history_bars.get());
  Ref fields = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i)
    native::append(fields.get(), field_name(st, PyList_GetItem(leaves, i), unadjusted).get());
  Ref names = Ref::steal(PyList_AsTuple(fields.get()));

  Ref args = native::tuple_of(Ref::borrow(req.order_book_id), Ref::borrow(req.bar_count), Ref::borrow(req.freq),
                              fields, Ref::borrow(req.dt));
  Ref kwargs = native::new_dict();
  native::setitem(kwargs.get(), st.adjust_type.get(), unadjusted ? st.none.get() : st.post.get());
  Ref bars = native::call(history_bars.get(), args.get(), kwargs.get());

  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref series = native::getitem(bars.get(), PyTuple_GetItem(names.get(), i));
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

  // `_exec_expr(factor.expr, context)`: the function is looked up before its argument is read
  Ref exec = native::lookup_global(globals, st.exec_expr.get());
  Ref expr = native::getattr(factor, st.expr.get());
  Ref result = exec.get() == st.own_exec_expr.get()
                   ? exec_expr(module, st, expr.get(), context.get())
                   : native::call_args(exec.get(), expr, context);
  return native::getitem(result.get(), st.last_index.get());
}

PyObject* py_exec_intraday_factor(PyObject* module, PyObject* args, PyObject* kwargs) {
  return native::boundary([&] {
    static const char* const keywords[] = {"factor", "freq", "order_book_id", "dt", nullptr};
    std::array<Ref, 4> a{};
    native::bind(args, kwargs, "OOOO:exec_intraday_factor", keywords, a);
    return exec_intraday_factor(module, a[0].get(), a[1].get(), a[2].get(), a[3].get());
  });
}

// ---------------------------------------------------------------------------
// Module

// The docs hold only text signatures (for inspect and stub checkers):
// __doc__ reads None.
PyMethodDef functions[] = {
    {"_exec_expr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_exec_expr)),
     METH_VARARGS | METH_KEYWORDS, "_exec_expr($module, expr, context)\n--\n\n"},
    {"exec_intraday_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_exec_intraday_factor)),
     METH_VARARGS | METH_KEYWORDS, "exec_intraday_factor($module, factor, freq, order_book_id, dt)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The dict behind a type's __dict__ proxy (the gc module sees it as the
// proxy's one referent), or nullptr.
Ref type_dict(PyObject* type) {
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  Ref proxy = native::getattr(type, native::intern("__dict__").get());
  Ref referents = native::call_args(native::getattr(gc.get(), native::intern("get_referents").get()).get(), proxy);
  if (PyList_Size(referents.get()) != 1 || !PyDict_CheckExact(PyList_GetItem(referents.get(), 0))) return Ref();
  return Ref::borrow(PyList_GetItem(referents.get(), 0));
}

// ABCMeta, its standard checks and the honest built-in types, for the shape
// cache; private imports, not bound in the module.
void fill_shape_cache_facts(State& st) {
  using native::intern;
  Ref abc = Ref::steal(PyImport_ImportModule("abc"));
  st.abc_meta = native::getattr(abc.get(), intern("ABCMeta").get());
  st.instancecheck_name = intern("__instancecheck__");
  st.subclasscheck_name = intern("__subclasscheck__");
  st.std_instancecheck = native::getattr(st.abc_meta.get(), st.instancecheck_name.get());
  st.std_subclasscheck = native::getattr(st.abc_meta.get(), st.subclasscheck_name.get());
  st.get_cache_token = native::getattr(abc.get(), intern("get_cache_token").get());
  if (PyCFunction_Check(st.get_cache_token.get()) && PyCFunction_GetFlags(st.get_cache_token.get()) == METH_NOARGS) {
    st.cache_token_function = PyCFunction_GetFunction(st.get_cache_token.get());
    st.cache_token_self = PyCFunction_GetSelf(st.get_cache_token.get());
  }
  Ref dict = type_dict(st.abc_meta.get());
  // without the dict (another interpreter), no cache: every node asks isinstance
  if (dict && PyDict_GetItemWithError(dict.get(), st.instancecheck_name.get()) == st.std_instancecheck.get() &&
      PyDict_GetItemWithError(dict.get(), st.subclasscheck_name.get()) == st.std_subclasscheck.get())
    st.abc_meta_dict = std::move(dict);
  PyErr_Clear();

  auto type = [](PyTypeObject& t) { return Ref::borrow(reinterpret_cast<PyObject*>(&t)); };
  Ref none_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
  Ref ellipsis_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_Ellipsis)));
  Ref not_implemented_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_NotImplemented)));
  st.honest.class_name = intern("__class__");
  st.honest.mro_name = intern("__mro__");
  st.honest.dict_name = intern("__dict__");
  st.honest.builtins = native::tuple_of(type(PyTuple_Type), type(PyList_Type), type(PyDict_Type),
                                        type(PyUnicode_Type), type(PyBytes_Type), type(PyByteArray_Type),
                                        type(PyComplex_Type), type(PySet_Type), type(PyFrozenSet_Type),
                                        type(PyRange_Type), type(PySlice_Type), none_type, ellipsis_type,
                                        not_implemented_type);
}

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
  fill_shape_cache_facts(st);
  native::import_from(module, "velotra.environment", 0, {"Environment"});
  native::import_from(module, "morvex.engine_v2.exec_context", 0, {"UNADJUSTED_PRICING_FACTORS"});
  native::import_from(module, "morvex.utils", 0, {"get_leaves", "use_dma"});
  native::import_from(module, "morvex.interface", 0, {"LeafFactor"});
  native::check(PyModule_AddFunctions(module, functions));
  st.own_exec_expr = native::getattr(module, st.exec_expr.get());
}

}  // namespace

NATIVE_MODINIT_FUNC PyInit_intraday(void) {
  return native::define_module<State, fill_state>("velotra_mod_morvex.intraday");
}
