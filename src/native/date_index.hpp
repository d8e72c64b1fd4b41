// The backtest deck's own answer to `s[date]` for the daily series it caches.
//
// pandas answers `s[date]` on a Series with a unique DatetimeIndex by
// `s._values[s.index.get_loc(date)]` (pandas 1.3 and 2.x `Series.__getitem__`
// -> `_get_value`): a numpy scalar of the values' dtype. When the deck stores
// an exact `pandas.Series` whose index is an exact, unique, tz-naive
// `DatetimeIndex` and whose values are a 1-D numpy array of a bool, int or
// float dtype (iterating such an array gives the objects `arr[i]` gives), an
// index is built once: {index Timestamp: position} and the scalar at each
// position. A read with an exact, tz-naive `datetime` or `Timestamp` found
// there is answered from it; anything else (another key type, a date not
// there, another object, a series that changed) goes to `s[date]` as before,
// so pandas answers and raises as it always did.
//
// What is checked at every read, against what the index holds strongly (so
// an identity compared is the object's own, never a reused address):
//   - the series is the stored object, still of its type, and the type's
//     `__getitem__` is the one it had (`_PyType_Lookup`, compared by identity);
//   - `s._mgr`, its `axes[0]` (the index) and `blocks[0].values` (the array)
//     are the objects seen at store time: `s.index = ...`, in-place operators
//     and anything else that replaces the internals is seen;
//   - the element's bytes in the array are those seen at store time (a buffer
//     export held on the array): a value written in place through the series,
//     a view or the base is seen, and the read goes to pandas.
// The attribute reads are pandas' own slots (no Python code), but a patched
// class could run some: everything used afterwards is held by the read.
//
// The index of a series lives while something besides the index holds the
// series (the deck's cache, normally): stores drop the entries only the index
// still holds, after taking them out of the table (their finalizers may store).
#pragma once

#include "pyref.hpp"

// the struct layout only (hastzinfo); its C API capsule is not imported
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace native {

class DateIndex {
 public:
  void init() {
    str_mgr_ = intern("_mgr");
    str_axes_ = intern("axes");
    str_blocks_ = intern("blocks");
    str_values_ = intern("values");
    str_index_ = intern("index");
    str_tz_ = intern("tz");
    str_is_unique_ = intern("is_unique");
    str_dtype_ = intern("dtype");
    str_kind_ = intern("kind");
    str_getitem_ = intern("__getitem__");
    str_Series_ = intern("Series");
    str_DatetimeIndex_ = intern("DatetimeIndex");
    str_ndarray_ = intern("ndarray");
    str_datetime_ = intern("datetime");
  }

  // After the deck stored `series`: builds its index when it qualifies.
  // Failures of the inspection (an Exception) only mean no index.
  void remember(PyObject* series) {
    std::vector<std::unique_ptr<Entry>> unused = take_unused(series);
    try {
      if (std::unique_ptr<Entry> entry = build(series)) {
        entry->id = ++last_id_;
        std::unique_ptr<Entry>& slot = table_[series];  // empty, unless the build stored it again
        unused.push_back(std::move(slot));
        slot = std::move(entry);
      }
    } catch (const PyErrorSet&) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      PyErr_Clear();
    }
  }  // `unused` goes last: their finalizers find a whole table

  // `series[date]` from the index, or NULL when the index cannot prove it
  // (then the caller asks pandas).
  Ref find(PyObject* series, PyObject* date) {
    if (table_.empty() || !is_naive_datetime(date)) return Ref();
    auto it = table_.find(series);
    if (it == table_.end() || it->second->series.get() != series) return Ref();
    // held: the reads below may run code that changes the table or clears the
    // module; the entry is found again after them, by its id
    const std::uint64_t id = it->second->id;
    Ref dates = it->second->dates.copy(), scalars = it->second->scalars.copy();
    if (!it->second->unchanged(*this)) return Ref();
    PyObject* position = PyDict_GetItemWithError(dates.get(), date);
    if (position == nullptr) {
      if (PyErr_Occurred()) propagate();
      return Ref();
    }
    const Py_ssize_t i = PyLong_AsSsize_t(position);  // ours: an exact int in range
    it = table_.find(series);
    if (it == table_.end() || it->second->id != id || !it->second->element_unchanged(i)) return Ref();
    return Ref::borrow(PyList_GET_ITEM(scalars.get(), i));
  }

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&str_mgr_, &str_axes_, &str_blocks_, &str_values_, &str_index_, &str_tz_, &str_is_unique_,
                   &str_dtype_, &str_kind_, &str_getitem_, &str_Series_, &str_DatetimeIndex_, &str_ndarray_,
                   &str_datetime_, &datetime_type_, &timestamp_type_})
      f(*r);
    for (auto& item : table_) item.second->for_each(f);
  }

 private:
  struct Entry {
    Ref series, type, getitem, mgr, index, values, dates, scalars;
    Py_buffer view{};  // held on `values`: its bytes as the array has them now
    std::unique_ptr<unsigned char[]> bytes;  // the values' bytes at store time, element after element
    Py_ssize_t itemsize = 0;
    std::uint64_t id = 0;  // unique among the entries ever made

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (view.obj != nullptr) PyBuffer_Release(&view);
    }

    // The series' type, its __getitem__ and its internals are still the
    // stored ones (compared with copies taken first: the reads may run code).
    bool unchanged(const DateIndex& names) const {
      Ref s = series.copy(), t = type.copy(), g = getitem.copy(), m = mgr.copy(), x = index.copy(), v = values.copy();
      if (Py_TYPE(s.get()) != reinterpret_cast<PyTypeObject*>(t.get())) return false;
      if (_PyType_Lookup(Py_TYPE(s.get()), names.str_getitem_.get()) != g.get()) return false;
      Ref now = getattr(s.get(), names.str_mgr_.get());
      if (now.get() != m.get()) return false;
      Ref axes = getattr(now.get(), names.str_axes_.get());
      if (Ref::steal(PySequence_GetItem(axes.get(), 0)).get() != x.get()) return false;
      Ref blocks = getattr(now.get(), names.str_blocks_.get());
      Ref block = Ref::steal(PySequence_GetItem(blocks.get(), 0));
      return getattr(block.get(), names.str_values_.get()).get() == v.get();
    }

    bool element_unchanged(Py_ssize_t i) const {
      const char* now = static_cast<const char*>(view.buf) + i * view.strides[0];
      return std::memcmp(now, bytes.get() + i * itemsize, static_cast<std::size_t>(itemsize)) == 0;
    }

    template <class F>
    void for_each(F f) {
      for (Ref* r : {&series, &type, &getitem, &mgr, &index, &values, &dates, &scalars}) f(*r);
    }
  };

  // An exact datetime.datetime or pandas Timestamp without a tzinfo (the
  // Timestamp type is the one the index's own keys have).
  bool is_naive_datetime(PyObject* date) const noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(date));
    if (type != timestamp_type_.get() && type != datetime_type_.get()) return false;
    return !reinterpret_cast<PyDateTime_DateTime*>(date)->hastzinfo;
  }

  // Entries nothing else holds the series of (and the one stored anew).
  std::vector<std::unique_ptr<Entry>> take_unused(PyObject* stored) {
    std::vector<std::unique_ptr<Entry>> unused;
    for (auto it = table_.begin(); it != table_.end();) {
      PyObject* s = it->second->series.get();
      if (it->first == stored || s == nullptr || Py_REFCNT(s) == 1) {
        unused.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    return unused;
  }

  // sys.modules[name].<attribute>, or NULL when the module is not imported.
  static Ref imported(const char* module, PyObject* attribute) {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed, no error set
    if (found == nullptr) return Ref();
    Ref held = Ref::borrow(found);
    return getattr(held.get(), attribute);
  }

  std::unique_ptr<Entry> build(PyObject* series) {
    Ref series_type = imported("pandas", str_Series_.get());
    if (!series_type || reinterpret_cast<PyObject*>(Py_TYPE(series)) != series_type.get()) return nullptr;
    Ref index_type = imported("pandas", str_DatetimeIndex_.get());
    Ref ndarray = imported("numpy", str_ndarray_.get());
    Ref datetime_type = imported("datetime", str_datetime_.get());
    if (!index_type || !ndarray || !datetime_type) return nullptr;

    auto entry = std::make_unique<Entry>();
    entry->series = Ref::borrow(series);
    entry->type = std::move(series_type);
    entry->getitem = Ref::borrow_or_null(_PyType_Lookup(Py_TYPE(series), str_getitem_.get()));
    entry->mgr = getattr(series, str_mgr_.get());
    Ref axes = getattr(entry->mgr.get(), str_axes_.get());
    entry->index = Ref::steal(PySequence_GetItem(axes.get(), 0));
    Ref blocks = getattr(entry->mgr.get(), str_blocks_.get());
    if (check_size(PyObject_Length(blocks.get())) != 1) return nullptr;
    Ref block = Ref::steal(PySequence_GetItem(blocks.get(), 0));
    entry->values = getattr(block.get(), str_values_.get());
    if (!entry->getitem || getattr(series, str_index_.get()).get() != entry->index.get()) return nullptr;
    if (reinterpret_cast<PyObject*>(Py_TYPE(entry->index.get())) != index_type.get()) return nullptr;
    if (reinterpret_cast<PyObject*>(Py_TYPE(entry->values.get())) != ndarray.get()) return nullptr;
    if (getattr(entry->index.get(), str_tz_.get()).get() != Py_None) return nullptr;
    if (!truth(getattr(entry->index.get(), str_is_unique_.get()).get())) return nullptr;
    Ref kind = getattr(getattr(entry->values.get(), str_dtype_.get()).get(), str_kind_.get());
    if (!PyUnicode_Check(kind.get()) || PyUnicode_GetLength(kind.get()) != 1) return nullptr;
    const Py_UCS4 k = PyUnicode_ReadChar(kind.get(), 0);
    if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return nullptr;

    check(PyObject_GetBuffer(entry->values.get(), &entry->view, PyBUF_RECORDS_RO));
    const Py_ssize_t n = check_size(PyObject_Length(entry->index.get()));
    if (entry->view.ndim != 1 || entry->view.shape[0] != n) return nullptr;
    entry->itemsize = entry->view.itemsize;
    entry->bytes.reset(new unsigned char[static_cast<std::size_t>(n * entry->itemsize + 1)]);
    for (Py_ssize_t i = 0; i < n; ++i)
      std::memcpy(entry->bytes.get() + i * entry->itemsize,
                  static_cast<const char*>(entry->view.buf) + i * entry->view.strides[0],
                  static_cast<std::size_t>(entry->itemsize));

    entry->dates = Ref::steal(PyDict_New());
    entry->scalars = Ref::steal(PyList_New(n));
    Ref keys = Ref::steal(PyObject_GetIter(entry->index.get()));
    Ref items = Ref::steal(PyObject_GetIter(entry->values.get()));
    PyObject* key_type = nullptr;
    PyObject* scalar_type = nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref key = Ref::steal_or_null(PyIter_Next(keys.get()));
      Ref item = Ref::steal_or_null(PyIter_Next(items.get()));
      if (!key || !item) {
        if (PyErr_Occurred()) propagate();
        return nullptr;
      }
      if (i == 0) {
        key_type = reinterpret_cast<PyObject*>(Py_TYPE(key.get()));
        scalar_type = reinterpret_cast<PyObject*>(Py_TYPE(item.get()));
        // what `values[i]` gives: the type iteration gives must be the same
        Ref first = Ref::steal(PySequence_GetItem(entry->values.get(), 0));
        if (reinterpret_cast<PyObject*>(Py_TYPE(first.get())) != scalar_type) return nullptr;
        if (timestamp_type_ && timestamp_type_.get() != key_type) return nullptr;
      }
      if (reinterpret_cast<PyObject*>(Py_TYPE(key.get())) != key_type ||
          reinterpret_cast<PyObject*>(Py_TYPE(item.get())) != scalar_type)
        return nullptr;  // NaT among the dates, or another kind of key
      Ref position = Ref::steal(PyLong_FromSsize_t(i));
      check(PyDict_SetItem(entry->dates.get(), key.get(), position.get()));
      PyList_SET_ITEM(entry->scalars.get(), i, item.release());
    }
    if (n == 0 || PyDict_GET_SIZE(entry->dates.get()) != n) return nullptr;  // equal keys after all
    // the key types a read may use: pandas' Timestamp (that of the keys, a
    // datetime in C layout) and datetime.datetime itself
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(key_type),
                          reinterpret_cast<PyTypeObject*>(datetime_type.get())) ||
        (datetime_type_ && datetime_type_.get() != datetime_type.get()))
      return nullptr;
    if (!timestamp_type_) timestamp_type_ = Ref::borrow(key_type);
    if (!datetime_type_) datetime_type_ = std::move(datetime_type);
    return entry;
  }

  Ref str_mgr_, str_axes_, str_blocks_, str_values_, str_index_, str_tz_, str_is_unique_, str_dtype_, str_kind_,
      str_getitem_, str_Series_, str_DatetimeIndex_, str_ndarray_, str_datetime_;
  Ref datetime_type_, timestamp_type_;  // the key types seen by the first index built
  std::unordered_map<PyObject*, std::unique_ptr<Entry>> table_;  // by the series' address, held by the entry
  std::uint64_t last_id_ = 0;
};

}  // namespace native
