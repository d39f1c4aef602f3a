// Python-level helpers shared by every module: raising with the chaining that
// Python code would produce, conversions with Python's own rules, console
// output through Python, and namespace lookups made at call time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <string>
#include <string_view>

namespace velkaron {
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

// Raise an existing exception object again, unchanged (traceback kept).
[[noreturn]] void reraise(nb::handle exc);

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

// TypeError "Argument '<arg>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_arg_type(std::string_view arg, std::string_view expected, nb::handle given);

// Methods that take `self` unchecked (so a `__new__`-only instance reaches
// them) refuse a foreign object first, as Python refuses a descriptor applied
// to the wrong type: TypeError "descriptor '<method>' for '<cls>' objects
// doesn't apply to a '<type>' object".
void check_self(nb::handle self, nb::handle cls, const char *method);

// True when `exc` is an instance of Exception (KeyboardInterrupt and
// SystemExit are not).
bool is_exception(nb::handle exc);

// Python's str(exc) cut after `n` code points.
nb::str str_prefix(nb::handle obj, Py_ssize_t n);

// ------------------------------------------------------------ conversions --
// int(obj) as Python computes it (text parsed as int() parses it).
nb::object py_int(nb::handle obj);

// A Python int held as a signed 32-bit value; OverflowError outside the range.
int32_t to_int32(nb::handle pyint);

// An integer setting from the environment, as `int(os.environ.get(name, dflt))`:
// text that int() refuses counts as 0; an integer outside the signed 32-bit
// range raises OverflowError.
int32_t env_int32(const char *name, const char *dflt = "0");

// The same, read from a given mapping (a module's own `os.environ`).
int32_t env_int32(nb::handle environ, const char *name, const char *dflt = "0");

// The verbosity level from VELKARON_VERBOSE.
inline int32_t verbosity() { return env_int32("VELKARON_VERBOSE"); }

// float(obj) through __float__ / __index__, then held as a 32-bit float.
float to_f32(nb::handle obj);
double to_f64(nb::handle obj);

// The UTF-8 text of a str (str(obj) for anything else), embedded NULs kept;
// text that UTF-8 cannot hold raises UnicodeEncodeError.
std::string utf8(nb::handle obj);

// A Python str of UTF-8 text.
inline nb::str to_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// A Python float carrying exactly the 32-bit value `v`.
inline nb::object py_float(double v) { return nb::steal(PyFloat_FromDouble(v)); }

// Exact-type tests: a subclass instance does not count.
inline bool is_exact_str(nb::handle h) { return PyUnicode_CheckExact(h.ptr()); }
inline bool is_exact_bytes(nb::handle h) { return PyBytes_CheckExact(h.ptr()); }
inline bool is_exact_dict(nb::handle h) { return PyDict_CheckExact(h.ptr()); }
inline bool is_exact_list(nb::handle h) { return PyList_CheckExact(h.ptr()); }

// The type's recorded name (tp_name), as CPython prints it in messages.
std::string type_name(nb::handle obj);

// Python truth value; exceptions propagate.
bool truthy(nb::handle obj);

// ---------------------------------------------------------------- output --
// format(value, format_spec), exactly as Python prints figures.
std::string format(nb::handle value, const char *format_spec);
std::string format(double value, const char *format_spec);

// print(color + tag + msg + reset) through builtins.print, so redirected
// sys.stdout and test capture see it.
void console_line(const char *color, const char *tag, std::string_view msg);

// sys.stdout, looked up at each call: write(text) and flush().
void stdout_write(std::string_view text);
void stdout_flush();

// ------------------------------------------------------------- namespaces --
// Look `name` up as a Python global of `module` would be looked up at call
// time: the module's dict, then builtins; NameError when absent.
nb::object global(nb::handle module, const char *name);

// `import name` (sys.modules makes repeats cheap).
nb::object import(const char *name);

// ------------------------------------------------------------ module init --
// Warn (RuntimeWarning) when the running interpreter's major.minor differs from
// the one the module was built for.
void check_interpreter(const char *module_name);

}  // namespace velkaron
