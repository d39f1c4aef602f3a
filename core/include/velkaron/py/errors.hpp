// Errors: raising with the chaining Python code would produce, the exception a
// C++ handler caught, `except (A, B)`, best-effort steps, and the checked
// results of C API calls. A new helper that raises or inspects an exception
// goes here.
#pragma once

#include <nanobind/nanobind.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <initializer_list>
#include <string_view>

namespace velkaron::py {
namespace nb = nanobind;

// A thread ended by pthread_exit (CPython ends daemon threads so at exit) is
// unwound by an exception that must not be caught for good: a handler that
// does not rethrow it aborts the process. Put this first among the handlers
// of every `catch (...)` that does not end in `throw;`.
// The runtime binds that handler's reference to no object (the unwinding is
// not a C++ exception), which UBSan's null check reports: a function holding
// such a handler is marked VELKARON_UNWIND_HANDLER, which skips that one check.
#if defined(__GLIBCXX__)
#define VELKARON_PASS_FORCED_UNWIND  \
    catch (abi::__forced_unwind &) { \
        throw;                       \
    }
#define VELKARON_UNWIND_HANDLER __attribute__((no_sanitize("null")))
#else
#define VELKARON_PASS_FORCED_UNWIND
#define VELKARON_UNWIND_HANDLER
#endif

// ---------------------------------------------------------------- raising --
// `raise type(msg) from None`: no cause, context suppressed. `context` (may be
// null) becomes __context__, as Python records the exception being handled.
[[noreturn]] void raise_from_none(PyObject *type, std::string_view msg, nb::handle context = nb::handle());

// `raise type(msg)` inside the handler of `caught`: `caught` stays as __context__.
[[noreturn]] void raise_in_handler(PyObject *type, std::string_view msg, nb::handle caught);

// `raise type(msg)` with no exception being handled.
[[noreturn]] void raise_plain(PyObject *type, std::string_view msg);

// The same with the text given as Python text: whatever str the caller passed
// comes back exactly.
[[noreturn]] void raise_plain(PyObject *type, nb::handle text);

// The same with the text joined from Python texts.
[[noreturn]] void raise_joined(PyObject *type, std::initializer_list<nb::handle> parts);

// Raise an existing exception object again, unchanged (traceback kept).
[[noreturn]] void reraise(nb::handle exc);

// TypeError "Expected <what>, got <type name>"; `name_limit` >= 0 cuts the
// type name after that many characters.
[[noreturn]] void raise_expected(std::string_view what, nb::handle got, Py_ssize_t name_limit = -1);

// TypeError "Argument '<arg>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_arg_type(std::string_view arg, std::string_view expected, nb::handle given);

// Methods that take `self` unchecked (so a `__new__`-only instance reaches
// them) refuse a foreign object first, as Python refuses a descriptor applied
// to the wrong type: TypeError "descriptor '<method>' for '<cls>' objects
// doesn't apply to a '<type>' object".
void check_self(nb::handle self, nb::handle cls, const char *method);

// ------------------------------------------------------ caught exceptions --
// The exception object a python_error holds. Below Python 3.12 nanobind keeps
// what PyErr_Fetch gave, which may be unnormalised (a str for an error set
// from C): this answers the instance, with the traceback attached.
nb::object exception_value(const nb::python_error &e);

// Inside a `catch (...)` block: the Python exception object that the active C++
// exception stands for (nanobind's translations applied for C++ exceptions).
// A forced unwind is never translated: it goes on.
nb::object active_exception();

// Inside a `catch (...)` block of a guard that catches Exception: the caught
// exception; anything outside Exception (KeyboardInterrupt, SystemExit) is
// raised again unchanged.
nb::object caught_exception();

// Inside a `catch (...)` block: sets the Python error the active C++ exception
// stands for (nanobind's translations applied). A forced unwind goes on.
void set_active_error();

// True when `exc` is an instance of Exception (KeyboardInterrupt and
// SystemExit are not).
bool is_exception(nb::handle exc);

// `except (A, B, ...)`: whether `e` is one of `types` (or of a subclass).
inline bool matches_any(const nb::python_error &e, std::initializer_list<PyObject *> types) {
    for (PyObject *type : types)
        if (e.matches(type)) return true;
    return false;
}

// Run `f` where its failure must not end the caller's work (console output,
// a note kept beside a file, the clean-up after a failure): an Exception is
// dropped, anything else (KeyboardInterrupt, SystemExit, a forced unwind)
// passes. True when `f` completed.
template <class F>
bool best_effort(F &&f) {
    try {
        f();
        return true;
    } catch (...) {
        caught_exception();
        return false;
    }
}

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

// ---------------------------------------------------------- C API results --
// A new reference from the C API, owned; null raises the pending error.
nb::object check(PyObject *result);

// A C API answer of -1 (error), 0 or 1 as a bool; -1 raises the pending error.
bool check_bool(int result);

// A C API status: negative raises the pending error.
inline void check_status(int result) {
    if (result < 0) throw nb::python_error();
}

}  // namespace velkaron::py
