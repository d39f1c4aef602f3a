/*
 * Converts Python objects to C++ numbers, strings and containers, and fetches items and
 * attributes, following the rules of the matching Python operations. Integer conversion comes in
 * three strengths: the int() call, which also parses text; the __int__ slot, which does not; and
 * __index__, which accepts only true integers. Any failure leaves as nb::python_error, and objects
 * returned own their reference. Callers need the GIL.
 */
#include <velkaron/py/convert.hpp>

#include <string>
#include <vector>

namespace velkaron::py {

// Equivalent to int(obj): "12" gives 12 and 3.9 gives 3.
nb::object py_int(nb::handle obj) {
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

int32_t to_int32(nb::handle pyint) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(pyint.ptr(), &overflow);
    // A result of -1 may be genuine, so the pending error decides.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // The flag covers values too large for long; the comparisons cover those that fit a 64-bit
    // long but not 32 bits.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN)
        raise_plain(PyExc_OverflowError, overflow < 0 || v < INT32_MIN
                                             ? "signed integer is less than minimum"
                                             : "signed integer is greater than maximum");
    return (int32_t)v;
}

namespace {
// obj itself when an int, else what its __int__ answers (which must be an int).
nb::object int_by_int(nb::handle v) {
    if (PyLong_Check(v.ptr())) return nb::borrow(v);
    PyNumberMethods *nm = Py_TYPE(v.ptr())->tp_as_number;
    // Strings have no such slot, so "12" is refused here although py_int accepts it.
    if (!nm || !nm->nb_int)
        raise_plain(PyExc_TypeError, "an integer is required (got type " + velkaron::py::type_name(v) + ")");
    // The slot is called directly, without PyNumber_Long's check on the type it returns.
    return check(nm->nb_int(v.ptr()));
}
}  // namespace

int32_t int32_by_int(nb::handle v) {
    nb::object i = int_by_int(v);
    if (!PyLong_Check(i.ptr()))
        raise_plain(PyExc_TypeError, "__int__ returned non-int (type " + velkaron::py::type_name(i) + ")");
    return to_int32(i);
}

int64_t int64_by_int(nb::handle v) {
    nb::object i = int_by_int(v);
    // Values outside 64 bits set OverflowError, which the next line throws.
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return (int64_t)r;
}

Py_ssize_t index_of(nb::handle v) {
    nb::object i = check(PyNumber_Index(v.ptr()));
    // Naming an exception type makes an out-of-range index raise; with null it would be clipped
    // silently.
    Py_ssize_t r = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

int32_t env_int32(nb::handle environ, const char *name, const char *dflt) {
    nb::object text = environ.attr("get")(name, dflt);
    nb::object value;
    try {
        value = py_int(text);
    } catch (nb::python_error &e) {
        // Unparsable text counts as 0, while any other error passes on. A parsed number too large
        // for 32 bits still raises, because to_int32 runs after the try block.
        if (e.matches(PyExc_ValueError)) return 0;
        throw;
    }
    return to_int32(value);
}

float to_f32(nb::handle obj) { return (float)to_f64(obj); }

double to_f64(nb::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

std::string type_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string utf8(nb::handle obj) {
    nb::object text = PyUnicode_Check(obj.ptr()) ? nb::borrow(obj) : nb::object(nb::str(obj));
    Py_ssize_t n = 0;
    // `text` owns these bytes, so the copy must be made before it is released.
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, (size_t)n);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::str str_prefix(nb::handle obj, Py_ssize_t n) {
    nb::str s = nb::str(obj);
    // Length and cut are both in code points.
    if (PyUnicode_GetLength(s.ptr()) <= n) return s;
    return nb::steal<nb::str>(PyUnicode_Substring(s.ptr(), 0, n));
}

// Behaves like `a, b = value` for n targets, with the interpreter's messages. The returned objects
// are owned, so they outlive the iterator.
std::vector<nb::object> unpack(nb::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a type that really lacks iteration gets the friendlier message; a TypeError raised
        // inside an object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise_plain(PyExc_TypeError,
                        "cannot unpack non-iterable " + velkaron::py::type_name(value) + " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    const std::string expected = "(expected " + std::to_string(n);
    std::vector<nb::object> out;
    while (out.size() < n) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            // Null means either exhausted or failed, and the pending error tells which. One item
            // for n = 2 gives "not enough values to unpack (expected 2, got 1)".
            if (PyErr_Occurred()) throw nb::python_error();
            raise_plain(PyExc_ValueError, "not enough values to unpack " + expected + ", got " +
                                              std::to_string(out.size()) + ")");
        }
        out.push_back(nb::steal(v));
    }
    // Python stops after one more item.
    PyObject *extra = PyIter_Next(it);
    // At most n + 1 items are drawn, so even an endless iterator ends here with an error.
    if (extra) {
        Py_DECREF(extra);
        raise_plain(PyExc_ValueError, "too many values to unpack " + expected + ")");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// The result follows the order of `wanted`, not that of the container.
nb::list present_in(nb::handle container, std::initializer_list<const char *> wanted) {
    nb::list found;
    for (const char *name : wanted)
        if (contains(container, nb::str(name))) found.append(name);
    return found;
}

nb::object item(nb::handle obj, Py_ssize_t index) {
    // Goes through the object's own subscript operation, so index -1 is the last item of a list.
    return check(PyObject_GetItem(obj.ptr(), nb::int_(index).ptr()));
}

nb::object item(nb::handle obj, std::string_view key) {
    return check(PyObject_GetItem(obj.ptr(), nb::str(key.data(), key.size()).ptr()));
}

// Returns a null object when the attribute is absent. Only AttributeError is read that way; other
// errors raised by a property are thrown.
nb::object attr_or_null(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(r);
}

}  // namespace velkaron::py
