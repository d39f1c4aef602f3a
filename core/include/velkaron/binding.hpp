// The binding toolkit every module's binding code uses beside py.hpp: the
// module's own namespace read at call time, argument binding with the
// interpreter's own texts, `from X import Y` as the statement runs it, and
// small checked wrappers of the C API.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <velkaron/py.hpp>

namespace velkaron {

// ------------------------------------------------------- module namespace --
// The module of this extension (each extension links its own copy of the core
// library). VELKARON_MODULE registers it before the module body runs; the
// reference is kept for the life of the process, since methods may still run
// during interpreter finalisation.
void set_this_module(nb::handle module);
nb::handle this_module();

// `name` as this module's code would read a global of its own, now: the
// module's dict, then builtins; NameError when absent. Every name the module
// binds at import (np, Image, decrypt_file, nms, os, time, ...) is read so, so
// a replaced attribute takes effect at the next use.
inline nb::object global(const char *name) { return global(this_module(), name); }

// ----------------------------------------------------------- C API results --
// A new reference from the C API, owned; null raises the pending error.
nb::object check(PyObject *result);

// A C API answer of -1 (error), 0 or 1 as a bool; -1 raises the pending error.
bool check_bool(int result);

// A C API status: negative raises the pending error.
inline void check_status(int result) {
    if (result < 0) throw nb::python_error();
}

// op(a, b) of the number / mapping protocol (PyNumber_Add, PyObject_GetItem, ...).
inline nb::object binop(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
    return check(op(a.ptr(), b.ptr()));
}

// `a <op> b` as Python compares (Py_LT ... Py_GE), its errors raised.
inline bool compare(nb::handle a, nb::handle b, int op) {
    return check_bool(PyObject_RichCompareBool(a.ptr(), b.ptr(), op));
}

// isinstance(obj, cls), its errors raised.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    return check_bool(PyObject_IsInstance(obj.ptr(), cls.ptr()));
}

// `item in container`, its errors raised.
inline bool contains(nb::handle container, nb::handle item) {
    return check_bool(PySequence_Contains(container.ptr(), item.ptr()));
}

// obj[index] and obj[key] as Python subscripts.
nb::object item(nb::handle obj, Py_ssize_t index);
nb::object item(nb::handle obj, std::string_view key);

// The attribute `name` of `obj`, or a null object when it has none (only
// AttributeError counts as having none).
nb::object attr_or_null(nb::handle obj, const char *name);

// property(fget, fset, fdel, doc): the built-in property over functions made
// here (nb::cpp_function with nb::is_method()).
inline nb::object make_property(nb::handle fget, nb::handle fset, nb::handle fdel,
                                const char *doc = nullptr) {
    nb::handle property((PyObject *)&PyProperty_Type);
    return doc ? property(fget, fset, fdel, doc) : property(fget, fset, fdel);
}

// A function made here (nb::cpp_function) as a method of a class built with
// type(name, bases, namespace): bound to the instance like a Python function.
inline nb::object instance_method(nb::handle fn) { return check(PyInstanceMethod_New(fn.ptr())); }

// A str (a subclass too) holding exactly `text`; compared as Python text, so
// a NUL inside the str does not end it.
inline bool str_equals(nb::handle obj, const char *text) {
    return obj && PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// operator.index(obj) (its __index__: a float is refused) held as a signed
// 32-bit value; OverflowError outside the range.
inline int32_t int32_by_index(nb::handle obj) { return to_int32(check(PyNumber_Index(obj.ptr()))); }

// ------------------------------------------------------------------ time --
// This module's `time.time()`, read at each call.
double now();

// format(now() - start, ".2f"): the console lines' durations.
std::string seconds_since(double start);

// ---------------------------------------------------------------- raising --
// `raise type(text)` with no exception being handled, the text given as Python
// text: whatever str the caller passed comes back exactly.
[[noreturn]] void raise_plain(PyObject *type, nb::handle text);

// The same with the text joined from Python texts.
[[noreturn]] void raise_joined(PyObject *type, std::initializer_list<nb::handle> parts);

// Inside a `catch (...)` block: sets the Python error the active C++ exception
// stands for (nanobind's translations applied). A forced unwind goes on.
void set_active_error();

// TypeError "Expected <what>, got <type name>".
[[noreturn]] void raise_expected(std::string_view what, nb::handle got);

// For a C-level entry point (a PyCFunction): f()'s result as a new reference,
// or null with the Python error set for whatever f raised. Not noexcept: a
// forced unwind must pass through.
template <class F>
VELKARON_UNWIND_HANDLER PyObject *c_entry(F &&f) {
    try {
        return f().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    }
    VELKARON_PASS_FORCED_UNWIND
    catch (...) {
        set_active_error();
    }
    return nullptr;
}

// ------------------------------------------------------------ from-import --
// `from <module> import <name>` at `level` (0 absolute, 1 relative to this
// module's package), as the statement runs it: builtins.__import__ with the
// name as the from-list, the attribute, else sys.modules["<package>.<name>"],
// else the statement's own ImportError (text, name and path).
nb::object from_import(const char *module, const char *name, int level = 0);

// -------------------------------------------------------------- arguments --
// Binding a call's arguments to a method's parameters, with the TypeError texts
// the interpreter gives for a method of the same kind. `qual` is the name the
// texts show ("KeyVault.store_secret", "__init__").
//
// bind_python: as for `def qual(self, p0, p1, ...)` whose first `required`
// parameters have no default: by position or by keyword; keywords are bound
// first, then surplus positions and missing parameters are reported ("takes 3
// positional arguments but 4 were given", "got an unexpected keyword argument
// 'x'", "got multiple values for argument 'a'", "missing 1 required positional
// argument: 'b'"). Parameters not given stay null (their default applies).
void bind_python(const char *qual, const char *const *names, size_t count, size_t required, nb::handle args,
                 nb::handle kwargs, nb::handle *out);

template <size_t N>
std::array<nb::handle, N> bind_python(const char *qual, const char *const (&names)[N], size_t required,
                                      nb::handle args, nb::handle kwargs) {
    std::array<nb::handle, N> out{};
    bind_python(qual, names, N, required, args, kwargs, out.data());
    return out;
}

// The same for a method of one parameter `name` without default.
inline nb::handle bind_one_python(const char *qual, const char *name, nb::handle args, nb::handle kwargs) {
    const char *const names[1] = {name};
    return bind_python(qual, names, 1, args, kwargs)[0];
}

// As for a built-in method that takes no arguments / exactly one, by position
// only: "takes no keyword arguments", "takes no arguments (2 given)", "takes
// exactly one argument (0 given)".
void bind_none(const char *qual, nb::handle args, nb::handle kwargs);
nb::handle bind_one(const char *qual, nb::handle args, nb::handle kwargs);

}  // namespace velkaron
