// What the first two tests of _exec_expr answered, remembered per type.
//
// `isinstance(expr, numbers.Real)` and `isinstance(expr, LeafFactor)` go
// through ABCMeta, and one such check costs about as much as the rest of a
// node. ABCMeta caches its answers per class: a positive one for good, a
// negative one until the next registration anywhere moves
// abc.get_cache_token(). So an answer recorded for a type may be replayed
// while all of these hold, each checked on every use:
//
//  - `numbers.Real` is the object numbers had at import and `LeafFactor` is the
//    class the answers were recorded against (held, so its address cannot be
//    reused); both have exactly ABCMeta as metaclass, whose __instancecheck__
//    and __subclasscheck__ are the standard ones;
//  - abc.get_cache_token() is unchanged;
//  - the type is the recorded one, which the memory holds (so its address
//    cannot be reused);
//  - its instances report their own type as __class__ (ABCMeta reads
//    instance.__class__): generic attribute access, and `__class__` resolves
//    to object's own descriptor. Checked when recording, and again on every
//    use unless the type still has the version tag it had then: any change to
//    a type or to a base (an attribute such as __class__ or __getattribute__,
//    a __bases__ assignment) takes its tag away. (3.7 gives no tags to classes
//    of a custom metaclass, ABCs among them: those carry a native::TypeStamp
//    instead, and are checked every time only when they cannot have one.)
//
// Blind spot, left alone: abc._abc_caches_clear() on one of the two classes
// (ABCMeta would compute the same answer again unless the class's
// __subclasshook__ has since changed its mind).
#pragma once

#include "call.hpp"
#include "pyref.hpp"
#include "type_stamp.hpp"

#include <cstddef>
#include <cstdint>

namespace intraday {

using native::Ref;

// What the first two tests of _exec_expr decide about a node.
enum class Shape : unsigned char {
  unknown,
  constant,  // isinstance(expr, numbers.Real)
  leaf,      // isinstance(expr, LeafFactor)
  other,     // neither: an operator node or a literal
};

class ShapeMemory {
 public:
  // What the memory needs to know of abc and object; `own_real` is numbers.Real
  // as imported.
  void init(PyObject* own_real) {
    own_real_ = Ref::borrow(own_real);
    Ref abc = Ref::steal(PyImport_ImportModule("abc"));
    abc_meta_ = native::getattr(abc.get(), native::intern("ABCMeta").get());
    if (!PyType_Check(abc_meta_.get())) return;  // no memory: every node asks isinstance
    instancecheck_name_ = native::intern("__instancecheck__");
    subclasscheck_name_ = native::intern("__subclasscheck__");
    class_name_ = native::intern("__class__");
    std_instancecheck_ = Ref::borrow_or_null(_PyType_Lookup(meta(), instancecheck_name_.get()));
    std_subclasscheck_ = Ref::borrow_or_null(_PyType_Lookup(meta(), subclasscheck_name_.get()));
    object_class_ = Ref::borrow_or_null(_PyType_Lookup(&PyBaseObject_Type, class_name_.get()));
    get_cache_token_ = native::getattr(abc.get(), native::intern("get_cache_token").get());
    if (PyCFunction_Check(get_cache_token_.get()) && PyCFunction_GET_FLAGS(get_cache_token_.get()) == METH_NOARGS) {
      cache_token_function_ = PyCFunction_GET_FUNCTION(get_cache_token_.get());
      cache_token_self_ = PyCFunction_GET_SELF(get_cache_token_.get());
    }
  }

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&own_real_, &abc_meta_, &instancecheck_name_, &subclasscheck_name_, &class_name_,
                   &std_instancecheck_, &std_subclasscheck_, &object_class_, &get_cache_token_, &leaf_class_})
      f(*r);
    for (Entry& e : table_) {
      f(e.type);
      f(e.stamp.held_mro());
    }
  }

  // The ABC cache token under which answers about `real` and `leaf` may be
  // replayed or recorded; -1 when they may not. Runs no Python code; an
  // error on the way only means "ask isinstance".
  long long token(PyObject* real, PyObject* leaf) noexcept {
    if (real != own_real_.get() || leaf == nullptr || !std_instancecheck_ || !get_cache_token_ ||
        cache_token_function_ == nullptr || Py_TYPE(real) != meta() || Py_TYPE(leaf) != meta() ||
        !abc_meta_is_standard())
      return -1;
    PyObject* value = cache_token_function_(cache_token_self_, nullptr);
    const long long token = value ? PyLong_AsLongLong(value) : -1;
    Py_XDECREF(value);
    if (token < 0) PyErr_Clear();
    return token;
  }

  // The remembered shape of an instance of `type`, or Shape::unknown.
  Shape find(PyTypeObject* type, PyObject* leaf, long long token) const noexcept {
    if (leaf != leaf_class_.get() || token != token_) return Shape::unknown;
    const Entry* e = entry_of(type);
    if (e == nullptr) return Shape::unknown;
    const bool unchanged = e->tag != 0 ? has_tag(type) && type->tp_version_tag == e->tag : e->stamp.holds(type);
    return unchanged || honest(type) ? e->shape : Shape::unknown;
  }

  // A type about to be asked: whether its instances cannot lie about their
  // class, and its version tag now (0: none; then a stamp where it can have
  // one).
  struct Candidate {
    PyTypeObject* type = nullptr;
    bool honest = false;
    unsigned int tag = 0;
    native::TypeStamp stamp;
  };

  Candidate candidate(PyTypeObject* type) const {
    Candidate c;
    c.type = type;
    c.honest = honest(type);  // the lookup gives the type a tag where it can have one
    c.tag = c.honest && has_tag(type) ? type->tp_version_tag : 0u;
    if (c.honest && c.tag == 0) c.stamp.take(type);
    return c;
  }

  // After isinstance answered `shape` for an instance still of `c.type`.
  void remember(Candidate& c, Shape shape, PyObject* leaf, long long token) {
    if (!c.honest || (c.tag != 0 && !(has_tag(c.type) && c.type->tp_version_tag == c.tag))) return;
    const bool stamped = c.tag == 0 && c.stamp.holds(c.type);  // else honesty is checked at each use
    if (leaf != leaf_class_.get() || token != token_) {
      for (Entry& e : table_) e = Entry{};
      leaf_class_ = Ref::borrow(leaf);
      token_ = token;
    }
    Entry& e = *place_for(c.type);
    e = Entry{Ref::borrow(reinterpret_cast<PyObject*>(c.type)), c.tag, shape, {}};
    if (stamped) e.stamp = std::move(c.stamp);
  }

 private:
  struct Entry {
    Ref type;  // held: no other type can take its address while it is here
    unsigned int tag = 0;
    Shape shape = Shape::unknown;
    native::TypeStamp stamp;  // for a type without a tag: unchanged while it holds
  };
  // Open addressing: a type lives in one of kProbes slots from its home
  // slot, so that a few busy types never evict each other.
  static constexpr int kBits = 6;
  static constexpr std::size_t kSize = std::size_t{1} << kBits, kProbes = 8;

  // Instances of `type` report `type` as their __class__.
  bool honest(PyTypeObject* type) const noexcept {
    return object_class_ && type->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(type, class_name_.get()) == object_class_.get();
  }

  PyTypeObject* meta() const noexcept { return reinterpret_cast<PyTypeObject*>(abc_meta_.get()); }

  static bool has_tag(PyTypeObject* type) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
  }

  // ABCMeta's __instancecheck__ and __subclasscheck__ are the standard ones;
  // known while its version tag is the one last checked.
  bool abc_meta_is_standard() noexcept {
    const bool known = has_tag(meta()) && meta()->tp_version_tag == standard_tag_;
    if (!known) {
      standard_tag_ = 0;
      if (_PyType_Lookup(meta(), instancecheck_name_.get()) != std_instancecheck_.get() ||
          _PyType_Lookup(meta(), subclasscheck_name_.get()) != std_subclasscheck_.get() || !has_tag(meta()))
        return false;
      standard_tag_ = meta()->tp_version_tag;
    }
    return true;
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

  Entry table_[kSize];
  Ref leaf_class_;  // the LeafFactor the entries answer for
  long long token_ = -1;
  Ref own_real_, abc_meta_, instancecheck_name_, subclasscheck_name_, class_name_, std_instancecheck_,
      std_subclasscheck_, object_class_, get_cache_token_;
  PyCFunction cache_token_function_ = nullptr;  // abc.get_cache_token's C function, when it is a plain built-in
  PyObject* cache_token_self_ = nullptr;        // borrowed from get_cache_token_
  unsigned int standard_tag_ = 0;
};

}  // namespace intraday
