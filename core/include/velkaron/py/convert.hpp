// Conversions with Python's own rules (int, index and __int__, floats, UTF-8
// text, unpacking, integer settings from an environment) and the operations
// Python code applies to objects (tests, comparisons, subscripts, attributes),
// their errors raised. A new helper that turns a Python value into a C++ one,
// or asks an object what Python code would ask it, goes here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include <velkaron/py/errors.hpp>

namespace velkaron::py {

// --------------------------------------------------------------- integers --
// int(obj) as Python computes it (text parsed as int() parses it).
nb::object py_int(nb::handle obj);

// A Python int held as a signed 32-bit value; OverflowError outside the range.
int32_t to_int32(nb::handle pyint);

// operator.index(obj) (its __index__: a float is refused) held as a signed
// 32-bit value; OverflowError outside the range.
inline int32_t int32_by_index(nb::handle obj) { return to_int32(check(PyNumber_Index(obj.ptr()))); }

// operator.index(obj) as a machine word; OverflowError outside its range.
Py_ssize_t index_of(nb::handle obj);

// An int unchanged, any other value through its __int__ (a float truncates),
// held as a signed 32-bit value / as a signed 64-bit value.
int32_t int32_by_int(nb::handle obj);
int64_t int64_by_int(nb::handle obj);

// An integer setting from the mapping `environ`, as
// `int(environ.get(name, dflt))`: text that int() refuses counts as 0; an
// integer outside the signed 32-bit range raises OverflowError.
int32_t env_int32(nb::handle environ, const char *name, const char *dflt = "0");

// ----------------------------------------------------------------- floats --
// float(obj) through __float__ / __index__, then held as a 32-bit float.
float to_f32(nb::handle obj);
double to_f64(nb::handle obj);

// A Python float carrying exactly the value `v`.
inline nb::object py_float(double v) { return nb::steal(PyFloat_FromDouble(v)); }

// ------------------------------------------------------------------- text --
// The UTF-8 text of a str (str(obj) for anything else), embedded NULs kept;
// text that UTF-8 cannot hold raises UnicodeEncodeError.
std::string utf8(nb::handle obj);

// A Python str of UTF-8 text.
inline nb::str to_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// Python's str(exc) cut after `n` code points.
nb::str str_prefix(nb::handle obj, Py_ssize_t n);

// A str (a subclass too) holding exactly `text`; compared as Python text, so
// a NUL inside the str does not end it.
inline bool str_equals(nb::handle obj, const char *text) {
    return obj && PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// -------------------------------------------------------------- unpacking --
// `a, b, ... = value` for `n` names, with Python's unpacking errors.
std::vector<nb::object> unpack(nb::handle value, size_t n);

// The same into an array, for `auto [a, b] = unpack<2>(value)`.
template <size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    std::vector<nb::object> got = unpack(value, N);
    std::array<nb::object, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::move(got[i]);
    return out;
}

// ------------------------------------------------------------------ types --
// Exact-type tests: a subclass instance does not count.
inline bool is_exact_str(nb::handle h) { return PyUnicode_CheckExact(h.ptr()); }
inline bool is_exact_bytes(nb::handle h) { return PyBytes_CheckExact(h.ptr()); }
inline bool is_exact_dict(nb::handle h) { return PyDict_CheckExact(h.ptr()); }
inline bool is_exact_list(nb::handle h) { return PyList_CheckExact(h.ptr()); }

// The type's recorded name (tp_name), as CPython prints it in messages.
std::string type_name(nb::handle obj);

// isinstance(obj, cls), its errors raised.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    return check_bool(PyObject_IsInstance(obj.ptr(), cls.ptr()));
}

// ------------------------------------------------------------- operations --
// Python truth value; exceptions propagate.
bool truthy(nb::handle obj);

// op(a, b) of the number / mapping protocol (PyNumber_Add, PyObject_GetItem, ...).
inline nb::object binop(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
    return check(op(a.ptr(), b.ptr()));
}

// `a <op> b` as Python compares (Py_LT ... Py_GE), its errors raised.
inline bool compare(nb::handle a, nb::handle b, int op) {
    return check_bool(PyObject_RichCompareBool(a.ptr(), b.ptr(), op));
}

// `item in container`, its errors raised.
inline bool contains(nb::handle container, nb::handle item) {
    return check_bool(PySequence_Contains(container.ptr(), item.ptr()));
}

// The names of `wanted` that `container` holds (`in`), in the order given.
nb::list present_in(nb::handle container, std::initializer_list<const char *> wanted);

// obj[index] and obj[key] as Python subscripts.
nb::object item(nb::handle obj, Py_ssize_t index);
nb::object item(nb::handle obj, std::string_view key);

// obj.<name> / obj.<name> = value for a name held as a Python str (an
// interned one spares the lookup of a C string on a hot path).
inline nb::object attr(nb::handle obj, PyObject *name) { return check(PyObject_GetAttr(obj.ptr(), name)); }
inline void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
    check_status(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

// The attribute `name` of `obj`, or a null object when it has none (only
// AttributeError counts as having none).
nb::object attr_or_null(nb::handle obj, const char *name);

// fn(*args, **kwargs) for a tuple and a dict (or null) already made.
inline nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return check(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace velkaron::py
