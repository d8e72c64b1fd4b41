// What the first two tests of _exec_expr answered, remembered per type.
//
// `isinstance(expr, numbers.Real)` and `isinstance(expr, LeafFactor)` go
// through ABCMeta, and one such check costs about as much as the rest of a
// node. ABCMeta answers from its own caches (Modules/_abc.c,
// _abc__abc_instancecheck_impl, the same on 3.7-3.11): instance.__class__ in
// the positive cache for good, in the negative cache while
// abc.get_cache_token() is unchanged (asked only when __class__ is
// type(instance)), and every answer ABCMeta's own __subclasscheck__ gives is
// put in one of them (_abc__abc_subclasscheck_impl). Both are weak sets
// probed through a weakref to the class (_in_weak_set), so the probe runs no
// code while the class's metaclass keeps type's __hash__ and __eq__. So an
// answer recorded for a type is replayed while all of these hold, each
// checked on every use without running code (call.hpp: what may be
// remembered):
//
//  - `numbers.Real` is the object numbers had at import and `LeafFactor` is
//    the class the answers were recorded against (held, so its address cannot
//    be reused); both are exactly of ABCMeta, and neither has a
//    __subclasscheck__ of its own along its MRO (the instance check looks the
//    name up on the class and would call that one, whose answers nothing
//    caches), known under a TypeStamp of each;
//  - ABCMeta is as it was when its __instancecheck__ was found to be the one
//    of abc.py (a TypeStamp), that function still runs its own code, and abc's
//    namespace, where it finds _abc_instancecheck, has the version it had;
//  - abc.get_cache_token() is the token the answers were recorded under;
//  - the type is the recorded one (held), unchanged since (a TypeStamp: no
//    version tags, which 3.7-3.10 hand out again: call.hpp), and was found
//    then to report itself as __class__ (ABCMeta reads instance.__class__):
//    generic attribute access and object's own __class__.
//  - the type's metaclass hashes and compares as type does: the cache probes
//    hash and compare a weakref to the class, that is the class itself
//    through its metaclass (Objects/weakrefobject.c, weakref_hash and
//    weakref_richcompare), and would run its code otherwise.
// An answer is recorded only if all of that is as it was before isinstance
// ran, and the table is changed whole before anything it lets go is released.
//
// Blind spot, left alone: abc._abc_caches_clear() on one of the two classes
// (ABCMeta would compute the same answer again unless the class's
// __subclasshook__ has since changed its mind).
//
// Dict versions are what the stamps rest on: 3.7-3.11 only.
#pragma once

#include "call.hpp"
#include "pyref.hpp"
#include "type_stamp.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#if PY_VERSION_HEX < 0x030C0000
#define NATIVE_SHAPE_MEMORY 1
#endif

namespace native {

// What the first two tests of _exec_expr decide about a node.
enum class Shape : unsigned char {
  unknown,
  constant,  // isinstance(expr, numbers.Real)
  leaf,      // isinstance(expr, LeafFactor)
  other,     // neither: an operator node or a literal
};

#ifdef NATIVE_SHAPE_MEMORY

class ShapeMemory {
 public:
  struct Context {
    bool valid = false;
    long long token = -1;
  };

  // What the memory needs of abc and object; `own_real` is numbers.Real as
  // imported. Without what it needs, the memory never answers.
  void init(PyObject* own_real) {
    own_real_ = Ref::borrow(own_real);
    Ref abc = Ref::steal(PyImport_ImportModule("abc"));
    abc_meta_ = getattr(abc.get(), intern("ABCMeta").get());
    get_cache_token_ = getattr(abc.get(), intern("get_cache_token").get());
    abc_dict_ = Ref::borrow(module_dict(abc.get()));
    abc_instancecheck_name_ = intern("_abc_instancecheck");
    std_abc_instancecheck_ = getattr(abc.get(), abc_instancecheck_name_.get());
    instancecheck_name_ = intern("__instancecheck__");
    subclasscheck_name_ = intern("__subclasscheck__");
    class_name_ = intern("__class__");
    object_class_ = Ref::borrow_or_null(_PyType_Lookup(&PyBaseObject_Type, class_name_.get()));
    if (!PyType_Check(abc_meta_.get()) || !object_class_ || !PyCFunction_Check(get_cache_token_.get()) ||
        PyCFunction_GET_FLAGS(get_cache_token_.get()) != METH_NOARGS)
      return;
    std_instancecheck_ = Ref::borrow_or_null(_PyType_Lookup(meta(), instancecheck_name_.get()));
    if (!std_instancecheck_ || !PyFunction_Check(std_instancecheck_.get())) return;
    instancecheck_code_ = Ref::borrow(PyFunction_GET_CODE(std_instancecheck_.get()));
    usable_ = true;
  }

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&own_real_, &abc_meta_, &get_cache_token_, &abc_dict_, &instancecheck_name_, &subclasscheck_name_,
                   &class_name_, &object_class_, &std_instancecheck_, &instancecheck_code_, &std_abc_instancecheck_,
                   &abc_instancecheck_name_, &leaf_class_})
      f(*r);
    f(meta_stamp_.held_mro());
    f(real_stamp_.held_mro());
    f(leaf_stamp_.held_mro());
    for (Entry& e : table_) {
      f(e.type);
      f(e.stamp.held_mro());
    }
  }

  // The LeafFactor the answers were recorded against (held), or NULL.
  PyObject* leaf_class() const noexcept { return leaf_class_.get(); }

  // The remembered shape of an instance of `type`, asked of `real` and
  // `leaf`, or Shape::unknown. Runs no Python code.
  Shape find(PyTypeObject* type, PyObject* real, PyObject* leaf) const noexcept {
    if (leaf != leaf_class_.get() || leaf == nullptr || !still(context_of(real, leaf))) return Shape::unknown;
    if (!probed_as_type(type)) return Shape::unknown;
    const Entry* e = entry_of(type);
    return e != nullptr && e->stamp.holds(type) ? e->shape : Shape::unknown;
  }

  // What must still hold after isinstance for its answers about `type` to
  // be recorded. Taken before asking; may run code (a key's __eq__ in a class
  // dict), after which it is only trusted if the type is unchanged.
  struct Candidate {
    Ref type;  // held: isinstance may run code that retypes the instance
    TypeStamp stamp;
    bool honest = false;
    Context context;
  };

  Candidate candidate(PyTypeObject* type, PyObject* real, PyObject* leaf) {
    Candidate c;
    if (!usable_ || leaf == nullptr) return c;
    c.type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    refresh_meta();
    refresh_abc();
    refresh_asked(real_stamp_, real);
    refresh_asked(leaf_stamp_, leaf);
    c.context = context_of(real, leaf);
    c.stamp.take(type);
    c.honest = c.stamp.held_mro() && probed_as_type(type) && honest(type) && c.stamp.holds(type);  // the lookup may change the type
    return c;
  }

  // After isinstance answered `shape` about an instance of `c.type`.
  void remember(Candidate& c, Shape shape, PyObject* real, PyObject* leaf) {
    auto* type = reinterpret_cast<PyTypeObject*>(c.type.get());
    if (!c.honest || !c.context.valid || !c.stamp.holds(type)) return;
    const Context now = context_of(real, leaf);
    if (!now.valid || now.token != c.context.token) return;
    Table dropped;  // released last: letting types go may run code that reads the memory
    Ref dropped_leaf;
    if (leaf != leaf_class_.get() || now.token != token_) {
      std::swap(dropped, table_);
      dropped_leaf = std::move(leaf_class_);
      leaf_class_ = Ref::borrow(leaf);
      token_ = now.token;
    }
    Entry& slot = *place_for(type);
    Entry old = std::move(slot);
    slot = Entry{std::move(c.type), std::move(c.stamp), shape};
  }

 private:
  struct Entry {
    Ref type;  // held: no other type can take its address while it is here
    TypeStamp stamp;
    Shape shape = Shape::unknown;
  };
  // Open addressing: a type lives in one of kProbes slots from its home
  // slot, so that a few busy types never evict each other.
  static constexpr int kBits = 6;
  static constexpr std::size_t kSize = std::size_t{1} << kBits, kProbes = 8;
  using Table = std::array<Entry, kSize>;

  PyTypeObject* meta() const noexcept { return reinterpret_cast<PyTypeObject*>(abc_meta_.get()); }

  // The classes asked and ABCMeta as the answers need them, and the ABC
  // cache token now; not valid if anything is off. Runs no code.
  Context context_of(PyObject* real, PyObject* leaf) const noexcept {
    Context c;
    if (!usable_ || real != own_real_.get() || Py_TYPE(real) != meta() || Py_TYPE(leaf) != meta() ||
        !meta_stamp_.holds(meta()) || !real_stamp_.holds(as_type(real)) || !leaf_stamp_.holds(as_type(leaf)) ||
        PyFunction_GET_CODE(std_instancecheck_.get()) != instancecheck_code_.get() ||
        dict_version(abc_dict_.get()) != abc_checked_version_)
      return c;
    PyObject* token = PyCFunction_GET_FUNCTION(get_cache_token_.get())(PyCFunction_GET_SELF(get_cache_token_.get()),
                                                                       nullptr);
    c.token = token != nullptr ? PyLong_AsLongLong(token) : -1;
    Py_XDECREF(token);  // an int: letting it go runs no code
    if (c.token < 0) {
      PyErr_Clear();  // an error here only means "ask isinstance"
      return c;
    }
    c.valid = true;
    return c;
  }

  // Whether replaying under `now` is replaying under what was recorded.
  bool still(const Context& now) const noexcept {
    return now.valid && now.token == token_;
  }

  // ABCMeta's __instancecheck__ is abc.py's own: the stamp vouches for the
  // lookup made under it. (The lookup may run a key's __eq__: the stamp is
  // taken first and kept only if it still holds after.)
  void refresh_meta() {
    if (meta_stamp_.holds(meta())) return;
    TypeStamp stamp;
    stamp.take(meta());
    if (_PyType_Lookup(meta(), instancecheck_name_.get()) != std_instancecheck_.get() || !stamp.holds(meta())) return;
    std::swap(stamp, meta_stamp_);
  }

  // `cls` (one of the two classes asked, exactly of ABCMeta) has no
  // __subclasscheck__ along its MRO: ABCMeta's own answers for it. The stamp
  // vouches for the lookup made under it, kept only if it holds after.
  void refresh_asked(TypeStamp& known, PyObject* cls) {
    if (cls == nullptr || Py_TYPE(cls) != meta() || known.holds(as_type(cls))) return;
    TypeStamp stamp;
    stamp.take(as_type(cls));
    PyObject* own = _PyType_Lookup(as_type(cls), subclasscheck_name_.get());
    if (own == nullptr && stamp.holds(as_type(cls))) std::swap(stamp, known);
  }

  static PyTypeObject* as_type(PyObject* cls) noexcept { return reinterpret_cast<PyTypeObject*>(cls); }

  // abc.py's __instancecheck__ finds the original _abc_instancecheck in
  // abc's namespace: known while that dict has the version it had when
  // checked. (The probe may run a key's __eq__: kept only if the version
  // is the same after it.)
  void refresh_abc() {
    const std::uint64_t version = dict_version(abc_dict_.get());
    if (version == abc_checked_version_) return;
    PyObject* found = PyDict_GetItemWithError(abc_dict_.get(), abc_instancecheck_name_.get());
    if (found == nullptr) PyErr_Clear();
    if (found == std_abc_instancecheck_.get() && dict_version(abc_dict_.get()) == version) abc_checked_version_ = version;
  }

  // `type`'s metaclass hashes and compares as type does (slots are updated
  // when a metaclass gains __hash__ or __eq__, so this is read at each use).
  static bool probed_as_type(PyTypeObject* type) noexcept {
    PyTypeObject* metaclass = Py_TYPE(type);
    return metaclass->tp_hash == PyType_Type.tp_hash && metaclass->tp_richcompare == PyType_Type.tp_richcompare;
  }

  // Instances of `type` report `type` as their __class__.
  bool honest(PyTypeObject* type) const noexcept {
    return type->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(type, class_name_.get()) == object_class_.get();
  }

  static std::size_t home(PyTypeObject* type) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(type) >> 4) * 0x9E3779B97F4A7C15ull >>
                                    (64 - kBits));
  }

  const Entry* entry_of(PyTypeObject* type) const noexcept {
    for (std::size_t i = 0, at = home(type); i < kProbes; ++i, at = (at + 1) % kSize)
      if (table_[at].type.get() == reinterpret_cast<PyObject*>(type)) return &table_[at];
    return nullptr;
  }

  // The slot for a new entry: the type's old one, a free one, else the home slot.
  Entry* place_for(PyTypeObject* type) noexcept {
    for (std::size_t i = 0, at = home(type); i < kProbes; ++i, at = (at + 1) % kSize)
      if (table_[at].type.get() == reinterpret_cast<PyObject*>(type) || !table_[at].type) return &table_[at];
    return &table_[home(type)];
  }

  Table table_;
  Ref leaf_class_;  // the LeafFactor the entries answer for
  long long token_ = -1;
  std::uint64_t abc_checked_version_ = 0;  // abc's namespace holds the original _abc_instancecheck at this version
  TypeStamp meta_stamp_;  // ABCMeta as it was when its __instancecheck__ was checked
  TypeStamp real_stamp_, leaf_stamp_;  // the classes asked, as they were when found without a __subclasscheck__
  bool usable_ = false;
  Ref own_real_, abc_meta_, get_cache_token_, abc_dict_, instancecheck_name_, subclasscheck_name_, class_name_,
      object_class_,
      std_instancecheck_, instancecheck_code_, std_abc_instancecheck_, abc_instancecheck_name_;
};

#endif  // NATIVE_SHAPE_MEMORY

}  // namespace native
