// That a type has not changed since it was stamped, without version tags
// (3.7-3.10 hand them out again after a wrap or sys._clear_type_cache():
// call.hpp).
//
// Everything a type answers about its attributes comes from the dicts of the
// classes along its MRO: an attribute set or deleted on any of them (which is
// also how a slot such as __getattribute__ changes) moves that dict's version,
// and assigning __bases__ gives the type a new MRO tuple. So a stamp is the
// MRO tuple, held (its address stays its own), and the version of each dict
// along it. Versions are unique across dicts and their states (3.7-3.11,
// Objects/dictobject.c; call.hpp for 3.11's STORE_ATTR_WITH_HINT, which
// moves it late; no stamp is taken where dicts carry none).
#pragma once

#include "call.hpp"
#include "pyref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace native {

class TypeStamp {
 public:
  // Stamps `type` as it is now; a type with a longer or odd MRO gets no stamp.
  void take(PyTypeObject* type) {
    mro_.reset();
    PyObject* mro = type->tp_mro;
    if (!kDictVersions || mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) > kMaxDepth) return;
    depth_ = static_cast<std::size_t>(PyTuple_GET_SIZE(mro));
    for (std::size_t i = 0; i < depth_; ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      if (!PyType_Check(cls) || reinterpret_cast<PyTypeObject*>(cls)->tp_dict == nullptr) return;
      versions_[i] = dict_version(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
    }
    mro_ = Ref::borrow(mro);
  }

  // Whether `type` (the type stamped) is unchanged since.
  bool holds(PyTypeObject* type) const noexcept {
    PyObject* mro = mro_.get();
    if (mro == nullptr || type->tp_mro != mro) return false;
    for (std::size_t i = 0; i < depth_; ++i) {
      if (dict_version(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict) != versions_[i])
        return false;
    }
    return true;
  }

  Ref& held_mro() noexcept { return mro_; }  // for the owner's GC traversal

 private:
  static constexpr Py_ssize_t kMaxDepth = 16;  // pandas' DatetimeIndex has 12
  Ref mro_;  // none: no stamp
  std::size_t depth_ = 0;
  std::array<std::uint64_t, kMaxDepth> versions_{};
};

}  // namespace native
