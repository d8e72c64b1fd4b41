// Attribute names read at one place in the code (`env.data_proxy`,
// `self._cache`): the interned name and the read itself, the generic one.
// Nothing about the object or its type is remembered between reads (see
// call.hpp: what may be remembered across calls).
#pragma once

#include "call.hpp"
#include "pyref.hpp"

namespace native {

class Attribute {
 public:
  void init(const char* text) { name_ = intern(text); }

  // `obj.name`
  Ref of(PyObject* obj) const { return getattr(obj, name_.get()); }
  // `obj.name` for an immediate call, as the interpreter's method-call opcode finds it
  // (3.7-3.12; a plain attribute read on 3.13: call.hpp)
  Method method_of(PyObject* obj) const { return get_method(obj, name_.get()); }
  const Ref& name() const noexcept { return name_; }
  Ref& name_ref() noexcept { return name_; }

 private:
  Ref name_;
};

#define NATIVE_ATTRIBUTE_FIELD(field, text) ::native::Attribute field;
#define NATIVE_ATTRIBUTE_INIT(field, text) field.init(text);
#define NATIVE_ATTRIBUTE_VISIT(field, text) f(field.name_ref());

}  // namespace native
