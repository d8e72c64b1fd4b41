// The backtest deck's own answer to `s[date]` for the daily series it caches.
//
// What pandas does for `s[key]`, an exact naive Timestamp or datetime key, on
// an exact Series over a tz-naive DatetimeIndex:
//   - pandas 1.3.5: Series.__getitem__ -> Series._get_value(key) ->
//     DatetimeIndex.get_loc (-> _deprecate_mismatched_indexing,
//     _maybe_cast_for_get_loc: Timestamp(key)) -> Index.get_loc ->
//     DatetimeEngine.get_loc, then DatetimeIndex._get_values_for_loc(series,
//     loc, key) -> series._values[loc];
//   - pandas 2.0.3 and 2.2.3: Series.__getitem__ -> Series._get_value(key) ->
//     DatetimeIndex.get_loc (-> _check_indexing_error,
//     _disallow_mismatched_indexing, Timestamp(key)) -> Index.get_loc ->
//     DatetimeEngine.get_loc, then series._values[loc];
// and `series._values` is SingleBlockManager.internal_values():
// `_mgr.blocks[0].values`, `s.index` is `_mgr.axes[0]`. For a unique index the
// engine answers the position whose int64 equals the key's nanoseconds
// (DatetimeEngine._unbox_scalar: the Timestamp's value in the index's unit),
// and `values[loc]` is numpy's scalar of that element.
//
// So an entry keeps no answer, only what an answer is made from: the values
// array and the dates' int64 array (held, so an identity compared is the
// object's own), and what they were when the entry was made: data pointer,
// length, stride, dtype. A read
//   1. reaches the arrays again from the series as pandas does (`_mgr`,
//      `axes[0]._data._ndarray`, `blocks[0].values`); those attribute reads
//      are pandas' own slots and run no code while the classes are as
//      stamped, but a patched class could: everything after them is held;
//   2. then, with no Python code in between, checks that every class the
//      lookup above consults is as it was when first seen (TypeStamps of the
//      series, index, DatetimeArray, block manager, block and Timestamp
//      classes: `__getitem__`, `_get_value`, `get_loc`, `_get_values_for_loc`,
//      `_maybe_cast_for_get_loc`, `_engine`, `internal_values`, `__new__`, ...
//      and everything else along their MROs), that the arrays are the held
//      ones and that each one's data pointer, shape, strides and dtype are the
//      ones recorded: numpy may move or free the bytes without asking anyone
//      (`resize(refcheck=False)`, assigning `.data`) and reinterpret them in
//      place (assigning `.dtype`, `.strides`, `.shape`);
//   3. only then reads: a binary search of the dates' int64 (known strictly
//      increasing, and so unique, when the entry was made) for the key's
//      nanoseconds, and numpy's own `values[i]` (no Python code for a builtin
//      numeric dtype).
// Anything different, and the read goes to `s[date]`, which answers and
// raises as it always did. Dict versions are what the stamps rest on
// (call.hpp), with a dict watcher on 3.12 and 3.13 (type_stamp.hpp): where
// neither is there (3.14+, or no watcher slot free) no stamp is taken and
// nothing is answered here.
//
// A build reads the dates' bytes once, after the last call that could run
// code: what it learns (sorted, no NaT) is of the bytes the reads search.
//
// An entry holds the series weakly: it goes when the series goes (a weakref
// callback), cycles included; it holds strongly only the two arrays and their
// dtypes, which hold nothing of the series. Not covered: a write into the
// index's own int64 array in place (pandas answers from its engine's
// hash table, built at its first use, there).
#pragma once

#include "pyref.hpp"
#include "type_stamp.hpp"

// the struct layout only (hastzinfo, the date fields); its C API capsule is
// not imported
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace native {

class DateIndex {
 public:
  DateIndex() = default;
  DateIndex(const DateIndex&) = delete;
  DateIndex& operator=(const DateIndex&) = delete;
  ~DateIndex() {
    if (capsule_) PyCapsule_SetContext(capsule_.get(), nullptr);  // a late callback finds nobody
    Table gone;
    gone.swap(table_);  // released last, with the table whole (empty)
  }

  void init() {
    watch_.join();
    str_mgr_ = intern("_mgr");
    str_axes_ = intern("axes");
    str_blocks_ = intern("blocks");
    str_values_ = intern("values");
    str_data_ = intern("_data");
    str_ndarray_ = intern("_ndarray");
    str_dtype_attr_ = intern("_dtype");
    str_dtype_ = intern("dtype");
    str_kind_ = intern("kind");
    str_str_ = intern("str");
    str_isbuiltin_ = intern("isbuiltin");
    str_value_ = intern("value");
    str_name_ = intern("__name__");
    str_pandas_prefix_ = intern("pandas.");
    for (std::size_t n = 0; n < kNames; ++n) names_[n] = intern(kNameTexts[n]);
    str_Series_ = intern("Series");
    str_DatetimeIndex_ = intern("DatetimeIndex");
    str_Timestamp_ = intern("Timestamp");
    str_ndarray_type_ = intern("ndarray");
    str_datetime_ = intern("datetime");
    // the entries' weakref callback: a function of a capsule that points here
    capsule_ = Ref::steal(PyCapsule_New(this, "velotra_mod_morvex.date_index", nullptr));
    check(PyCapsule_SetContext(capsule_.get(), this));
    static PyMethodDef def = {"date_index_forget", reinterpret_cast<PyCFunction>(forget_callback), METH_O, nullptr};
    forget_ = Ref::steal(PyCFunction_New(&def, capsule_.get()));
  }

  // After the deck stored `series`: makes its entry when it qualifies.
  // Failures of the inspection (an Exception) only mean no entry.
  void remember(PyObject* series) {
    std::unique_ptr<Entry> old = take(series);
    try {
      if (std::unique_ptr<Entry> entry = build(series)) {
        std::unique_ptr<Entry>& slot = table_[series];  // empty, unless the build stored it again
        std::unique_ptr<Entry> replaced = std::move(slot);
        slot = std::move(entry);
        by_ref_[slot->ref.get()] = series;
        if (replaced) by_ref_.erase(replaced->ref.get());
      }
    } catch (const PyErrorSet&) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      PyErr_Clear();
    }
  }  // `old` goes last: its release may run code that finds a whole table

  // `series[date]` made from the live arrays, or NULL when that cannot be
  // shown to be pandas' answer (then the caller asks pandas).
  Ref find(PyObject* series, PyObject* date) {
    if (table_.empty() || !is_naive_datetime(date)) return Ref();
    Entry* e = entry_of(series);
    if (e == nullptr) return Ref();
    // 1. the arrays as pandas reaches them (held: these reads may run code
    // that changes the table or the series; the entry is found again after)
    Ref mgr = getattr(series, str_mgr_.get());
    Ref axes = getattr(mgr.get(), str_axes_.get());
    Ref index = Ref::steal(PySequence_GetItem(axes.get(), 0));
    Ref blocks = getattr(mgr.get(), str_blocks_.get());
    Ref block = Ref::steal(PySequence_GetItem(blocks.get(), 0));
    Ref values = getattr(block.get(), str_values_.get());
    Ref data = getattr(index.get(), str_data_.get());
    Ref dates = getattr(data.get(), str_ndarray_.get());
    Ref naive = getattr(data.get(), str_dtype_attr_.get());
    Ref key = Ref::borrow(date);
    // 2. from here on no Python code runs
    e = entry_of(series);
    if (e == nullptr || !types_hold(*e, series, mgr.get(), index.get(), data.get(), block.get())) return Ref();
    if (values.get() != e->values.get() || dates.get() != e->dates.get() || naive.get() != e->naive.get() ||
        !e->values_now.still(values.get()) || !e->dates_now.still(dates.get()))
      return Ref();
    std::int64_t ns = 0;
    if (!nanoseconds(key.get(), &ns)) return Ref();
    // 3. the reads
    const Py_ssize_t i = position(e->dates_now, ns);
    if (i < 0) return Ref();
    return Ref::steal(PySequence_GetItem(values.get(), i));  // numpy's `values[i]`
  }

  template <class F>
  void for_each(F f) {
    for (Ref* r : {&str_mgr_, &str_axes_, &str_blocks_, &str_values_, &str_data_, &str_ndarray_, &str_dtype_attr_,
                   &str_dtype_, &str_kind_, &str_str_, &str_isbuiltin_, &str_value_, &str_Series_,
                   &str_DatetimeIndex_, &str_Timestamp_, &str_ndarray_type_, &str_datetime_, &str_name_,
                   &str_pandas_prefix_, &forget_, &datetime_type_, &timestamp_type_, &value_getter_})
      f(*r);
    for (Ref& name : names_) f(name);
    for (Known& k : known_) {
      f(k.type);
      f(k.stamp.held_mro());
      for (Ref& found : k.first) f(found);
    }
    for (auto& item : table_) item.second->for_each(f);
  }

 private:
  // The names pandas' lookup asks of the classes above, in the functions
  // cited at the top (any of them, on any of the classes: a name a class
  // lacks is recorded as lacking).
  static constexpr const char* kNameTexts[] = {
      "__getitem__", "_get_value", "_values", "index", "_mgr", "get_loc", "_get_values_for_loc",
      "_maybe_cast_for_get_loc", "_deprecate_mismatched_indexing", "_disallow_mismatched_indexing",
      "_check_indexing_error", "_should_fallback_to_positional", "_engine", "_data", "dtype", "tz", "__iter__",
      "_recognized_scalars", "_ndarray", "_dtype", "internal_values", "_block", "blocks", "axes", "values",
      "__new__", "__init__", "tz_localize", "tzinfo", "value", "_value"};
  static constexpr std::size_t kNames = sizeof kNameTexts / sizeof kNameTexts[0];

  // numpy's PyArrayObject_fields, its leading members (numpy 1.7 to 2.x keep
  // them; the layout is checked against the buffer protocol before use).
  struct ArrayHead {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
  };

  static const ArrayHead* head(PyObject* array) noexcept { return reinterpret_cast<const ArrayHead*>(array); }

  // What a 1-D array's bytes were when an entry was made: the element i is
  // at data + i * stride, of the dtype `descr`.
  struct ArrayNow {
    const char* data = nullptr;
    Py_ssize_t length = 0, stride = 0;
    PyObject* descr = nullptr;  // held by the entry

    void take(PyObject* array) noexcept {
      const ArrayHead* h = head(array);
      data = h->data;
      length = h->dimensions[0];
      stride = h->strides[0];
      descr = h->descr;
    }
    bool still(PyObject* array) const noexcept {
      const ArrayHead* h = head(array);
      return h->data == data && h->nd == 1 && h->dimensions[0] == length && h->strides[0] == stride &&
             h->descr == descr;
    }
  };

  // A class the lookup consults. Stamped when first seen, with what each name
  // pandas' lookup asks of it resolved to then (taken for pandas' own). When
  // the class changes, entries made before never answer again; a new stamp
  // (a new generation) is taken only while every such name resolves to what
  // it did at first (a method patched and put back: yes; still patched: no).
  struct Known {
    Ref type;
    TypeStamp stamp;
    std::uint32_t generation = 0;
    std::array<Ref, kNames> first;  // what each of names_ resolved to when first seen (or NULL)
  };
  static constexpr std::size_t kKnown = 16;
  enum Role { kSeries, kManager, kBlock, kIndex, kArray, kTimestamp, kRoles };
  struct Use {
    unsigned char slot = 0;
    std::uint32_t generation = 0;
  };

  struct Entry {
    Ref ref;  // a weakref to the series, with forget_ as its callback
    Ref values, dates, values_dtype, dates_dtype, naive;
    ArrayNow values_now, dates_now;
    std::array<Use, kRoles> uses{};  // the classes the read relies on, as they were when it was made

    template <class F>
    void for_each(F f) {
      for (Ref* r : {&ref, &values, &dates, &values_dtype, &dates_dtype, &naive}) f(*r);
    }
  };
  using Table = std::unordered_map<PyObject*, std::unique_ptr<Entry>>;

  // The entry of `series`, while its weakref still points at it (an address
  // whose series went has no entry once the callback ran; this is the check
  // for the moment in between).
  Entry* entry_of(PyObject* series) const noexcept {
    auto it = table_.find(series);
    if (it == table_.end() || !it->second->ref || !it->second->values) return nullptr;
    return refers_to(it->second->ref.get(), series) ? it->second.get() : nullptr;
  }

  // Whether the weakref `ref` points at `obj`, an object the caller holds.
  static bool refers_to(PyObject* ref, PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* now = nullptr;
    if (PyWeakref_GetRef(ref, &now) < 0) PyErr_Clear();
    return Ref::steal_or_null(now).get() == obj;  // `obj` or NULL: the caller holds it, nothing goes
#else
    return PyWeakref_GET_OBJECT(ref) == obj;
#endif
  }

  std::unique_ptr<Entry> take(PyObject* series) {
    auto it = table_.find(series);
    if (it == table_.end()) return nullptr;
    std::unique_ptr<Entry> entry = std::move(it->second);
    table_.erase(it);
    if (entry->ref) by_ref_.erase(entry->ref.get());
    return entry;
  }

  // The weakref callback: the series went.
  static PyObject* forget_callback(PyObject* capsule, PyObject* ref) {
    auto* self = static_cast<DateIndex*>(PyCapsule_GetContext(capsule));
    if (self != nullptr) {
      auto it = self->by_ref_.find(ref);
      if (it != self->by_ref_.end()) {
        PyObject* series = it->second;
        self->by_ref_.erase(it);
        auto found = self->table_.find(series);
        if (found != self->table_.end() && found->second->ref.get() == ref) {
          std::unique_ptr<Entry> gone = std::move(found->second);
          self->table_.erase(found);
        }  // `gone` goes here, with the table whole
      }
    }
    Py_RETURN_NONE;
  }

  bool types_hold(const Entry& e, PyObject* series, PyObject* mgr, PyObject* index, PyObject* data,
                  PyObject* block) const noexcept {
    PyObject* const objects[kRoles] = {series, mgr, block, index, data, timestamp_type_.get()};
    for (int role = 0; role < kRoles; ++role) {
      const Known& k = known_[e.uses[role].slot];
      PyObject* type = role == kTimestamp ? objects[role] : reinterpret_cast<PyObject*>(Py_TYPE(objects[role]));
      if (type == nullptr || type != k.type.get() || k.generation != e.uses[role].generation ||
          !k.stamp.holds(reinterpret_cast<PyTypeObject*>(type)))
        return false;
    }
    return true;
  }

  // What `type` is known as now (stamped if first seen, stamped anew if it
  // changed and is back to what pandas' lookup found at first); false when
  // it cannot be vouched for.
  bool know(PyTypeObject* type, Use* use) {
    std::size_t i = 0;
    while (i < known_count_ && known_[i].type.get() != reinterpret_cast<PyObject*>(type)) ++i;
    if (i == kKnown) return false;
    Known& k = known_[i];
    if (i < known_count_ && k.stamp.holds(type)) {
      *use = Use{static_cast<unsigned char>(i), k.generation};
      return true;
    }
    TypeStamp stamp;
    stamp.take(type, watch_);
    if (!stamp.held_mro()) return false;
    Ref type_held = Ref::borrow(reinterpret_cast<PyObject*>(type));
    std::array<Ref, kNames> found;
    for (std::size_t n = 0; n < kNames; ++n)
      found[n] = Ref::borrow_or_null(_PyType_Lookup(type, names_[n].get()));  // may run a key's __eq__
    // every class along the MRO, not only what a name resolves to: pandas
    // calls some bases' methods by name (DatetimeIndex.get_loc ->
    // Index.get_loc(self, key))
    Ref mro = Ref::borrow(type->tp_mro);
    for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(mro.get()); ++c) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), c))->tp_dict;
      if (dict == nullptr) continue;  // 3.12+: a static builtin class (object), whose dict holds no function
      Ref held = Ref::borrow(dict);
      for (std::size_t n = 0; n < kNames; ++n) {
        Ref own = Ref::borrow_or_null(PyDict_GetItemWithError(held.get(), names_[n].get()));  // may run code
        if (!own && PyErr_Occurred()) propagate();
        if (own && !from_pandas(own.get())) return false;
      }
    }
    if (!stamp.holds(type)) return false;  // ... which changed the class: no stamp this time
    if (i < known_count_) {
      for (std::size_t n = 0; n < kNames; ++n)
        if (found[n].get() != k.first[n].get()) return false;
      std::swap(k.stamp, stamp);
      ++k.generation;
    } else {
      k.type = std::move(type_held);
      std::swap(k.stamp, stamp);
      std::swap(k.first, found);
      ++known_count_;
    }
    *use = Use{static_cast<unsigned char>(i), k.generation};
    return true;
  }

  // Not a function written outside pandas: a plain function must come from a
  // module of the pandas package (its globals' __name__); anything else (a
  // compiled function, a descriptor) is taken as the class has it. What the
  // classes hold when first seen is taken for pandas' own only so.
  bool from_pandas(PyObject* found) {
    if (!PyFunction_Check(found)) return true;
    Ref globals = Ref::borrow(PyFunction_GET_GLOBALS(found));
    PyObject* name = PyDict_GetItemWithError(globals.get(), str_name_.get());  // may run a key's __eq__
    if (name == nullptr) {
      if (PyErr_Occurred()) propagate();
      return false;
    }
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_CompareWithASCIIString(name, "pandas") == 0 ||
           PyUnicode_Tailmatch(name, str_pandas_prefix_.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
  }

  // An exact datetime.datetime or pandas Timestamp without a tzinfo.
  bool is_naive_datetime(PyObject* date) const noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(date));
    if (type != timestamp_type_.get() && type != datetime_type_.get()) return false;
    return !reinterpret_cast<PyDateTime_DateTime*>(date)->hastzinfo;
  }

  // The key's nanoseconds since the epoch, as pandas unboxes it for a
  // nanosecond index: a Timestamp's `value` (its C-level getter on the static
  // base class, what pandas' Cython reads), a datetime's fields. False when
  // out of range (pandas then raises or answers otherwise: it is asked).
  bool nanoseconds(PyObject* date, std::int64_t* ns) const {
    if (reinterpret_cast<PyObject*>(Py_TYPE(date)) == timestamp_type_.get()) {
      Ref value = Ref::steal_or_null(
          Py_TYPE(value_getter_.get())->tp_descr_get(value_getter_.get(), date, timestamp_type_.get()));
      int overflow = 0;
      const long long v = value && PyLong_Check(value.get()) ? PyLong_AsLongLongAndOverflow(value.get(), &overflow) : -1;
      const bool exact = value && PyLong_Check(value.get()) && overflow == 0 && !(v == -1 && PyErr_Occurred());
      PyErr_Clear();  // an error here only means "ask pandas"
      *ns = v;
      return exact;
    }
    const int year = PyDateTime_GET_YEAR(date);
    if (year < 1678 || year > 2261) return false;  // within int64 nanoseconds, with a margin
    const std::int64_t days = days_from_civil(year, PyDateTime_GET_MONTH(date), PyDateTime_GET_DAY(date));
    const std::int64_t seconds = ((days * 24 + PyDateTime_DATE_GET_HOUR(date)) * 60 + PyDateTime_DATE_GET_MINUTE(date)) * 60 +
                                 PyDateTime_DATE_GET_SECOND(date);
    *ns = seconds * 1000000000 + std::int64_t{PyDateTime_DATE_GET_MICROSECOND(date)} * 1000;
    return true;
  }

  // Days since 1970-01-01 of a proleptic Gregorian date (exact integer arithmetic).
  static std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  }

  static std::int64_t date_at(const ArrayNow& dates, Py_ssize_t i) noexcept {
    std::int64_t v;
    std::memcpy(&v, dates.data + i * dates.stride, sizeof v);
    return v;
  }

  // Where `ns` sits among the (strictly increasing) dates, or -1.
  static Py_ssize_t position(const ArrayNow& dates, std::int64_t ns) noexcept {
    Py_ssize_t lo = 0, hi = dates.length;
    while (lo < hi) {
      const Py_ssize_t mid = lo + (hi - lo) / 2;
      if (date_at(dates, mid) < ns)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < dates.length && date_at(dates, lo) == ns ? lo : -1;
  }

  // sys.modules[name].<attribute>, or NULL when the module is not imported.
  static Ref imported(const char* module, PyObject* attribute) {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed, no error set
    if (found == nullptr) return Ref();
    Ref held = Ref::borrow(found);
    return getattr(held.get(), attribute);
  }

  // The key types and the Timestamp's value getter, once: the getter is the
  // getset descriptor of `value` on the first static class along Timestamp's
  // MRO that has one (pandas' _Timestamp; a static class cannot be changed).
  bool learn_keys() {
    if (timestamp_type_) return true;
    Ref timestamp = imported("pandas", str_Timestamp_.get());
    Ref datetime = imported("datetime", str_datetime_.get());
    if (!timestamp || !datetime || !PyType_Check(timestamp.get()) || !PyType_Check(datetime.get())) return false;
    auto* ts = reinterpret_cast<PyTypeObject*>(timestamp.get());
    if (!PyType_IsSubtype(ts, reinterpret_cast<PyTypeObject*>(datetime.get())) || ts->tp_mro == nullptr) return false;
    Ref mro = Ref::borrow(ts->tp_mro);
    Ref getter;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
      auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
      if (cls->tp_flags & Py_TPFLAGS_HEAPTYPE || cls->tp_dict == nullptr) continue;
      PyObject* found = PyDict_GetItemWithError(cls->tp_dict, str_value_.get());
      if (found == nullptr) {
        if (PyErr_Occurred()) propagate();
        continue;
      }
      if (Py_TYPE(found) == &PyGetSetDescr_Type) getter = Ref::borrow(found);
      break;
    }
    if (!getter) return false;
    value_getter_ = std::move(getter);
    datetime_type_ = std::move(datetime);
    timestamp_type_ = std::move(timestamp);
    return true;
  }

  // numpy's array struct is the one ArrayHead describes: checked once, on a
  // numeric array, against what the buffer protocol and `dtype` say.
  bool layout_checked(PyObject* array) {
    if (layout_ok_ >= 0) return layout_ok_ == 1;
    Py_buffer view;
    check(PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO));
    const ArrayHead* h = head(array);
    const bool same = view.buf == h->data && view.ndim == 1 && h->nd == 1 && view.shape[0] == h->dimensions[0] &&
                      view.strides[0] == h->strides[0];
    PyBuffer_Release(&view);
    Ref dtype = getattr(array, str_dtype_.get());
    layout_ok_ = same && dtype.get() == head(array)->descr ? 1 : 0;
    return layout_ok_ == 1;
  }

  static bool is_text(PyObject* obj, const char* text) {
    return PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
  }

  std::unique_ptr<Entry> build(PyObject* series) {
    Ref series_type = imported("pandas", str_Series_.get());
    if (!series_type || reinterpret_cast<PyObject*>(Py_TYPE(series)) != series_type.get()) return nullptr;
    Ref index_type = imported("pandas", str_DatetimeIndex_.get());
    Ref ndarray = imported("numpy", str_ndarray_type_.get());
    if (!index_type || !ndarray || !learn_keys()) return nullptr;

    auto e = std::make_unique<Entry>();
    Ref hold = Ref::borrow(series);
    Ref mgr = getattr(series, str_mgr_.get());
    Ref axes = getattr(mgr.get(), str_axes_.get());
    Ref index = Ref::steal(PySequence_GetItem(axes.get(), 0));
    Ref blocks = getattr(mgr.get(), str_blocks_.get());
    if (check_size(PyObject_Length(blocks.get())) != 1) return nullptr;
    Ref block = Ref::steal(PySequence_GetItem(blocks.get(), 0));
    e->values = getattr(block.get(), str_values_.get());
    Ref data = getattr(index.get(), str_data_.get());
    e->dates = getattr(data.get(), str_ndarray_.get());
    e->naive = getattr(data.get(), str_dtype_attr_.get());
    if (reinterpret_cast<PyObject*>(Py_TYPE(index.get())) != index_type.get() ||
        reinterpret_cast<PyObject*>(Py_TYPE(e->values.get())) != ndarray.get() ||
        reinterpret_cast<PyObject*>(Py_TYPE(e->dates.get())) != ndarray.get() || !layout_checked(e->values.get()))
      return nullptr;
    // values: a builtin bool, int or float dtype (numpy makes its scalars
    // without Python code); dates: int64 nanoseconds, and the index's own
    // dtype that very numpy dtype (tz-naive: a tz-aware index has its own)
    e->values_dtype = getattr(e->values.get(), str_dtype_.get());
    e->dates_dtype = getattr(e->dates.get(), str_dtype_.get());
    Ref kind = getattr(e->values_dtype.get(), str_kind_.get());
    Ref builtin = getattr(e->values_dtype.get(), str_isbuiltin_.get());
    Ref dates_str = getattr(e->dates_dtype.get(), str_str_.get());
    Ref naive_str = getattr(e->naive.get(), str_str_.get());
    if (!PyUnicode_Check(kind.get()) || PyUnicode_GetLength(kind.get()) != 1) return nullptr;
    const Py_UCS4 k = PyUnicode_ReadChar(kind.get(), 0);
    if ((k != 'b' && k != 'i' && k != 'u' && k != 'f') || !PyLong_CheckExact(builtin.get()) ||
        PyLong_AsLong(builtin.get()) != 1 || !is_text(dates_str.get(), "<M8[ns]") ||
        !is_text(naive_str.get(), "<M8[ns]") || Py_TYPE(e->naive.get()) != Py_TYPE(e->dates_dtype.get()))
      return nullptr;
    PyTypeObject* const types[kRoles] = {Py_TYPE(series), Py_TYPE(mgr.get()), Py_TYPE(block.get()),
                                         Py_TYPE(index.get()), Py_TYPE(data.get()),
                                         reinterpret_cast<PyTypeObject*>(timestamp_type_.get())};
    for (int role = 0; role < kRoles; ++role)
      if (!know(types[role], &e->uses[role])) return nullptr;
    e->ref = Ref::steal(PyWeakref_NewRef(series, forget_.get()));

    // No Python code from here on: what is learnt is of the bytes as they are.
    if (!types_hold(*e, series, mgr.get(), index.get(), data.get(), block.get())) return nullptr;
    const ArrayHead* v = head(e->values.get());
    const ArrayHead* d = head(e->dates.get());
    if (v->nd != 1 || d->nd != 1 || v->dimensions[0] != d->dimensions[0] || v->descr != e->values_dtype.get() ||
        d->descr != e->dates_dtype.get())
      return nullptr;
    e->values_now.take(e->values.get());
    e->dates_now.take(e->dates.get());
    const Py_ssize_t n = e->dates_now.length;
    if (n == 0) return nullptr;
    std::int64_t last = date_at(e->dates_now, 0);
    if (last == INT64_MIN) return nullptr;  // NaT
    for (Py_ssize_t i = 1; i < n; ++i) {
      const std::int64_t now = date_at(e->dates_now, i);
      if (now <= last) return nullptr;  // unsorted or a duplicate: pandas' engine is asked
      last = now;
    }
    return e;
  }

  DictWatch watch_;  // first in, last out: the stamps below count its changes
  Ref str_mgr_, str_axes_, str_blocks_, str_values_, str_data_, str_ndarray_, str_dtype_attr_, str_dtype_, str_kind_,
      str_str_, str_isbuiltin_, str_value_, str_Series_, str_DatetimeIndex_, str_Timestamp_, str_ndarray_type_,
      str_datetime_, str_name_, str_pandas_prefix_;
  // the weakref callback, and the capsule it finds this index by (not cleared
  // with the module: the destructor tells it first that the index is gone)
  Ref capsule_, forget_;
  Ref datetime_type_, timestamp_type_, value_getter_;  // the key types, learnt at the first build
  std::array<Ref, kNames> names_;
  std::array<Known, kKnown> known_{};
  std::size_t known_count_ = 0;
  int layout_ok_ = -1;  // -1: not checked yet
  Table table_;  // by the series' address; the entry holds it weakly
  std::unordered_map<PyObject*, PyObject*> by_ref_;  // an entry's weakref -> the series' address
};

}  // namespace native
