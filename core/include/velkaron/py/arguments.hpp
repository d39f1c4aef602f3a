// Arguments and callables: binding a call's arguments with the interpreter's
// own TypeError texts, and the functions, methods and properties that
// modules build by hand. A new helper that binds arguments or makes a
// callable goes here.
//
// Which argument-binding style to use:
// - nanobind's own (`m.def`/`cls.def` with `nb::arg(...)`, and `nb::sig` for
//   the type stub) wherever no fixed text is at stake: parameters taken as
//   `nb::handle` (`.none()`), the checks and their texts written in the body.
// - `bind_python` / `bind_one_python` (`nb::args`, `nb::kwargs`) for a method
//   whose behaviour is that of a Python `def`: its argument errors are the
//   interpreter's texts for a Python function ("missing 1 required positional
//   argument: 'b'").
// - `bind_one` / `bind_none` for a method that behaves as a built-in method
//   of one positional argument or of none ("takes exactly one argument").
// - `PyArg_ParseTupleAndKeywords` in a `PyCFunction` (through `c_entry`) for
//   a built-in function with keywords: its texts are the interpreter's own
//   for a C function, which no helper here restates.
// Keep `nb::sig` beside the last three as well: it is what the stub shows.
#pragma once

#include <array>
#include <cstddef>
#include <velkaron/py/errors.hpp>

namespace velkaron::py {

// ---------------------------------------------------------------- binding --
// `qual` is the name the texts show ("KeyVault.store_secret", "__init__").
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

// -------------------------------------------------------------- callables --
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

}  // namespace velkaron::py
