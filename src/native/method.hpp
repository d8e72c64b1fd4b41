// Method objects: C++ functions that behave like Python functions defined in
// a class body.
//
// Built-in functions cannot carry a class's qualified name, nor bind as
// methods of a class created at run time, so each module makes one heap type
// of these. An instance holds the C++ body and the module it belongs to (for
// its state and namespace); reading it from an instance binds it through
// types.MethodType, and it keeps __name__, __qualname__, __module__, __doc__
// and any other attribute in its own __dict__, as a function does, so host
// decorators such as functools.wraps see what they expect.
#pragma once

#include "pyref.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace native {

// Receives the full argument tuple (the instance first, for a method).
using MethodBody = Ref (*)(PyObject* module, PyObject* args, PyObject* kwargs);

struct MethodObject {
  PyObject_HEAD
  MethodBody body;
  PyObject* module;       // defining module
  PyObject* method_type;  // types.MethodType, to bind
  PyObject* dict;         // __name__, __qualname__, __module__, __doc__, ...
};

namespace method_detail {

inline MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

inline bool is_name(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
  MethodObject* m = as_method(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->module);
  Py_VISIT(m->method_type);
  Py_VISIT(m->dict);
  return 0;
}

inline int clear(PyObject* self) {
  MethodObject* m = as_method(self);
  Py_CLEAR(m->module);
  Py_CLEAR(m->method_type);
  Py_CLEAR(m->dict);
  return 0;
}

inline void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

inline PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  MethodObject* m = as_method(self);
  return boundary([&] { return m->body(m->module, args, kwargs); });
}

// Reading the function from an instance gives a bound method; from the
// class (or with None), the function itself.
inline PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyObject_CallFunctionObjArgs(as_method(self)->method_type, self, obj, nullptr);
}

inline PyObject* getattro(PyObject* self, PyObject* name) {
  MethodObject* m = as_method(self);
  if (is_name(name, "__dict__")) {
    Py_INCREF(m->dict);
    return m->dict;
  }
  if (PyObject* value = PyDict_GetItemWithError(m->dict, name)) {
    Py_INCREF(value);
    return value;
  }
  if (PyErr_Occurred()) return nullptr;
  return PyObject_GenericGetAttr(self, name);
}

inline int setattro(PyObject* self, PyObject* name, PyObject* value) {
  MethodObject* m = as_method(self);
  if (is_name(name, "__dict__")) {
    if (value == nullptr || !PyDict_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
      return -1;
    }
    PyObject* old = m->dict;
    Py_INCREF(value);
    m->dict = value;
    Py_XDECREF(old);
    return 0;
  }
  if (is_name(name, "__name__") || is_name(name, "__qualname__")) {
    if (value == nullptr || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "%U must be set to a string object", name);
      return -1;
    }
  }
  if (value != nullptr) return PyDict_SetItem(m->dict, name, value);
  if (PyDict_DelItem(m->dict, name) == 0) return 0;
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%U'", name);
  }
  return -1;
}

inline PyObject* repr(PyObject* self) {
  PyObject* qualname = PyDict_GetItemString(as_method(self)->dict, "__qualname__");
  if (qualname == nullptr) return PyUnicode_FromFormat("<function at %p>", self);
  return PyUnicode_FromFormat("<function %S at %p>", qualname, self);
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
  // Bit 17 marks a method descriptor: from 3.8 on, `obj.f(...)` then calls us
  // with obj prepended instead of building a bound method first. 3.7 leaves
  // the bit unused.
  constexpr unsigned long kMethodDescriptor = 1UL << 17;
  PyType_Spec spec = {type_name, sizeof(MethodObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | kMethodDescriptor, slots};
  return Ref::steal(PyType_FromSpec(&spec));
}

// What a module needs to make its method objects: its method-object type and
// types.MethodType (to bind). Kept in the module state; list both references
// in the state's for_each.
struct MethodMaker {
  Ref object_type, method_type;

  // `type_name` must be a string literal ("package.module.name").
  void init(const char* type_name) {
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref name = Ref::steal(PyUnicode_InternFromString("MethodType"));
    method_type = getattr(types.get(), name.get());
    object_type = make_method_type(type_name);
  }

  // A method object of `module` running `body`, named like the function
  // `name` of a class body (`qualname` "Class.name"); `text_signature`
  // ("(self, a, b=None)") lets inspect, help() and stub checkers see the
  // parameters.
  Ref make(PyObject* module, MethodBody body, const char* name, const char* qualname,
           const char* text_signature) const {
    Ref dict = new_dict();
    Ref module_name = getattr(module, Ref::steal(PyUnicode_InternFromString("__name__")).get());
    check(PyDict_SetItemString(dict.get(), "__module__", module_name.get()));
    check(PyDict_SetItemString(dict.get(), "__name__", Ref::steal(PyUnicode_InternFromString(name)).get()));
    check(PyDict_SetItemString(dict.get(), "__qualname__", Ref::steal(PyUnicode_FromString(qualname)).get()));
    check(PyDict_SetItemString(dict.get(), "__doc__", Py_None));
    check(PyDict_SetItemString(dict.get(), "__text_signature__",
                               Ref::steal(PyUnicode_FromString(text_signature)).get()));

    auto type = reinterpret_cast<PyTypeObject*>(object_type.get());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self = Ref::steal(alloc(type, 0));
    MethodObject* m = method_detail::as_method(self.get());
    m->body = body;
    m->module = Ref::borrow(module).release();
    m->method_type = method_type.copy().release();
    m->dict = dict.release();
    return self;
  }
};

// `class <name>(*bases): <functions>` of `module`: the namespace comes from
// `metaclass.__prepare__` and is filled in body order (a host's metaclass may
// prepare its own mapping), then `metaclass` is called with it, so an ABC sees
// its abstract methods implemented. The class is bound in the module.
inline void define_class(PyObject* module, const char* name, PyObject* metaclass, const Ref& bases,
                         std::initializer_list<std::pair<const char*, const Ref*>> functions) {
  Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
  Ref prepare = getattr(metaclass, Ref::steal(PyUnicode_InternFromString("__prepare__")).get());
  Ref ns = call_args(prepare.get(), class_name, bases);
  Ref module_name = getattr(module, Ref::steal(PyUnicode_InternFromString("__name__")).get());
  check(PyMapping_SetItemString(ns.get(), "__module__", module_name.get()));
  check(PyMapping_SetItemString(ns.get(), "__qualname__", class_name.get()));
  for (const auto& [function_name, function] : functions)
    check(PyMapping_SetItemString(ns.get(), function_name, function->get()));
  Ref cls = call_args(metaclass, class_name, bases, ns);
  check(PyObject_SetAttr(module, class_name.get(), cls.get()));
}

}  // namespace native
