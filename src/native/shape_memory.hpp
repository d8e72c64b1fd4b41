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
// probed through a weakref to the class (_in_weak_set). The probe hashes it
// (Objects/weakrefobject.c, weakref_hash: the class's own hash) and compares
// it with every *stored* weakref of equal hash (Objects/setobject.c,
// set_lookkey, 3.7-3.11), which compares the two referents
// (weakref_richcompare): the stored class's metaclass __eq__ runs there, and
// may answer differently each time. So the probe runs no code, and answers
// the same again, only while the class's metaclass keeps type's __hash__ and
// __eq__ and no live class stored in the two caches with the probe's hash
// has a metaclass __eq__ of its own (read in the sets' tables at each use:
// a stored class of type's own hash has another hash, its address's). So an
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
//    weakref_richcompare), and would run its code otherwise;
//  - no entry of the two classes' positive and negative caches that has the
//    type's hash refers to a live class other than the type whose metaclass
//    compares otherwise than type does (the caches are read through abc's
//    _abc_data, Modules/_abc.c, whose layout is checked against
//    abc._get_dump once).
// An answer is recorded only if all of that is as it was before isinstance
// ran, and the table is changed whole before anything it lets go is released.
//
// Blind spot, left alone: abc._abc_caches_clear() on one of the two classes
// (ABCMeta would compute the same answer again unless the class's
// __subclasshook__ has since changed its mind).
//
// Dict versions are what the stamps rest on, with a dict watcher on 3.12 and
// 3.13 (type_stamp.hpp): 3.7-3.13. There ABCMeta's caches are the same
// (Modules/_abc.c, 3.12.1 and 3.13.0).
#pragma once

#include "call.hpp"
#include "pyref.hpp"
#include "type_stamp.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#if PY_VERSION_HEX < 0x030E0000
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
    watch_.join();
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
    abc_impl_name_ = intern("_abc_impl");
    if (!abc_layout_checked(abc.get(), own_real)) return;
    usable_ = true;
  }

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&own_real_, &abc_meta_, &get_cache_token_, &abc_dict_, &instancecheck_name_, &subclasscheck_name_,
                   &class_name_, &object_class_, &std_instancecheck_, &instancecheck_code_, &std_abc_instancecheck_,
                   &abc_instancecheck_name_, &leaf_class_, &real_impl_, &leaf_impl_, &abc_impl_name_,
                   &abc_data_type_})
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
    if (!probed_as_type(type) || !quiet_probe(real_impl_, type) || !quiet_probe(leaf_impl_, type))
      return Shape::unknown;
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
    refresh_asked(real_stamp_, real_impl_, real);
    refresh_asked(leaf_stamp_, leaf_impl_, leaf);
    c.context = context_of(real, leaf);
    c.stamp.take(type, watch_);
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
        !abc_stamp_.holds(abc_dict_.get()))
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

  // abc's per-class data (Modules/_abc.c, _abc_data, the same 3.7-3.13; checked at init).
  struct AbcData {
    PyObject_HEAD
    PyObject* registry;
    PyObject* cache;
    PyObject* negative_cache;
    unsigned long long negative_cache_version;
  };

  // Whether probing `cls`'s caches for `type` runs no code: no stored weakref
  // of the type's hash refers to a live class, other than the type, whose
  // metaclass has a richcompare of its own (set_lookkey compares only equal
  // hashes; a dead referent is compared by identity of the weakrefs).
  bool quiet_probe(const Ref& impl, PyTypeObject* type) const noexcept {
    if (!impl || reinterpret_cast<PyObject*>(Py_TYPE(impl.get())) != abc_data_type_.get()) return false;
    const auto* data = reinterpret_cast<const AbcData*>(impl.get());
    const Py_hash_t hash = PyType_Type.tp_hash(reinterpret_cast<PyObject*>(type));
    for (PyObject* set : {data->cache, data->negative_cache}) {
      if (set == nullptr) continue;
      if (!PySet_Check(set)) return false;
      const auto* so = reinterpret_cast<const PySetObject*>(set);
      for (Py_ssize_t i = 0; i <= so->mask; ++i) {
        const setentry& entry = so->table[i];
        if (entry.hash != hash || entry.key == nullptr) continue;
        if (!PyWeakref_CheckRef(entry.key)) return false;
        PyObject* referent = referent_of(entry.key);
        if (referent == nullptr) return false;
        if (referent == Py_None || referent == reinterpret_cast<PyObject*>(type)) continue;
        if (Py_TYPE(referent)->tp_richcompare != PyType_Type.tp_richcompare) return false;
      }
    }
    return true;
  }

  // What the weakref `ref` refers to (borrowed; Py_None when dead), NULL on
  // an error. Runs no code.
  static PyObject* referent_of(PyObject* ref) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* now = nullptr;  // 3.13 deprecates PyWeakref_GET_OBJECT
    if (PyWeakref_GetRef(ref, &now) < 0) {
      PyErr_Clear();
      return nullptr;
    }
    if (now == nullptr) return Py_None;
    Py_DECREF(now);  // alive, so held elsewhere too: letting this one go frees nothing
    return now;
#else
    return PyWeakref_GET_OBJECT(ref);
#endif
  }

  // The _abc_data layout above is abc's: checked on `cls` against
  // abc._get_dump(cls) (copies of the sets and the version). Once, at init.
  bool abc_layout_checked(PyObject* abc, PyObject* cls) {
    Ref get_dump = Ref::steal_or_null(PyObject_GetAttrString(abc, "_get_dump"));
    if (!get_dump) {
      PyErr_Clear();
      return false;
    }
    Ref impl = Ref::steal_or_null(PyObject_GetAttr(cls, abc_impl_name_.get()));
    if (!impl) {
      PyErr_Clear();
      return false;
    }
    Ref dump = call(get_dump.get(), cls);
    if (!PyTuple_Check(dump.get()) || PyTuple_GET_SIZE(dump.get()) != 4) return false;
    const auto* data = reinterpret_cast<const AbcData*>(impl.get());
    PyObject* const sets[3] = {data->registry, data->cache, data->negative_cache};
    for (int i = 0; i < 3; ++i) {
      PyObject* copy = PyTuple_GET_ITEM(dump.get(), i);
      const Py_ssize_t size = sets[i] == nullptr ? 0 : (PySet_Check(sets[i]) ? PySet_GET_SIZE(sets[i]) : -1);
      if (!PySet_Check(copy) || PySet_GET_SIZE(copy) != size) return false;
    }
    PyObject* version = PyTuple_GET_ITEM(dump.get(), 3);
    if (!PyLong_Check(version) || PyLong_AsUnsignedLongLong(version) != data->negative_cache_version) {
      PyErr_Clear();
      return false;
    }
    abc_data_type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(impl.get())));
    return true;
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
    stamp.take(meta(), watch_);
    if (_PyType_Lookup(meta(), instancecheck_name_.get()) != std_instancecheck_.get() || !stamp.holds(meta())) return;
    std::swap(stamp, meta_stamp_);
  }

  // `cls` (one of the two classes asked, exactly of ABCMeta) has no
  // __subclasscheck__ along its MRO: ABCMeta's own answers for it. Its
  // _abc_impl (abc's data, found as abc.py's _get_impl finds it: along the
  // MRO) is held with the stamp. The stamp vouches for the lookups made under
  // it, kept only if it holds after.
  void refresh_asked(TypeStamp& known, Ref& impl, PyObject* cls) {
    if (cls == nullptr || Py_TYPE(cls) != meta() || known.holds(as_type(cls))) return;
    TypeStamp stamp;
    stamp.take(as_type(cls), watch_);
    PyObject* own = _PyType_Lookup(as_type(cls), subclasscheck_name_.get());
    Ref data = Ref::borrow_or_null(_PyType_Lookup(as_type(cls), abc_impl_name_.get()));
    if (own == nullptr && stamp.holds(as_type(cls))) {
      std::swap(stamp, known);
      std::swap(data, impl);
    }
  }

  static PyTypeObject* as_type(PyObject* cls) noexcept { return reinterpret_cast<PyTypeObject*>(cls); }

  // abc.py's __instancecheck__ finds the original _abc_instancecheck in
  // abc's namespace: known while that dict is as it was when checked. (The
  // probe may run a key's __eq__: kept only if the stamp holds after it.)
  void refresh_abc() {
    if (abc_stamp_.holds(abc_dict_.get())) return;
    DictStamp stamp;
    stamp.take(abc_dict_.get(), watch_);
    PyObject* found = PyDict_GetItemWithError(abc_dict_.get(), abc_instancecheck_name_.get());
    if (found == nullptr) PyErr_Clear();
    if (found == std_abc_instancecheck_.get() && stamp.holds(abc_dict_.get())) abc_stamp_ = stamp;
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

  DictWatch watch_;  // first in, last out: the stamps below count its changes
  Table table_;
  Ref leaf_class_;  // the LeafFactor the entries answer for
  long long token_ = -1;
  DictStamp abc_stamp_;  // abc's namespace as it was when found to hold the original _abc_instancecheck
  TypeStamp meta_stamp_;  // ABCMeta as it was when its __instancecheck__ was checked
  TypeStamp real_stamp_, leaf_stamp_;  // the classes asked, as they were when found without a __subclasscheck__
  Ref real_impl_, leaf_impl_;  // their _abc_impl, found under those stamps
  Ref abc_impl_name_, abc_data_type_;
  bool usable_ = false;
  Ref own_real_, abc_meta_, get_cache_token_, abc_dict_, instancecheck_name_, subclasscheck_name_, class_name_,
      object_class_,
      std_instancecheck_, instancecheck_code_, std_abc_instancecheck_, abc_instancecheck_name_;
};

#endif  // NATIVE_SHAPE_MEMORY

}  // namespace native
