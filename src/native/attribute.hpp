// Attribute reads at one place in the code (`env.data_proxy`, `self._cache`)
// that remember what the object's type said about the name last time.
//
// For a type that reads attributes generically (no __getattribute__ or
// __getattr__ of its own), `obj.name` is a data descriptor found on the type,
// else the instance's own attribute, else what the type has (bound, if it is a
// descriptor). When the type has nothing of that name, the answer is the
// instance's own attribute or nothing: that is the one fact a site keeps, for
// the last type it saw, and with it a read is a probe of the instance's
// attributes. Anything else is read the generic way, as before.
//
// Invariants:
// - `type_` is held, so its address names the same type for as long as the
//   fact is kept;
// - the fact is trusted only while the type carries a valid version tag equal
//   to `version_`. The interpreter gives a type a new tag when it or any class
//   of its MRO changes (an attribute set or deleted, __bases__ assigned, a
//   __getattr__ added), and its own method cache rests on the same rule. A type
//   the interpreter gives no tag (3.7: classes of a custom metaclass) is read
//   generically every time;
// - on 3.11, an instance keeps its attributes inline, indexed by the class's
//   shared keys, until something asks for its __dict__. Shared keys only grow,
//   so a name's index stays while the class keeps the same keys object, and a
//   name not among its first n names is not there while it has n; the site
//   checks both on every read, as the interpreter's own attribute cache does,
//   and never makes the instance build a dict.
#pragma once

#include "call.hpp"
#include "pyref.hpp"

#include <cstdint>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define Py_BUILD_CORE 1
#include "internal/pycore_dict.h"  // the shared keys' layout, for inline attributes
#undef Py_BUILD_CORE
#define NATIVE_INLINE_VALUES 1
#endif

// The few instructions of a remembered answer go inline into the caller;
// finding the answer out stays out of its way.
#define NATIVE_HOT inline __attribute__((always_inline))
#define NATIVE_COLD __attribute__((noinline, cold))

namespace native {

// One fact about the last type seen, kept while the type's version tag
// vouches for it.
class TypeFact {
 public:
  // The fact about `type`, or `unknown` when none is kept for it.
  int about(PyTypeObject* type) const noexcept {
    return reinterpret_cast<PyObject*>(type) == type_.get() && is_current(type) ? fact_ : unknown;
  }

  // Starts learning about `type`: it is held from here on (letting the old
  // type go may run code, so this comes before any lookup).
  void hold(PyTypeObject* type) { type_ = Ref::borrow(reinterpret_cast<PyObject*>(type)); }

  // Keeps `fact` about the held type under its current tag, if it has one;
  // `fact` must follow from lookups made under that same tag. Returns `fact`.
  int keep(int fact) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(type_.get());
    if (type != nullptr && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
      version_ = type->tp_version_tag;
      fact_ = fact;
    } else {
      fact_ = unknown;
    }
    return fact;
  }

  static constexpr int unknown = -1;
  Ref& held_type() noexcept { return type_; }  // for the owner's GC traversal

 private:
  bool is_current(PyTypeObject* type) const noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version_;
  }

  Ref type_;
  unsigned int version_ = 0;
  int fact_ = unknown;
};

// What the type has under `name`, looked up twice: the first lookup may run
// a key's __eq__ (and so change the type) and gives the type its version
// tag; the second, under that tag, comes from the interpreter's method cache
// and runs no code, so its answer holds for the tag the caller then keeps.
inline PyObject* settled_lookup(PyTypeObject* type, PyObject* name) {
  _PyType_Lookup(type, name);
  return _PyType_Lookup(type, name);
}

class AttributeSite {
 public:
  // `obj.name`
  Ref get(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (fact_about(type, name) == instance_only) {
      if (PyObject* value = own_attribute(obj, type, name).value) return Ref::borrow(value);
    }
    return getattr(obj, name);  // and any error worded as the interpreter words it
  }

  // `obj.name` for an immediate call, as get_method finds it.
  Method method(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    const int fact = fact_about(type, name);
    if (fact != generic) {
      const Own own = own_attribute(obj, type, name);
      if (own.value != nullptr) return {Ref::borrow(own.value), Ref()};
      if (own.absent && fact == class_method) return {method_.copy(), Ref::borrow(obj)};
    }
    return get_method(obj, name);
  }

  template <class F>
  void for_each(F f) {
    f(fact_.held_type());
    f(method_);
  }

 private:
  enum {
    generic,        // anything else: the generic read
    instance_only,  // the type has nothing called `name`
    class_method,   // the type has a function (or a method descriptor) `method_` called `name`
  };

  NATIVE_HOT int fact_about(PyTypeObject* type, PyObject* name) {
    const int fact = fact_.about(type);
    return fact != TypeFact::unknown ? fact : learn(type, name);
  }

  // What `type` has under `name`, for a type that reads generically.
  NATIVE_COLD int learn(PyTypeObject* type, PyObject* name) {
    if (type->tp_dict == nullptr) return generic;  // not ready: the generic read readies it
    fact_.hold(type);
    method_.reset();
#ifdef NATIVE_INLINE_VALUES
    keys_ = nullptr;
#endif
    if (type->tp_getattro != PyObject_GenericGetAttr) return fact_.keep(generic);
    PyObject* found = settled_lookup(type, name);
    if (found == nullptr) return fact_.keep(instance_only);
    if (!is_method_like(found)) return fact_.keep(generic);
    method_ = Ref::borrow(found);
    return fact_.keep(class_method);
  }

  // Found on the type, it is called with the instance first rather than bound.
  static bool is_method_like(PyObject* found) {
    PyTypeObject* found_type = Py_TYPE(found);
    return PyFunction_Check(found) || found_type == &PyMethodDescr_Type ||
           PyType_HasFeature(found_type, kMethodDescriptorFlag);
  }

  // The instance's own attribute: its value (borrowed), or `absent` when the
  // instance surely has none; neither when the generic read must decide.
  struct Own {
    PyObject* value = nullptr;
    bool absent = false;
  };

  NATIVE_HOT Own own_attribute(PyObject* obj, PyTypeObject* type, PyObject* name) {
#ifdef NATIVE_INLINE_VALUES
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {  // the interpreter's order: inline first
      if (PyDictValues* values = reinterpret_cast<PyDictValues**>(obj)[-4]) return inline_attribute(values, type, name);
      PyObject* dict = reinterpret_cast<PyObject**>(obj)[-3];  // the managed __dict__, once made
      return dict != nullptr ? probe(dict, name) : Own{nullptr, true};
    }
#elif PY_VERSION_HEX >= 0x030C0000
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return {};  // asking would make a dict
#endif
    const Py_ssize_t offset = type->tp_dictoffset;
    PyObject** slot = offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset)
                                 : offset < 0 ? _PyObject_GetDictPtr(obj) : nullptr;
    return slot != nullptr && *slot != nullptr ? probe(*slot, name) : Own{nullptr, true};
  }

  // `dict.get(name)`. Where dicts carry versions, the answer last found is
  // reused while the dict has the version it had then (versions are unique
  // across dicts and their states, and the dict still holds the value).
  NATIVE_HOT Own probe(PyObject* dict, PyObject* name) {
    if (kDictVersions && found_version_ != 0 && dict_version(dict) == found_version_) return {found_, !found_};
    return probe_afresh(dict, name);
  }

  NATIVE_COLD Own probe_afresh(PyObject* dict, PyObject* name) {
    found_version_ = 0;
    Ref held = Ref::borrow(dict);  // a key's __eq__ may run, and replace the instance's dict
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) propagate();
    found_ = value;
    found_version_ = dict_version(dict);  // after the probe: the state the answer comes from
    return {value, value == nullptr};
  }

#ifdef NATIVE_INLINE_VALUES
  NATIVE_HOT Own inline_attribute(PyDictValues* values, PyTypeObject* type, PyObject* name) {
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (keys != keys_ || keys == nullptr || (index_ < 0 && keys->dk_nentries != entries_seen_))
      return find_inline(values, keys, name);
    if (index_ < 0) return {nullptr, true};      // not among the class's attribute names
    PyObject* value = values->values[index_];  // NULL: deleted or never set
    return {value, value == nullptr};
  }

  NATIVE_COLD Own find_inline(PyDictValues* values, PyDictKeysObject* keys, PyObject* name) {
    if (keys == nullptr || keys->dk_kind != DICT_KEYS_SPLIT) return {};
    keys_ = keys;
    index_ = index_of(keys, name);
    entries_seen_ = keys->dk_nentries;  // a name added later comes after these
    if (index_ < 0) return {nullptr, true};
    PyObject* value = values->values[index_];
    return {value, value == nullptr};
  }

  // The name's place in the class's shared keys, or -1 (attribute names are
  // interned, so identity mostly finds it; an equal str counts too).
  static Py_ssize_t index_of(PyDictKeysObject* keys, PyObject* name) {
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
      PyObject* key = entries[i].me_key;
      if (key == name) return i;
      if (key != nullptr && hash != -1 && reinterpret_cast<PyASCIIObject*>(key)->hash == hash &&
          PyUnicode_Compare(key, name) == 0)
        return i;
    }
    return -1;
  }

  PyDictKeysObject* keys_ = nullptr;  // the shared keys index_ belongs to
  Py_ssize_t index_ = -1;             // the name's place in them; -1: not among their first entries_seen_
  Py_ssize_t entries_seen_ = 0;
#endif

  TypeFact fact_;
  Ref method_;                 // for class_method: what the type has, held
  PyObject* found_ = nullptr;  // borrowed: valid while a dict has found_version_ (0: none)
  std::uint64_t found_version_ = 0;
};

// `obj[key]` at one place: a dict subclass that keeps dict's own __getitem__
// is subscripted by dict's own code (its __missing__ included), which is all
// that its __getitem__ would run; anything else the generic way.
class SubscriptSite {
 public:
  void init() { name_ = intern("__getitem__"); }

  Ref get(PyObject* obj, PyObject* key) {
    PyTypeObject* type = Py_TYPE(obj);
    if (PyDict_Check(obj) && !PyDict_CheckExact(obj)) {
      int fact = fact_.about(type);
      if (fact == TypeFact::unknown) fact = learn(type);
      if (fact == dicts_own) return Ref::steal(PyDict_Type.tp_as_mapping->mp_subscript(obj, key));
    }
    return getitem(obj, key);
  }

  template <class F>
  void for_each(F f) {
    f(name_);
    f(fact_.held_type());
  }

 private:
  enum { generic, dicts_own };

  int learn(PyTypeObject* type) {
    if (type->tp_dict == nullptr) return generic;
    fact_.hold(type);
    PyObject* dicts = _PyType_Lookup(&PyDict_Type, name_.get());
    return fact_.keep(dicts != nullptr && settled_lookup(type, name_.get()) == dicts ? dicts_own : generic);
  }

  Ref name_;
  TypeFact fact_;
};

// One attribute name read at one place: the interned name and its site.
class Attribute {
 public:
  void init(const char* text) { name_ = intern(text); }

  Ref of(PyObject* obj) { return site_.get(obj, name_.get()); }
  Method method_of(PyObject* obj) { return site_.method(obj, name_.get()); }
  const Ref& name() const noexcept { return name_; }

  template <class F>
  void for_each(F f) {
    f(name_);
    site_.for_each(f);
  }

 private:
  Ref name_;
  AttributeSite site_;
};

#define NATIVE_ATTRIBUTE_FIELD(field, text) ::native::Attribute field;
#define NATIVE_ATTRIBUTE_INIT(field, text) field.init(text);
#define NATIVE_ATTRIBUTE_VISIT(field, text) field.for_each(f);

}  // namespace native
