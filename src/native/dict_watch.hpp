// 3.12+: a count of the changes made to the dicts the stamps watch.
//
// A dict's version moves with every change, but not always before what the
// change releases runs: 3.12's and 3.13's STORE_ATTR_WITH_HINT
// (Python/bytecodes.c, 3.12.1 and 3.13.0) writes the new value, releases the
// old one, and only then stores the new version, in whatever exact dict an
// instance's __dict__ slot holds: `obj.__dict__ = <a class's real dict>` makes
// `obj.name = value` a write into that class's dict, and a finalizer or
// weakref callback of the old value then runs with the old version. A dict
// watcher (PEP 509's successor, Include/cpython/dictobject.h, 3.12+) is told
// first: _PyDict_NotifyEvent runs before the entry is written there and in
// every change Objects/dictobject.c makes (insertdict, delitem_common,
// PyDict_Clear, dict_merge's clone, 3.12.1 and 3.13.0). So a stamp also keeps
// this count, and holds only while it has not moved.
//
// One watcher per interpreter for all the modules of this package, each
// copy of a module (one can be executed again) joining it; the last one to go
// clears it. When no watcher slot is free (8 per interpreter,
// another extension may hold them), nothing is watched and no stamp is taken:
// the reads take the plain path. 3.7-3.11 have no watchers; their versions
// move before the old value is released but for 3.11's STORE_ATTR_WITH_HINT
// (call.hpp), where nothing is watched either.
#pragma once

#include "pyref.hpp"

#include <array>
#include <cstdint>

namespace native {

#if PY_VERSION_HEX >= 0x030C0000

namespace dict_watch_detail {

// The interpreter's one watcher for all of this package's modules, found in
// the interpreter's dict (PyInterpreterState_GetDict) under kKey, in a capsule.
// The extension that added it keeps it in its own list too, for its callback,
// and `drop` (its function: extensions are never unloaded) ends it.
struct Watcher {
  PyInterpreterState* interp = nullptr;
  int id = -1;
  long users = 0;
  std::uint64_t changes = 0;
  void (*drop)(Watcher*) = nullptr;
};

constexpr const char* kKey = "velotra_mod_morvex.dict_watcher";

// The watchers this extension added, one per interpreter at most (the
// modules are built with hidden visibility: each extension has its own list).
inline std::array<Watcher*, 8>& added() noexcept {
  static std::array<Watcher*, 8> all{};
  return all;
}

// Runs no Python code and raises nothing. A watched dict is freed only with
// its class or module, which every stamp that watched it holds: the event of
// its end changes nothing a stamp vouches for.
inline int on_change(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) noexcept {
  if (event == PyDict_EVENT_DEALLOCATED) return 0;
  PyInterpreterState* interp = PyInterpreterState_Get();
  for (Watcher* w : added())
    if (w != nullptr && w->interp == interp) ++w->changes;
  return 0;
}

// Clears the watcher and forgets it, here and in the interpreter's dict.
inline void drop(Watcher* w) noexcept {
  PyObject* pending = PyErr_GetRaisedException();  // may run while an error is set (GC): kept
  if (PyDict_ClearWatcher(w->id) < 0) PyErr_Clear();
  for (Watcher*& mine : added())
    if (mine == w) mine = nullptr;
  if (PyObject* shared = PyInterpreterState_GetDict(w->interp)) {  // gone at the end of finalization
    PyObject* found = PyDict_GetItemString(shared, kKey);  // borrowed, no error set
    if (found != nullptr && PyCapsule_IsValid(found, kKey) && PyCapsule_GetPointer(found, kKey) == w &&
        PyDict_DelItemString(shared, kKey) < 0)
      PyErr_Clear();
  }
  delete w;
  PyErr_SetRaisedException(pending);
}

}  // namespace dict_watch_detail

class DictWatch {
 public:
  DictWatch() = default;
  DictWatch(const DictWatch&) = delete;
  DictWatch& operator=(const DictWatch&) = delete;
  ~DictWatch() { leave(); }

  // Joins this interpreter's watcher of the package, adding it if this is the
  // first module here that wants one. Without a free slot it stays out (no
  // error): nothing is watched.
  void join() {
    using dict_watch_detail::kKey;
    using dict_watch_detail::Watcher;
    if (watcher_ != nullptr) return;
    PyInterpreterState* interp = PyInterpreterState_Get();
    PyObject* shared = PyInterpreterState_GetDict(interp);
    if (shared == nullptr) return;
    Ref key = intern(kKey);
    if (PyObject* found = PyDict_GetItemWithError(shared, key.get())) {
      auto* w = static_cast<Watcher*>(PyCapsule_GetPointer(found, kKey));
      if (w == nullptr) propagate();
      ++w->users;
      watcher_ = w;
      return;
    }
    if (PyErr_Occurred()) propagate();
    Watcher** slot = nullptr;
    for (Watcher*& mine : dict_watch_detail::added())
      if (mine == nullptr) slot = &mine;
    if (slot == nullptr) return;
    auto* w = new Watcher{interp, -1, 1, 0, dict_watch_detail::drop};
    Ref capsule = Ref::steal_or_null(PyCapsule_New(w, kKey, nullptr));
    if (!capsule || PyDict_SetItem(shared, key.get(), capsule.get()) < 0) {
      delete w;
      propagate();
    }
    w->id = PyDict_AddWatcher(dict_watch_detail::on_change);
    if (w->id < 0) {  // "no more dict watcher IDs available", or worse
      const bool full = PyErr_ExceptionMatches(PyExc_RuntimeError);
      PyObject* error = PyErr_GetRaisedException();
      if (PyDict_DelItem(shared, key.get()) < 0) PyErr_Clear();
      delete w;
      if (full) {
        Py_DECREF(error);
        return;
      }
      PyErr_SetRaisedException(error);
      propagate();
    }
    *slot = w;
    watcher_ = w;
  }

  // Whether `dict` is watched now (it stays so). False without a watcher.
  bool watch(PyObject* dict) const noexcept {
    if (watcher_ == nullptr) return false;
    if (PyDict_Watch(watcher_->id, dict) == 0) return true;
    PyErr_Clear();
    return false;
  }

  // The count of changes to watched dicts (NULL without a watcher).
  const std::uint64_t* changes() const noexcept { return watcher_ ? &watcher_->changes : nullptr; }

 private:
  // The last module to go clears the watcher. The dicts it watched keep the
  // mark; a watcher that takes the slot later is sent their changes too, as
  // after any PyDict_ClearWatcher (Objects/dictobject.c, 3.12.1).
  void leave() noexcept {
    dict_watch_detail::Watcher* w = watcher_;
    watcher_ = nullptr;
    if (w != nullptr && --w->users == 0) w->drop(w);
  }

  dict_watch_detail::Watcher* watcher_ = nullptr;
};

#else  // 3.7-3.11: no watchers; a version is all a stamp has

class DictWatch {
 public:
  void join() noexcept {}
  bool watch(PyObject*) const noexcept { return true; }
};

#endif

}  // namespace native
