// velotra_mod_morvex.formula_kit: the names with which strategies write
// indicator expressions.
//
// The module reads like this Python:
//
//     from morvex import Pricing, MA, SMA, EMA, WMA, SUM, ABS, STD, CROSS, REF, MAX, MIN, EVERY, COUNT, HHV, LLV, IF
//     from morvex import AVEDEV, DMA
//     from morvex.indicators import KDJ, MACD, RSI, BOLL, WR, DMI, BIAS, ASI, VR, ARBR, DPO, TRIX
//
//     O = OPEN = Pricing.open
//     H = HIGH = Pricing.high
//     L = LOW = Pricing.low
//     C = CLOSE = Pricing.close
//     V = VOL = VOLUME = Pricing.volume
//     AMOUNT = Pricing.total_turnover
//
//     IIF = IF
//
//     def SQRT(factor, /):
//         return factor ** 0.5
//
//     __all__ = ["OPEN", "O", ..., "TRIX"]
//
// The module keeps no state: everything it has lives in its namespace.
#include "module.hpp"
#include "namespace.hpp"
#include "pyref.hpp"

#include <initializer_list>

namespace {

using native::Ref;

struct State {
  template <class F>
  void for_each(F) {}
};

// ---------------------------------------------------------------------------
// SQRT

// factor ** 0.5, whatever the factor is: a factor builds its own expression,
// a number gives its power.
PyObject* sqrt_of(PyObject* /*module*/, PyObject* factor) {
  return native::boundary([&] {
    Ref half = Ref::steal(PyFloat_FromDouble(0.5));
    return Ref::steal(PyNumber_Power(factor, half.get(), Py_None));
  });
}

// The text signature names the parameter for introspection; the docstring
// itself stays empty, so __doc__ is None.
PyMethodDef functions[] = {
    {"SQRT", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sqrt_of)), METH_O,
     "SQRT($module, factor, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module body

void import_operators(PyObject* module) {
  native::import_from(module, "morvex", 0,
                      {"Pricing", "MA", "SMA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
                       "EVERY", "COUNT", "HHV", "LLV", "IF"});
  native::import_from(module, "morvex", 0, {"AVEDEV", "DMA"});
}

void import_indicators(PyObject* module) {
  native::import_from(module, "morvex.indicators", 0,
                      {"KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX"});
}

// `<names[0]> = <names[1]> = ... = Pricing.<field>`: one attribute read,
// bound to every name of the line from left to right.
void bind_pricing_alias(PyObject* module, const char* field, std::initializer_list<const char*> names) {
  Ref pricing = native::lookup_global(native::module_dict(module), native::intern("Pricing").get());
  Ref leaf = native::getattr(pricing.get(), native::intern(field).get());
  for (const char* name : names) native::setattr(module, native::intern(name).get(), leaf.get());
}

void bind_pricing_aliases(PyObject* module) {
  bind_pricing_alias(module, "open", {"O", "OPEN"});
  bind_pricing_alias(module, "high", {"H", "HIGH"});
  bind_pricing_alias(module, "low", {"L", "LOW"});
  bind_pricing_alias(module, "close", {"C", "CLOSE"});
  bind_pricing_alias(module, "volume", {"V", "VOL", "VOLUME"});
  bind_pricing_alias(module, "total_turnover", {"AMOUNT"});
}

// IIF = IF
void bind_iif(PyObject* module) {
  Ref if_operator = native::lookup_global(native::module_dict(module), native::intern("IF").get());
  native::setattr(module, native::intern("IIF").get(), if_operator.get());
}

void define_sqrt(PyObject* module) { native::check(PyModule_AddFunctions(module, functions)); }

// What the mod publishes to strategies, in publication order.
void bind_all(PyObject* module) {
  Ref all = native::new_list();
  for (const char* name : {"OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME", "V", "VOL",
                           "SMA", "MA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
                           "EVERY", "COUNT", "HHV", "LLV", "IF", "IIF", "AVEDEV", "AMOUNT", "SQRT", "DMA",
                           "KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX"})
    native::append(all.get(), native::intern(name).get());
  native::setattr(module, native::intern("__all__").get(), all.get());
}

void fill_state(PyObject* module, State&) {
  import_operators(module);
  import_indicators(module);
  bind_pricing_aliases(module);
  bind_iif(module);
  define_sqrt(module);
  bind_all(module);
}

}  // namespace

NATIVE_MODINIT_FUNC PyInit_formula_kit(void) {
  return native::define_module<State, fill_state>("velotra_mod_morvex.formula_kit");
}
