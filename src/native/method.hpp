// Method objects: C++ functions that behave like Python functions defined in
// a class body.
//
// Built-in functions cannot carry a class's qualified name, nor bind as
// methods of a class created at run time, so each module makes one heap type
// of these. An instance holds the C++ body and the module it belongs to (for
// its state and namespace); reading it from an instance binds it as a method
// (PyMethod_New), and it keeps __name__, __qualname__, __module__, __doc__
// and any other attribute in its own __dict__, as a function does, so host
// decorators such as functools.wraps see what they expect.
//
// Calls come in as fast calls (vectorcall, 3.8+) or with a tuple and a dict
// (3.7, or a caller that has them); from 3.8 on the interpreter's method-call
// opcode calls the unbound object with self first (the method-descriptor
// flag); 3.7's binds it, and only get_method (call.hpp) knows the flag there.
#pragma once

#include "args.hpp"
#include "call.hpp"
#include "pyref.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace native {

// Receives all arguments (the instance first, for a method).
using MethodBody = Ref (*)(PyObject* module, const Args& args);

struct MethodObject {
  PyObject_HEAD
#if PY_VERSION_HEX >= 0x03080000
  vectorcallfunc vectorcall;
#endif
  MethodBody body;
  PyObject* module;  // defining module; NULL once cleared
  PyObject* dict;    // __name__, __qualname__, __module__, __doc__, ...; NULL once cleared
};

namespace method_detail {

inline MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

inline bool is_name(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// The object's __dict__, made anew if the garbage collector cleared it;
// held, since a key's __eq__ may replace it while it is probed.
inline Ref dict_of(PyObject* self) {
  MethodObject* m = as_method(self);
  if (m->dict == nullptr) m->dict = new_dict().release();
  return Ref::borrow(m->dict);
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
  MethodObject* m = as_method(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->module);
  Py_VISIT(m->dict);
  return 0;
}

inline int clear(PyObject* self) {
  MethodObject* m = as_method(self);
  Py_CLEAR(m->module);
  Py_CLEAR(m->dict);
  return 0;
}

inline void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The body with its module; a method object that the garbage collector
// cleared (its module went with it) refuses.
inline Ref run_body(PyObject* self, const Args& args) {
  MethodObject* m = as_method(self);
  if (m->module == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "this method's module was cleared");
    propagate();
  }
  Ref module = Ref::borrow(m->module);  // the body may drop every other reference
  return m->body(module.get(), args);
}

inline PyObject* run(PyObject* self, const Args& args) noexcept {
  return boundary([&] { return run_body(self, args); });
}

#if PY_VERSION_HEX >= 0x03080000
inline PyObject* vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return run(self, Args::of_vector(args, argument_count(nargsf), kwnames));
}
#endif

inline PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run(self, Args::of_tuple(args, kwargs));
}

// Reading the function from an instance gives a bound method; from the
// class (or with None), the function itself.
inline PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// Each slot below runs inside the error boundary, and probes only a dict it
// holds: a key's __eq__ may assign __dict__ and drop the object's last
// reference to the dict being probed (as CPython's own generic getattr keeps
// the dict it reads, 3.7 Objects/object.c _PyObject_GenericGetAttrWithDict).
inline PyObject* getattro(PyObject* self, PyObject* name) {
  return boundary([&] {
    Ref dict = dict_of(self);
    if (is_name(name, "__dict__")) return dict;
    if (PyObject* value = PyDict_GetItemWithError(dict.get(), name)) return Ref::borrow(value);
    if (PyErr_Occurred()) propagate();
    return Ref::steal(PyObject_GenericGetAttr(self, name));
  });
}

inline int setattro(PyObject* self, PyObject* name, PyObject* value) {
  return boundary_status([&] {
    MethodObject* m = as_method(self);
    if (is_name(name, "__dict__")) {
      if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        propagate();
      }
      Ref old = Ref::steal_or_null(m->dict);  // let go once the new one is in place
      m->dict = Ref::borrow(value).release();
      return;
    }
    if (is_name(name, "__name__") || is_name(name, "__qualname__")) {
      if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%U must be set to a string object", name);
        propagate();
      }
    }
    Ref dict = dict_of(self);
    if (value != nullptr) {
      check(PyDict_SetItem(dict.get(), name, value));
      return;
    }
    if (PyDict_DelItem(dict.get(), name) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%U'", name);
    }
    propagate();
  });
}

inline PyObject* repr(PyObject* self) {
  return boundary([&] {
    Ref qualname;  // held: its str() runs Python code
    if (PyObject* current = as_method(self)->dict) {
      Ref dict = Ref::borrow(current);
      Ref key = intern("__qualname__");
      qualname = Ref::borrow_or_null(PyDict_GetItemWithError(dict.get(), key.get()));
      if (!qualname && PyErr_Occurred()) propagate();
    }
    if (!qualname) return Ref::steal(PyUnicode_FromFormat("<function at %p>", self));
    return Ref::steal(PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self));
  });
}

}  // namespace method_detail

// The heap type of method objects; `type_name` must be a string literal
// ("package.module.name"). Call once per module, keep the result in its state.
inline Ref make_method_type(const char* type_name) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(method_detail::dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(method_detail::traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(method_detail::clear)},
      {Py_tp_call, reinterpret_cast<void*>(method_detail::call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(method_detail::descr_get)},
      {Py_tp_getattro, reinterpret_cast<void*>(method_detail::getattro)},
      {Py_tp_setattro, reinterpret_cast<void*>(method_detail::setattro)},
      {Py_tp_repr, reinterpret_cast<void*>(method_detail::repr)},
      {0, nullptr},
  };
  PyType_Spec spec = {type_name, sizeof(MethodObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | kMethodDescriptorFlag, slots};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
#if PY_VERSION_HEX >= 0x03080000
  // Fast calls: set on the finished type, the one way 3.8 offers (3.9+ also
  // read __vectorcalloffset__ from Py_tp_members).
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  t->tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
  t->tp_call = PyVectorcall_Call;
#if PY_VERSION_HEX >= 0x03090000
  t->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#else
  t->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
#endif
  return type;
}

// Makes a module's method objects. Kept in the module state; list
// `object_type` in the state's for_each.
struct MethodMaker {
  Ref object_type;

  // `type_name` must be a string literal ("package.module.name").
  void init(const char* type_name) { object_type = make_method_type(type_name); }

  // Whether `obj` is one of this module's method objects, called as such.
  bool made(PyObject* obj) const noexcept {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(object_type.get());
  }

  // A method object of `module` running `body`, named like the function
  // `name` of a class body (`qualname` "Class.name"); `text_signature`
  // ("(self, a, b=None)") lets inspect, help() and stub checkers see the
  // parameters; `doc` is its __doc__ (none: None).
  Ref make(PyObject* module, MethodBody body, const char* name, const char* qualname, const char* text_signature,
           const char* doc = nullptr) const {
    Ref dict = new_dict();
    Ref module_name = getattr(module, intern("__name__").get());
    check(PyDict_SetItemString(dict.get(), "__module__", module_name.get()));
    check(PyDict_SetItemString(dict.get(), "__name__", intern(name).get()));
    check(PyDict_SetItemString(dict.get(), "__qualname__", Ref::steal(PyUnicode_FromString(qualname)).get()));
    check(PyDict_SetItemString(dict.get(), "__doc__", doc ? Ref::steal(PyUnicode_FromString(doc)).get() : Py_None));
    check(PyDict_SetItemString(dict.get(), "__text_signature__",
                               Ref::steal(PyUnicode_FromString(text_signature)).get()));

    auto type = reinterpret_cast<PyTypeObject*>(object_type.get());
    Ref self = Ref::steal(type->tp_alloc(type, 0));  // zero-filled; the GC sees NULL fields until set
    MethodObject* m = method_detail::as_method(self.get());
#if PY_VERSION_HEX >= 0x03080000
    m->vectorcall = method_detail::vectorcall;
#endif
    m->body = body;
    m->module = Ref::borrow(module).release();
    m->dict = dict.release();
    return self;
  }

  // Runs a method object of this module directly, as calling it would.
  static Ref run(PyObject* method, const Args& args) { return method_detail::run_body(method, args); }

  // What a method object of this module runs, and with which module (none
  // once cleared).
  static MethodBody body_of(PyObject* method) noexcept { return method_detail::as_method(method)->body; }
  static Ref module_of(PyObject* method) noexcept {
    return Ref::borrow_or_null(method_detail::as_method(method)->module);
  }
};

// `class <name>(*bases): <functions>` of `module`: the namespace comes from
// `metaclass.__prepare__` and is filled in body order (a host's metaclass may
// prepare its own mapping), then `metaclass` is called with it, so an ABC sees
// its abstract methods implemented. The class is bound in the module.
inline void define_class(PyObject* module, const char* name, PyObject* metaclass, const Ref& bases,
                         std::initializer_list<std::pair<const char*, const Ref*>> functions) {
  Ref class_name = intern(name);
  Ref prepare = getattr(metaclass, intern("__prepare__").get());
  Ref ns = call(prepare.get(), class_name, bases);
  Ref module_name = getattr(module, intern("__name__").get());
  check(PyMapping_SetItemString(ns.get(), "__module__", module_name.get()));
  check(PyMapping_SetItemString(ns.get(), "__qualname__", class_name.get()));
  for (const auto& [function_name, function] : functions)
    check(PyMapping_SetItemString(ns.get(), function_name, function->get()));
  Ref cls = call(metaclass, class_name, bases, ns);
  check(PyObject_SetAttr(module, class_name.get(), cls.get()));
}

}  // namespace native
