// Raising exceptions the way a Python `raise` statement does.
#pragma once

#include "pyref.hpp"

namespace native {

// `raise obj`: an exception instance is raised as it is, an exception class
// is instantiated without arguments, anything else is a TypeError.
[[noreturn]] inline void raise_object(PyObject* obj) {
  if (PyExceptionInstance_Check(obj)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
  } else if (PyExceptionClass_Check(obj)) {
    PyErr_SetNone(obj);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  propagate();
}

// `raise exc_class(message)`
[[noreturn]] inline void raise_new(PyObject* exc_class, PyObject* message) {
  Ref exc = call_args(exc_class, Ref::borrow(message));
  raise_object(exc.get());
}

// Runs `raise_new_error` as the body of an `except` clause for the exception
// that is set now: that exception becomes the implicit context (__context__)
// of whatever the body raises, and the previously handled exception is
// restored afterwards.
template <class Body>
[[noreturn]] void raise_while_handling(Body&& raise_new_error) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);

  PyObject *outer_type = nullptr, *outer_value = nullptr, *outer_traceback = nullptr;
  PyErr_GetExcInfo(&outer_type, &outer_value, &outer_traceback);
  PyErr_SetExcInfo(type, value, traceback);  // steals the fetched references
  struct RestoreOuter {
    PyObject *type, *value, *traceback;
    ~RestoreOuter() { PyErr_SetExcInfo(type, value, traceback); }  // steals them back
  } restore{outer_type, outer_value, outer_traceback};
  raise_new_error();
  PyErr_SetString(PyExc_SystemError, "handler raised nothing");
  propagate();
}

}  // namespace native
