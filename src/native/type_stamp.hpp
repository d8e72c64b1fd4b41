// That a type has not changed since it was stamped, without version tags
// (3.7-3.10 hand them out again after a wrap or sys._clear_type_cache():
// call.hpp; 3.11+ give none once the counter runs out, 3.13 none to a class
// changed 1,000 times, Objects/typeobject.c, MAX_VERSIONS_PER_CLASS, and then
// PyType_Modified tells nobody: a stamp on them would need a fallback for
// exactly what it is for).
//
// Everything a type answers about its attributes comes from the dicts of the
// classes along its MRO: an attribute set or deleted on any of them (which is
// also how a slot such as __getattribute__ changes) moves that dict's version,
// and assigning __bases__ gives the type a new MRO tuple. So a stamp is the
// MRO tuple, held (its address stays its own), and the version of each dict
// along it. Versions are unique across dicts and their states (3.7-3.13,
// Objects/dictobject.c; call.hpp for STORE_ATTR_WITH_HINT, which moves it
// late; no stamp is taken where dicts carry none). On 3.12 and 3.13 each of
// those dicts is also watched, and the stamp holds only while no watched dict
// was changed since (dict_watch.hpp): that closes STORE_ATTR_WITH_HINT's gap;
// without a watcher no stamp is taken. A static builtin class keeps its dict
// in the interpreter there (tp_dict is NULL, PyType_GetDict gives it:
// Objects/typeobject.c, lookup_tp_dict, 3.12.1).
#pragma once

#include "call.hpp"
#include "dict_watch.hpp"
#include "pyref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace native {

class TypeStamp {
 public:
  // Stamps `type` as it is now; a type with a longer or odd MRO gets no stamp.
  // Runs no Python code.
  void take(PyTypeObject* type, const DictWatch& watch) {
    mro_.reset();
    PyObject* mro = type->tp_mro;
    if (!kDictVersions || mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) > kMaxDepth) return;
    depth_ = static_cast<std::size_t>(PyTuple_GET_SIZE(mro));
    for (std::size_t i = 0; i < depth_; ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      if (!PyType_Check(cls)) return;
      PyObject* dict = dict_of(reinterpret_cast<PyTypeObject*>(cls));
      // watched first: PyDict_Watch marks the dict in its version's low bits
      if (dict == nullptr || !watch.watch(dict)) return;
      dicts_[i] = dict;  // the class's for its life; the MRO held keeps the class
      versions_[i] = dict_version(dict);
    }
#if PY_VERSION_HEX >= 0x030C0000
    changes_ = watch.changes();
    seen_ = *changes_;
#endif
    mro_ = Ref::borrow(mro);
  }

  // Whether `type` (the type stamped) is unchanged since.
  bool holds(PyTypeObject* type) const noexcept {
    PyObject* mro = mro_.get();
    if (mro == nullptr || type->tp_mro != mro) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (*changes_ != seen_) return false;
#endif
    for (std::size_t i = 0; i < depth_; ++i) {
      if (dict_version(dicts_[i]) != versions_[i]) return false;
    }
    return true;
  }

  Ref& held_mro() noexcept { return mro_; }  // for the owner's GC traversal

 private:
  static constexpr Py_ssize_t kMaxDepth = 16;  // pandas' DatetimeIndex has 12
  Ref mro_;  // none: no stamp
  std::size_t depth_ = 0;
  std::array<PyObject*, kMaxDepth> dicts_{};  // borrowed: each class along the held MRO keeps its own
  std::array<std::uint64_t, kMaxDepth> versions_{};
#if PY_VERSION_HEX >= 0x030C0000
  const std::uint64_t* changes_ = nullptr;  // the watcher's count (set while mro_ is)
  std::uint64_t seen_ = 0;
#endif

  static PyObject* dict_of(PyTypeObject* cls) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict = Ref::steal_or_null(PyType_GetDict(cls));  // the class keeps it
    if (!dict) PyErr_Clear();
    return dict.get();
#else
    return cls->tp_dict;
#endif
  }
};

// That a dict (a module's namespace) is as it was when stamped: its version
// and, on 3.12 and 3.13, no change to a watched dict since.
class DictStamp {
 public:
  void take(PyObject* dict, const DictWatch& watch) noexcept {
    taken_ = false;
    if (!kDictVersions || !watch.watch(dict)) return;
    version_ = dict_version(dict);
#if PY_VERSION_HEX >= 0x030C0000
    changes_ = watch.changes();
    seen_ = *changes_;
#endif
    taken_ = true;
  }

  // Whether `dict` (the one stamped, held by the caller) is unchanged since.
  bool holds(PyObject* dict) const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (taken_ && *changes_ != seen_) return false;
#endif
    return taken_ && dict_version(dict) == version_;
  }

 private:
  bool taken_ = false;
  std::uint64_t version_ = 0;
#if PY_VERSION_HEX >= 0x030C0000
  const std::uint64_t* changes_ = nullptr;
  std::uint64_t seen_ = 0;
#endif
};

}  // namespace native
