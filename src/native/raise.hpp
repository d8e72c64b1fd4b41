// Raising exceptions the way a Python `raise` statement does.
#pragma once

#include "call.hpp"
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
  Ref exc = call(exc_class, message);
  raise_object(exc.get());
}

namespace raise_detail {

// `exc.__context__`, borrowed: `exc` holds it, and the caller holds `exc`.
inline PyObject* context_of(PyObject* exc) noexcept {
  PyObject* context = PyException_GetContext(exc);  // new reference
  Py_XDECREF(context);
  return context;
}

// `error.__context__ = context`, cutting a cycle the way the interpreter's
// implicit chaining does (error must not already sit in context's chain), and
// stopping at a cycle already in context's chain, found by Floyd's algorithm
// as 3.10+ find it (Python/errors.c, _PyErr_SetObject; 3.7-3.9 loop forever
// there, which no read should).
inline void set_context(PyObject* error, PyObject* context) {
  if (error == context) return;
  PyObject* link = context;
  PyObject* slow = context;  // one link per two of `link`'s
  bool slow_moves = false;
  while (PyObject* next = context_of(link)) {
    if (next == error) {
      PyException_SetContext(link, nullptr);
      break;
    }
    link = next;
    if (link == slow) break;  // a cycle of its own, every link of which was checked
    if (slow_moves) slow = context_of(slow);
    slow_moves = !slow_moves;
  }
  Py_INCREF(context);
  PyException_SetContext(error, context);  // steals
}

}  // namespace raise_detail

// Runs `raise_new_error` as the body of an `except` clause for the exception
// that is set now: whatever the body raises gets that exception as its
// implicit context (__context__). The handled-exception state of the running
// frames is left alone: a generator's stays its own.
template <class Body>
[[noreturn]] void raise_while_handling(Body&& raise_new_error) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref handled_type = Ref::steal_or_null(type), handled = Ref::steal_or_null(value),
      handled_traceback = Ref::steal_or_null(traceback);
  if (handled_traceback && handled) PyException_SetTraceback(handled.get(), handled_traceback.get());
  try {
    raise_new_error();
    PyErr_SetString(PyExc_SystemError, "handler raised nothing");
    propagate();
  } catch (const PyErrorSet&) {
    if (!handled) throw;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) raise_detail::set_context(value, handled.get());
    PyErr_Restore(type, value, traceback);
    throw;
  }
}

}  // namespace native
