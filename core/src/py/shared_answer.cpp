#include "shared_answer.hpp"

namespace velkaron::py::shared_answer {

namespace {

constexpr const char *kAttr = "_velkaron_anpr_probes";

// The same object, or two exact str of equal text; runs no Python code.
bool same_item(PyObject *a, PyObject *b) {
    if (a == b) return true;
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
}

}  // namespace

std::optional<int> find(const char *name, nb::handle key, int lo, int hi) {
    // Anything not laid out as store() leaves it counts as no answer.
    PyObject *all = PySys_GetObject(kAttr);  // borrowed; sets no error
    if (!all || !PyDict_CheckExact(all)) return std::nullopt;
    PyObject *entry = PyDict_GetItemString(all, name);  // borrowed; sets no error
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return std::nullopt;
    PyObject *stored = PyTuple_GET_ITEM(entry, 0);
    const Py_ssize_t n = PyTuple_GET_SIZE(key.ptr());
    if (!PyTuple_CheckExact(stored) || PyTuple_GET_SIZE(stored) != n) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_item(PyTuple_GET_ITEM(stored, i), PyTuple_GET_ITEM(key.ptr(), i))) return std::nullopt;
    PyObject *answer = PyTuple_GET_ITEM(entry, 1);
    if (!PyLong_CheckExact(answer)) return std::nullopt;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(answer, &overflow);
    if (overflow || v < lo || v > hi) return std::nullopt;
    return (int)v;
}

void store(const char *name, nb::handle key, int answer) {
    nb::object all = nb::borrow(PySys_GetObject(kAttr));
    if (!all || !PyDict_CheckExact(all.ptr())) {
        all = nb::dict();
        if (PySys_SetObject(kAttr, all.ptr()) != 0) throw nb::python_error();
    }
    nb::object entry = nb::make_tuple(key, answer);
    if (PyDict_SetItemString(all.ptr(), name, entry.ptr()) != 0) throw nb::python_error();
}

}  // namespace velkaron::py::shared_answer
