/* The recursive smoother, bar by bar: Y = Y' + alpha * (X - Y'), seeded with
 * the first value. In C because a minute read runs it on every bar and a
 * compiled filter from a library costs more in its Python wrapper (argument
 * checks, broadcasting) than the few hundred steps it filters.
 *
 * Precision: each step rounds Y' + alpha * (X - Y') (three operations, a few
 * units in the last place of the larger of |X| and |Y'|), and every earlier
 * step's error is multiplied by 1 - alpha at each bar after it. So the error
 * stays relative to the recent values, not to the first one, and a constant
 * input gives the constant exactly (X - Y' is 0). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <math.h>
#include <string.h>

/* A C-contiguous 1-D buffer of native float64, or an exception naming `what`. */
static int get_doubles(PyObject *obj, Py_buffer *view, int writable, const char *what)
{
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, view, flags) < 0)
        return -1;
    const char *f = view->format;
    if (f != NULL && (f[0] == '@' || f[0] == '=' || f[0] == '<'))
        f++; /* native, standard or little-endian order: the same bytes on this machine */
    if (view->ndim != 1 || view->itemsize != sizeof(double) || f == NULL || strcmp(f, "d") != 0) {
        PyErr_Format(PyExc_TypeError, "%s must be a contiguous 1-D float64 array, got format %s with %d dimensions",
                     what, view->format ? view->format : "B", view->ndim);
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

/* The smoothing itself: NaN bars (of X or of alpha) are skipped, the state
 * kept and the output NaN; the output is NaN until min_periods values were seen. */
static void smooth(const double *x, const double *alphas, Py_ssize_t alpha_step, Py_ssize_t n,
                   Py_ssize_t min_periods, double *out)
{
    double y = 0.0;
    Py_ssize_t seen = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        double xi = x[i], ai = alphas[i * alpha_step];
        out[i] = NAN;
        if (isnan(xi) || isnan(ai))
            continue;
        /* alpha 1 is the input itself: Y' + (X - Y') can round away from X */
        y = seen && ai != 1.0 ? y + ai * (xi - y) : xi;
        seen++;
        if (seen >= min_periods)
            out[i] = y;
    }
}

PyDoc_STRVAR(recursive_doc,
"recursive(x, alpha, min_periods, out)\n--\n\n"
"Writes into out (float64, as long as x) the recursion Y = Y' + alpha*(X - Y')\n"
"over x (float64), seeded with the first value: NaN bars are skipped (the state\n"
"kept, the output NaN), and the output is NaN until min_periods values were\n"
"seen. alpha is a float, or a float64 array of one alpha per bar.");

static PyObject *recursive(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    (void)module;
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "recursive() takes 4 arguments (%zd given)", nargs);
        return NULL;
    }
    Py_ssize_t min_periods = PyNumber_AsSsize_t(args[2], PyExc_OverflowError);
    if (min_periods == -1 && PyErr_Occurred())
        return NULL;

    Py_buffer x, out, alphas = {0};
    double alpha = 0.0;
    int per_bar = PyObject_CheckBuffer(args[1]);
    if (!per_bar) {
        alpha = PyFloat_AsDouble(args[1]);
        if (alpha == -1.0 && PyErr_Occurred())
            return NULL;
    }
    /* every conversion that can run Python code is done; from here on only
     * the buffers are read, and they are held until the end */
    if (get_doubles(args[0], &x, 0, "x") < 0)
        return NULL;
    if (get_doubles(args[3], &out, 1, "out") < 0) {
        PyBuffer_Release(&x);
        return NULL;
    }
    if (per_bar && get_doubles(args[1], &alphas, 0, "alpha") < 0) {
        PyBuffer_Release(&x);
        PyBuffer_Release(&out);
        return NULL;
    }
    Py_ssize_t n = x.len / (Py_ssize_t)sizeof(double);
    PyObject *result = NULL;
    if (out.len != x.len || (per_bar && alphas.len != x.len)) {
        PyErr_Format(PyExc_ValueError, "x, alpha and out must be as long: %zd, %zd and %zd values",
                     n, per_bar ? alphas.len / (Py_ssize_t)sizeof(double) : (Py_ssize_t)1,
                     out.len / (Py_ssize_t)sizeof(double));
    }
    else {
        smooth((const double *)x.buf, per_bar ? (const double *)alphas.buf : &alpha, per_bar ? 1 : 0, n,
               min_periods, (double *)out.buf);
        Py_INCREF(Py_None);
        result = Py_None;
    }
    PyBuffer_Release(&x);
    PyBuffer_Release(&out);
    if (per_bar)
        PyBuffer_Release(&alphas);
    return result;
}

static PyMethodDef methods[] = {
    {"recursive", (PyCFunction)(void (*)(void))recursive, METH_FASTCALL, recursive_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "morvex._smoother", "The recursive smoother of the library's kernels.", 0, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__smoother(void)
{
    return PyModuleDef_Init(&module);
}
