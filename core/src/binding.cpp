/*
 * Carries the extension's Python-facing plumbing: lookups on Python objects, the module's own
 * namespace, errors in the interpreter's wording and argument binding. Failures travel as
 * nb::python_error: a C API call that returns null or a negative value leaves a Python error set,
 * and the helpers here turn it into a C++ throw, while set_active_error goes the other way. The
 * registered module is shared state from which from_import takes its globals, so set_this_module
 * must run first. The binders hand out borrowed handles and report mismatches through raise_plain.
 */
#include <cstring>
#include <string>
#include <vector>
#include <velkaron/binding.hpp>

namespace velkaron {

namespace {
PyObject *g_this_module = nullptr;  // a strong reference, never released
}

void set_this_module(nb::handle module) {
    // Taking the new reference before dropping the old one keeps the module alive when the same
    // one is registered twice.
    Py_XINCREF(module.ptr());
    Py_XDECREF(g_this_module);
    g_this_module = module.ptr();
}

nb::handle this_module() { return nb::handle(g_this_module); }

// Takes ownership of a new reference; a borrowed one passed here would be released once too often.
// Null must come with a Python error set, since nb::python_error picks up the pending one.
nb::object check(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// For C API calls that answer 1, 0 or -1, where -1 means a Python error is set.
bool check_bool(int result) {
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::object item(nb::handle obj, Py_ssize_t index) {
    return check(PyObject_GetItem(obj.ptr(), nb::int_(index).ptr()));
}

nb::object item(nb::handle obj, std::string_view key) {
    return check(PyObject_GetItem(obj.ptr(), nb::str(key.data(), key.size()).ptr()));
}

// Only AttributeError counts as absence and gives a null object, which callers must test for; an
// error of another kind, raised by a property for instance, goes on.
nb::object attr_or_null(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(r);
}

double now() { return to_f64(global("time").attr("time")()); }

std::string seconds_since(double start) { return format(now() - start, ".2f"); }

void raise_plain(PyObject *type, nb::handle text) { reraise(check(PyObject_CallOneArg(type, text.ptr()))); }

void raise_joined(PyObject *type, std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(part);
    raise_plain(type, nb::str("").attr("join")(pieces));
}

VELKARON_UNWIND_HANDLER void set_active_error() {
    try {
        nb::object exc = active_exception();
        // The instance is passed with its own type, so the interpreter stores it as it is instead
        // of calling the type to make a new one.
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    } catch (nb::python_error &e) {  // the translation itself failed: report that
        e.restore();
    }
    VELKARON_PASS_FORCED_UNWIND
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_expected(std::string_view what, nb::handle got) {
    std::string msg = "Expected ";
    msg.append(what).append(", got ").append(velkaron::type_name(got));
    raise_plain(PyExc_TypeError, msg);
}

// --------------------------------------------------------------- from-import --
nb::object from_import(const char *module, const char *name, int level) {
    nb::str wanted(name);
    PyObject *import_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");  // borrowed
    if (!import_fn) raise_plain(PyExc_ImportError, "__import__ not found");
    // This module's dict as globals is what lets level 1 resolve against its package. The
    // non-empty from-list makes __import__ return the named module itself: `a.b` for "a.b", not
    // `a`.
    nb::object imported =
        nb::borrow(import_fn)(nb::str(module), nb::borrow(PyModule_GetDict(this_module().ptr())), nb::none(),
                              nb::make_tuple(wanted), level);
    PyObject *v = PyObject_GetAttr(imported.ptr(), wanted.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();

    // A submodule a circular import has not bound yet is found in sys.modules.
    nb::object pkgname = nb::steal(PyObject_GetAttrString(imported.ptr(), "__name__"));
    if (!pkgname.is_valid()) PyErr_Clear();
    if (pkgname.is_valid() && !PyUnicode_Check(pkgname.ptr())) pkgname = nb::object();
    if (pkgname.is_valid()) {
        nb::object full = check(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), wanted.ptr()));
        PyObject *sub = PyImport_GetModule(full.ptr());
        if (sub) return nb::steal(sub);
        if (PyErr_Occurred()) throw nb::python_error();
    }

    nb::object shown = pkgname.is_valid() ? pkgname : nb::object(nb::str("<unknown module name>"));
    nb::object path = nb::steal(PyModule_GetFilenameObject(imported.ptr()));
    nb::object msg;
    if (!path.is_valid() || !PyUnicode_Check(path.ptr())) {
        // A failed filename lookup has left an error set, which must not be pending while the
        // message is built.
        PyErr_Clear();
        path = nb::object();
        msg = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", wanted.ptr(),
                                         shown.ptr()));
    } else {
        nb::object module_spec = nb::steal(PyObject_GetAttrString(imported.ptr(), "__spec__"));
        bool initializing = false;
        if (module_spec.is_valid()) {
            nb::object flag = nb::steal(PyObject_GetAttrString(module_spec.ptr(), "_initializing"));
            initializing = flag.is_valid() && PyObject_IsTrue(flag.ptr()) == 1;
        }
        // The spec and flag lookups may have failed; their errors are dropped, and an unreadable
        // flag counts as not initializing.
        PyErr_Clear();
        msg = check(PyUnicode_FromFormat(initializing
                                             ? "cannot import name %R from partially initialized module %R "
                                               "(most likely due to a circular import) (%S)"
                                             : "cannot import name %R from %R (%S)",
                                         wanted.ptr(), shown.ptr(), path.ptr()));
    }
    PyErr_SetImportError(msg.ptr(), pkgname.is_valid() ? pkgname.ptr() : nullptr,
                         path.is_valid() ? path.ptr() : nullptr);
#if PY_VERSION_HEX >= 0x030C0000
    // The name the statement asked for, as the interpreter records it.
    PyObject *exc = PyErr_GetRaisedException();
    // The ImportError is held in `exc` meanwhile, and a failure to set the attribute is dropped so
    // that it cannot replace that error.
    PyObject_SetAttrString(exc, "name_from", wanted.ptr());
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
#endif
    throw nb::python_error();
}

// ---------------------------------------------------------------- arguments --
namespace {
[[noreturn]] void arg_error(const char *qual, const char *format, PyObject *a = nullptr,
                            PyObject *b = nullptr) {
    // The qualified name is joined on rather than put in the format, so a percent sign in it is
    // never read as a conversion.
    nb::str head(qual);
    nb::object tail = check(PyUnicode_FromFormat(format, a, b));
    nb::object text = check(PyUnicode_Concat(head.ptr(), tail.ptr()));
    raise_plain(PyExc_TypeError, text);
}

std::string quoted_list(const std::vector<const char *> &names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c', as the interpreter lists them.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out.append("'").append(names[i]).append("'");
    }
    return out;
}
}  // namespace

// Fills `out`, which needs room for `count` handles, first by position and then by keyword. The
// handles are borrowed from `args` and `kwargs`; an optional argument that was not given stays
// null. Required names must come first in `names`. Errors are checked in a fixed order: bad
// keywords, then too many positionals, then missing arguments.
void bind_python(const char *qual, const char *const *names, size_t count, size_t required, nb::handle args,
                 nb::handle kwargs, nb::handle *out) {
#if PY_VERSION_HEX < 0x030A0000
    // Before 3.10 a Python function's argument errors name it without its class.
    if (const char *dot = std::strrchr(qual, '.')) qual = dot + 1;
#endif
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    for (size_t i = 0; i < count; ++i)
        out[i] = i < (size_t)given ? nb::handle(PyTuple_GET_ITEM(args.ptr(), i)) : nb::handle();
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            size_t i = 0;
            // A key that is not a str matches no name, so the scan runs to `count` and the key is
            // reported as unexpected.
            while (i < count &&
                   !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0))
                ++i;
            if (i == count) arg_error(qual, "() got an unexpected keyword argument '%S'", key);
            if (out[i]) arg_error(qual, "() got multiple values for argument '%S'", key);
            out[i] = value;
        }
    }
    // With two names, one of them required, and three values given, the text reads "takes from 2
    // to 3 positional arguments but 4 were given".
    if ((size_t)given > count) {
        // `self` counts, as for any method.
        std::string sig = required < count
                              ? "from " + std::to_string(required + 1) + " to " + std::to_string(count + 1)
                              : std::to_string(count + 1);
        const bool plural = required < count || count != 0;
        std::string msg = std::string(qual) + "() takes " + sig + " positional argument" +
                          (plural ? "s" : "") + " but " + std::to_string(given + 1) + " were given";
        raise_plain(PyExc_TypeError, msg);
    }
    std::vector<const char *> missing;
    for (size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (!missing.empty())
        raise_plain(PyExc_TypeError, std::string(qual) + "() missing " + std::to_string(missing.size()) +
                                         " required positional argument" + (missing.size() == 1 ? "" : "s") +
                                         ": " + quoted_list(missing));
}

void bind_none(const char *qual, nb::handle args, nb::handle kwargs) {
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes no keyword arguments");
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given != 0)
        raise_plain(PyExc_TypeError,
                    std::string(qual) + "() takes no arguments (" + std::to_string(given) + " given)");
}

// The returned handle is borrowed from `args`, so it must not outlive that tuple unless the caller
// takes a reference.
nb::handle bind_one(const char *qual, nb::handle args, nb::handle kwargs) {
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes no keyword arguments");
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given != 1)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes exactly one argument (" +
                                         std::to_string(given) + " given)");
    return PyTuple_GET_ITEM(args.ptr(), 0);
}

}  // namespace velkaron
