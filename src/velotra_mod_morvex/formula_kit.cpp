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
//         """..."""
//         return factor ** 0.5
//
//     for name, text in DOCS:   # MA, SMA, ..., TRIX: what help() and editors show
//         function = globals()[name]
//         if not (function.__doc__ or "").endswith(text):
//             function.__doc__ = function.__doc__ + "\n\n" + text   # the library's formula line first
//
//     __all__ = ["OPEN", "O", ..., "TRIX"]
//
// The module keeps no state: everything it has lives in its namespace. The
// formula names are the library's own objects, so their docstrings are
// completed in place; the stubs (formula_kit.pyi) carry the same text.
#include "imports.hpp"
#include "module.hpp"
#include "pyref.hpp"

#include <initializer_list>

namespace {

using native::Ref;

struct State {
  static constexpr const char* module_name = "velotra_mod_morvex.formula_kit";
  bool ready = false;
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

// The text signature names the parameter for introspection.
PyMethodDef functions[] = {
    {"SQRT", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sqrt_of)), METH_O,
     "SQRT($module, factor, /)\n--\n\n"
     "SQRT(factor): square root, factor ** 0.5.\n"
     "\n"
     "factor: a factor (gives a factor, NaN where it is negative) or a number\n"
     "(gives its square root).\n"
     "Warm-up: none."},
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

// ---------------------------------------------------------------------------
// Docstrings: parameters, warm-up and prices, under the library's own
// one-line formula

struct Doc {
  const char* name;
  const char* text;
};

constexpr Doc docs[] = {
    {"SMA",
     "X: the factor smoothed. N: the period, N >= 1. M: the weight of the new\n"
     "value, 1 <= M <= N.\n"
     "Warm-up: NaN for the first N-1 bars.\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"MA",
     "X: the factor averaged. N: bars in the window, N >= 1.\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"EMA",
     "X: the factor smoothed. N: the period, N >= 1 (weight 2/(N+1)).\n"
     "Warm-up: NaN for the first N-1 bars.\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"WMA",
     "X: the factor averaged. N: bars in the window, N >= 1; the newest bar\n"
     "weighs N, the oldest 1.\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"SUM",
     "X: the factor summed. N: bars in the window; N=0 sums every bar of the\n"
     "instrument's history (daily only: reg_indicator refuses it at minute\n"
     "frequency, give a window there).\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"ABS",
     "X: any factor.\n"
     "Warm-up: none."},
    {"STD",
     "X: the factor. N: bars in the window, N >= 2.\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"CROSS",
     "A, B: factors or numbers (at least one a factor), e.g. CROSS(MA(C, 5),\n"
     "MA(C, 20)) for a golden cross.\n"
     "Warm-up: NaN on the first bar (it needs the previous one)."},
    {"REF",
     "X: the factor. N: how many bars back, N >= 0.\n"
     "Warm-up: NaN for the first N bars."},
    {"MAX",
     "A, B: factors or numbers.\n"
     "Warm-up: none."},
    {"MIN",
     "A, B: factors or numbers.\n"
     "Warm-up: none."},
    {"EVERY",
     "COND: a condition (nonzero is true, NaN unknown), e.g. C > O.\n"
     "N: bars in the window, N >= 1.\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"COUNT",
     "COND: a condition (nonzero is true), e.g. C > REF(C, 1). N: bars in the\n"
     "window; N=0 counts over the instrument's whole history (daily only:\n"
     "reg_indicator refuses it at minute frequency, give a window there).\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"HHV",
     "X: the factor. N: bars in the window; N=0 means the instrument's whole\n"
     "history (daily only: reg_indicator refuses it at minute frequency, give\n"
     "a window there).\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"LLV",
     "X: the factor. N: bars in the window; N=0 means the instrument's whole\n"
     "history (daily only: reg_indicator refuses it at minute frequency, give\n"
     "a window there).\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"IF",
     "COND: a condition (nonzero is true; NaN gives NaN). A, B: factors or\n"
     "numbers. IIF is the same operator.\n"
     "Warm-up: none."},
    {"AVEDEV",
     "X: the factor. N: bars in the window, N >= 1.\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"DMA",
     "X: the factor smoothed. A: the weight of the new value, a number in\n"
     "(0, 1] or a factor (bar by bar).\n"
     "Warm-up: none (it starts from the first value).\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"KDJ",
     "N: the bars of the high-low range. M1, M2: the smoothing periods of K and\n"
     "D. line: \"K\", \"D\" or \"J\" (any case).\n"
     "Warm-up: NaN for the first N+M1-2 bars (K), N+M1+M2-3 (D, J).\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"MACD",
     "SHORT, LONG: the periods of the fast and slow EMA of the close. M: the\n"
     "period of the signal line. line: \"DIF\", \"DEA\" or \"MACD\" (the histogram).\n"
     "Warm-up: NaN for the first LONG-1 bars (DIF), LONG+M-2 (DEA, MACD).\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"RSI",
     "N: the smoothing period of rises and moves; 0..100.\n"
     "Warm-up: NaN for the first N bars.\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
    {"BOLL",
     "N: bars of the moving average and deviation. P: the width in deviations.\n"
     "line: \"MID\", \"UPPER\" or \"LOWER\".\n"
     "Warm-up: NaN for the first N-1 bars."},
    {"WR",
     "N, N1: the bars of the high-low range of WR1 and WR2; 0..100.\n"
     "line: \"WR1\" or \"WR2\".\n"
     "Warm-up: NaN for the first N-1 bars (WR1), N1-1 (WR2)."},
    {"DMI",
     "M1: bars of the directional sums. M2: period of the ADX average.\n"
     "line: \"PDI\", \"MDI\", \"ADX\" or \"ADXR\".\n"
     "Warm-up: NaN for the first M1 bars (PDI, MDI), M1+M2-1 (ADX),\n"
     "M1+2*M2-1 (ADXR)."},
    {"BIAS",
     "L1, L2, L3: the periods of the moving averages of BIAS1, BIAS2, BIAS3.\n"
     "line: \"BIAS1\", \"BIAS2\" or \"BIAS3\".\n"
     "Warm-up: NaN for the first Lk-1 bars."},
    {"ASI",
     "M1: bars of the sum of SI. M2: period of the ASIT average.\n"
     "line: \"ASI\" or \"ASIT\".\n"
     "Warm-up: NaN for the first M1 bars (ASI), M1+M2-1 (ASIT)."},
    {"VR",
     "M1: bars of the volume sums. M2: period of the MAVR average.\n"
     "line: \"VR\" or \"MAVR\".\n"
     "Warm-up: NaN for the first M1 bars (VR), M1+M2-1 (MAVR)."},
    {"ARBR",
     "M1: bars of the sums. line: \"AR\" or \"BR\".\n"
     "Warm-up: NaN for the first M1-1 bars (AR), M1 (BR)."},
    {"DPO",
     "M1: period of the moving average. M2: how many bars back it is read.\n"
     "M3: period of the MADPO average. line: \"DPO\" or \"MADPO\".\n"
     "Warm-up: NaN for the first M1+M2-1 bars (DPO), M1+M2+M3-2 (MADPO)."},
    {"TRIX",
     "M1: period of the triple EMA. M2: period of the TRMA average.\n"
     "line: \"TRIX\" or \"TRMA\".\n"
     "Warm-up: NaN for the first 3*M1-2 bars (TRIX), 3*M1+M2-3 (TRMA).\n"
     "Recursive: each value depends on every bar before it; a daily evaluation\n"
     "starts 250 bars before the first date asked, a minute one reads 126\n"
     "more bars."},
};

constexpr const char* prices =
    "Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;\n"
    "bar.close and order prices are raw, so compare an indicator with CLOSE\n"
    "read through get_indicator, not with bar.close.";

// `<name>.__doc__ += "\n\n" + text`, unless the text is there already (IIF
// is IF; a module made again in the same process finds it). An object whose
// __doc__ cannot be written (a built-in function) keeps its own.
void document(PyObject* module, const Doc& doc) {
  Ref function = native::lookup_global(native::module_dict(module), native::intern(doc.name).get());
  Ref text = Ref::steal(PyUnicode_FromFormat("%s\n\n%s", doc.text, prices));
  Ref dunder_doc = native::intern("__doc__");
  Ref current = native::getattr(function.get(), dunder_doc.get());
  Ref full = text.copy();
  if (PyUnicode_Check(current.get())) {
    if (native::check_size(PyUnicode_Tailmatch(current.get(), text.get(), 0, PY_SSIZE_T_MAX, +1)) != 0) return;
    full = Ref::steal(PyUnicode_FromFormat("%U\n\n%U", current.get(), text.get()));
  }
  if (PyObject_SetAttr(function.get(), dunder_doc.get(), full.get()) == 0) return;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) native::propagate();
  PyErr_Clear();
}

void document_all(PyObject* module) {
  for (const Doc& doc : docs) document(module, doc);
}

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
  document_all(module);
  bind_all(module);
}

}  // namespace

NATIVE_MODULE_INIT(formula_kit) {
  return native::define_module<State, fill_state>("velotra_mod_morvex.formula_kit");
}
