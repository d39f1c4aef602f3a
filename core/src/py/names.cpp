/*
 * Gives C++ code the name lookups that Python source has: globals with a fallback to builtins, and
 * from-import with its fallbacks and error texts. from_import resolves names against the module
 * that set_this_module stored, so that call must come first. The interpreter check, the verbosity
 * settings and the timing helpers fetch the Python objects they need by import or by global name.
 */
#include <velkaron/py/names.hpp>
#include <velkaron/py/output.hpp>

#include <string>

namespace velkaron::py {

namespace {
PyObject *g_this_module = nullptr;  // a strong reference, never released
}

// The new reference is taken before the old one is dropped, so passing the stored module again
// cannot free it in between.
void set_this_module(nb::handle module) {
    Py_XINCREF(module.ptr());
    Py_XDECREF(g_this_module);
    g_this_module = module.ptr();
}

// Borrowed, and null until set_this_module has run.
nb::handle this_module() { return nb::handle(g_this_module); }

// PyDict_GetItemString reports no errors, so a lookup that fails inside counts as a missing name
// and ends in the NameError. The result is a new reference, independent of the dict.
nb::object global(nb::handle module, const char *name) {
    PyObject *dict = PyModule_GetDict(module.ptr());  // borrowed
    PyObject *v = PyDict_GetItemString(dict, name);   // borrowed
    if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) {
        std::string msg = "name '";
        msg.append(name).append("' is not defined");
        raise_plain(PyExc_NameError, msg);
    }
    return nb::borrow(v);
}

nb::object import(const char *name) { return nb::module_::import_(name); }

void check_interpreter(const char *module_name) {
    nb::object vi = import("sys").attr("version_info");
    int major = nb::cast<int>(vi[0]), minor = nb::cast<int>(vi[1]);
    // Only major and minor count: a module built for 3.11 accepts any 3.11.x.
    if (major == VELKARON_BUILT_PY_MAJOR && minor == VELKARON_BUILT_PY_MINOR) return;
    std::string msg = "module '";
    msg.append(module_name)
        .append("' was built for Python ")
        .append(std::to_string(VELKARON_BUILT_PY_MAJOR) + "." + std::to_string(VELKARON_BUILT_PY_MINOR))
        .append(" but runs on ")
        .append(std::to_string(major) + "." + std::to_string(minor));
    // The result is negative when a warning filter turns the warning into an exception; otherwise
    // the mismatch is only reported and loading goes on.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw nb::python_error();
}

int32_t verbosity() { return env_int32(import("os").attr("environ"), "VELKARON_VERBOSE"); }

int32_t module_verbosity() { return env_int32(global("os").attr("environ"), "VELKARON_VERBOSE"); }

double now() { return to_f64(global("time").attr("time")()); }

std::string seconds_since(double start) { return format(now() - start, ".2f"); }

// ------------------------------------------------------------ from-import --
nb::object from_import(const char *module, const char *name, int level) {
    nb::str wanted(name);
    // Fetched from builtins at each call, so a replaced __import__ is used just as the statement
    // would use it.
    PyObject *import_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");  // borrowed
    if (!import_fn) raise_plain(PyExc_ImportError, "__import__ not found");
    // The non-empty name tuple makes __import__ return the innermost module: for "a.b" it is a.b,
    // not a. The globals are what a relative level is resolved against.
    nb::object imported =
        nb::borrow(import_fn)(nb::str(module), nb::borrow(PyModule_GetDict(this_module().ptr())), nb::none(),
                              nb::make_tuple(wanted), level);
    PyObject *v = PyObject_GetAttr(imported.ptr(), wanted.ptr());
    if (v) return nb::steal(v);
    // Only a missing attribute leads to the fallback; an error raised by a module's own attribute
    // hook passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();

    // A submodule a circular import has not bound yet is found in sys.modules.
    nb::object pkgname = nb::steal(PyObject_GetAttrString(imported.ptr(), "__name__"));
    if (!pkgname.is_valid()) PyErr_Clear();
    // The %U format below accepts only str, so any other __name__ is treated as absent.
    if (pkgname.is_valid() && !PyUnicode_Check(pkgname.ptr())) pkgname = nb::object();
    if (pkgname.is_valid()) {
        nb::object full = check(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), wanted.ptr()));
        // Gives a new reference, or null without an error when the name is absent. For package
        // "pkg" and name "sub" the key is "pkg.sub".
        PyObject *sub = PyImport_GetModule(full.ptr());
        if (sub) return nb::steal(sub);
        if (PyErr_Occurred()) throw nb::python_error();
    }

    nb::object shown = pkgname.is_valid() ? pkgname : nb::object(nb::str("<unknown module name>"));
    nb::object path = nb::steal(PyModule_GetFilenameObject(imported.ptr()));
    nb::object msg;
    if (!path.is_valid() || !PyUnicode_Check(path.ptr())) {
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
        // Reading the spec, its flag or the flag's truth may have failed; such an error counts as
        // "not initializing" and must be gone before the message is formatted.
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
    PyObject_SetAttrString(exc, "name_from", wanted.ptr());
    // The ImportError is held in exc at this point, so this drops only a failure to set the
    // attribute.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
#endif
    throw nb::python_error();
}

}  // namespace velkaron::py
