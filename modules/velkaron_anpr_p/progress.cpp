// The download progress line: the module's _ProgressBar class, built from
// C++ functions, writing one line of sys.stdout.
#include "provisioning.hpp"

#include <cstdlib>
#include <string>

namespace velkaron::provisioning {

namespace nb = nanobind;
using namespace nb::literals;

nb::object mb_of(nb::handle count) { return binop(PyNumber_TrueDivide, count, nb::int_(1048576)); }

namespace {
// _ProgressBar.update as created here (leaked, as the class is).
PyObject *g_update_fn = nullptr;

void pb_init(nb::handle self, nb::handle total, nb::handle /*unit*/, nb::handle /*unit_scale*/,
             nb::handle desc) {
    nb::setattr(self, "total", total);
    nb::setattr(self, "current", nb::int_(0));
    nb::setattr(self, "desc", desc);
}

// Interned names for the per-chunk path (leaked, made once under the GIL).
struct Names {
    PyObject *current, *total, *desc, *sys, *stdout_, *write, *flush;
};
const Names &names() {
    static const Names n = {PyUnicode_InternFromString("current"), PyUnicode_InternFromString("total"),
                            PyUnicode_InternFromString("desc"),    PyUnicode_InternFromString("sys"),
                            PyUnicode_InternFromString("stdout"),  PyUnicode_InternFromString("write"),
                            PyUnicode_InternFromString("flush")};
    return n;
}

// sys.stdout.write(text) and flush(), with the module's `sys` looked up now.
// Best-effort: no stdout (None, which print() skips too), a closed or a full
// one never fails the download that draws the line.
void stdout_line(nb::handle text) {
    const Names &N = names();
    best_effort([&] {
        PyObject *sys_mod =
            PyDict_GetItemWithError(PyModule_GetDict(this_module().ptr()), N.sys);  // borrowed
        nb::object out = attr(sys_mod ? nb::handle(sys_mod) : nb::handle(global("sys")), N.stdout_);
        if (out.is_none()) return;
        PyObject *r = PyObject_CallMethodOneArg(out.ptr(), N.write, text.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        r = PyObject_CallMethodNoArgs(out.ptr(), N.flush);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    });
}

// ".1f" of count / 1048576 for 0 <= count < 2**53. The quotient is exact in
// binary, so rounding its tenths half to even in integers gives the text
// that Python's correctly rounded float formatting gives; other counts are
// left to Python.
bool mb_text(long long count, std::string &out) {
    if (count < 0 || count >= (1LL << 53)) return false;
    const unsigned long long unit = 1048576, scaled = (unsigned long long)count * 10;
    unsigned long long tenths = scaled / unit, rest = scaled % unit;
    if (2 * rest > unit || (2 * rest == unit && (tenths & 1))) ++tenths;
    out.append(std::to_string(tenths / 10)).append(".").append(std::to_string(tenths % 10));
    return true;
}

void append_mb(long long count, std::string &out) {
    if (!mb_text(count, out)) out.append(format((double)count / 1048576.0, ".1f"));
}

// Both counts exact ints well inside 64 bits (the fetch's case).
bool small_int(nb::handle v, long long *out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    const long long lim = 1LL << 56;
    return !overflow && *out <= lim && *out >= -lim;
}

// The figures computed in C++ for small int counts: the same texts as
// Python's arithmetic, without its per-chunk cost. A redraw that looks like
// the previous one reuses its str (a leaked reference, replaced on change).
nb::object draw_ints(long long c, long long t, nb::handle desc) {
    static std::string last_text;
    static PyObject *last_line = nullptr;
    std::string line;
    line.reserve(96);
    line.append("\r").append(utf8(desc)).append(": ");
    append_mb(c, line);
    if (t > 0) {
        long long scaled = c * 100, pct = scaled / t;
        if (scaled % t != 0 && scaled < 0) --pct;  // floor division, as Python's //
        line.append("/");
        append_mb(t, line);
        line.append(" MB (");
        line.append(std::to_string(pct)).append("%)");
    } else {
        line.append(" MB");
    }
    if (!last_line || line != last_text) {
        nb::str fresh = to_str(line);
        Py_XDECREF(last_line);
        last_line = fresh.release().ptr();
        last_text.swap(line);
    }
    return nb::borrow(last_line);
}

nb::object draw_objects(nb::handle current, nb::handle total, nb::handle desc) {
    nb::object zero = nb::int_(0);
    int above = PyObject_RichCompareBool(total.ptr(), zero.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    std::string line = "\r" + format(desc, "") + ": " + format(mb_of(current), ".1f");
    if (above) {
        nb::object pct = binop(PyNumber_FloorDivide, binop(PyNumber_Multiply, current, nb::int_(100)), total);
        line += "/" + format(mb_of(total), ".1f") + " MB (" + format(pct, "") + "%)";
    } else {
        line += " MB";
    }
    return to_str(line);
}

}  // namespace

void pb_update(nb::handle self, nb::handle n) {
    const Names &N = names();
    long long c = 0, k = 0, t = 0;
    nb::object current = attr(self, N.current);
    // The sum stays within 2**56 too, so that its percentage product fits 64 bits.
    bool small = small_int(current, &c) && small_int(n, &k) && std::llabs(c + k) <= (1LL << 56);
    current = small ? nb::steal(PyLong_FromLongLong(c += k)) : binop(PyNumber_InPlaceAdd, current, n);
    set_attr(self, N.current, current);
    nb::object total = attr(self, N.total);
    nb::object desc = attr(self, N.desc);
    stdout_line(small && small_int(total, &t) && is_exact_str(desc) ? draw_ints(c, t, desc)
                                                                    : draw_objects(current, total, desc));
}

namespace {
void pb_close(nb::handle /*self*/) { stdout_line(nb::str("\n")); }
}  // namespace

bool own_update(nb::handle update, nb::handle bar) {
    return PyMethod_Check(update.ptr()) && PyMethod_GET_FUNCTION(update.ptr()) == g_update_fn &&
           PyMethod_GET_SELF(update.ptr()) == bar.ptr();
}

nb::object make_progress_bar_class(nb::handle module_name) {
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "_ProgressBar";
    ns["__doc__"] = "One line of standard output showing how far a download has come.";
    ns["__init__"] = instance_method(nb::cpp_function(&pb_init, nb::name("__init__"), "self"_a.none(),
                                                      "total"_a.none() = 0, "unit"_a.none() = "B",
                                                      "unit_scale"_a.none() = true, "desc"_a.none() = ""));
    nb::object update = nb::cpp_function(&pb_update, nb::name("update"), "self"_a.none(), "n"_a.none());
    g_update_fn = update.ptr();
    Py_INCREF(g_update_fn);
    ns["update"] = instance_method(update);
    ns["close"] = instance_method(nb::cpp_function(&pb_close, nb::name("close"), "self"_a.none()));
    nb::handle type_type((PyObject *)&PyType_Type);
    return type_type("_ProgressBar", nb::tuple(), ns);
}

}  // namespace velkaron::provisioning
