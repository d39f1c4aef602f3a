/*
 * Helpers between C++ and the Python C API: raising and translating exceptions, converting numbers
 * and text, printing, and looking up names. Failures travel as nb::python_error, which picks up
 * the interpreter's pending error when it is constructed, so the Python error must be set before
 * the throw. The raising functions build an exception object, set its chain explicitly and finish
 * in one shared function that restores and throws it. In the other direction, a C++ exception
 * being handled is turned back into a Python exception object. All of this touches Python objects
 * and so needs the GIL.
 */
#include <velkaron/py.hpp>

#include <new>
#include <stdexcept>
#include <string>

namespace velkaron {

namespace {
// If calling the type fails, the error from that call is raised in place of the intended one.
nb::object new_exception(PyObject *type, std::string_view msg) {
    nb::str text(msg.data(), msg.size());
    PyObject *exc = PyObject_CallOneArg(type, text.ptr());
    if (!exc) throw nb::python_error();
    return nb::steal(exc);
}

[[noreturn]] void raise_object(nb::handle exc) {
    // PyErr_Restore does no implicit chaining: the chain is what we set.
    Py_INCREF(Py_TYPE(exc.ptr()));
    // PyErr_Restore takes over one reference each to type, value and traceback. The first two are
    // added here, and PyException_GetTraceback already returns a new one, so a reraised exception
    // keeps its traceback.
    Py_INCREF(exc.ptr());
    PyErr_Restore((PyObject *)Py_TYPE(exc.ptr()), exc.ptr(), PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}
}  // namespace

// Acts like `raise ... from None` inside a handler: the context stays readable on the exception
// but is not printed.
void raise_from_none(PyObject *type, std::string_view msg, nb::handle context) {
    nb::object exc = new_exception(type, msg);
    // PyException_SetContext steals its argument, hence the extra reference given up by release().
    if (context) PyException_SetContext(exc.ptr(), nb::borrow(context).release().ptr());
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    raise_object(exc);
}

// Acts like a plain `raise` inside an except block: the caught exception becomes the context and
// is shown in the traceback output.
void raise_in_handler(PyObject *type, std::string_view msg, nb::handle caught) {
    nb::object exc = new_exception(type, msg);
    if (caught) PyException_SetContext(exc.ptr(), nb::borrow(caught).release().ptr());
    raise_object(exc);
}

void raise_plain(PyObject *type, std::string_view msg) { raise_object(new_exception(type, msg)); }

void reraise(nb::handle exc) { raise_object(exc); }

nb::object exception_value(const nb::python_error &e) {
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 an error may be held unnormalized, with a value that is null or just the
    // constructor argument. An instance is returned as it is; otherwise one is built from type and
    // value.
    PyObject *value = e.value().ptr();
    if (value && PyExceptionInstance_Check(value)) return nb::borrow(value);
    // PyErr_NormalizeException may replace all three pointers, so it has to work on owned
    // references. Type and traceback are dropped afterwards, and the value's reference passes to
    // the result.
    PyObject *type = e.type().inc_ref().ptr(), *tb = e.traceback().release().ptr();
    Py_XINCREF(value);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#else
    return nb::borrow(e.value());
#endif
}

// Must be called while a C++ exception is being handled, since the bare `throw;` terminates the
// program otherwise. The handlers run from specific to general: the earlier types also derive from
// std::exception and would lose their Python type if that handler came first.
VELKARON_UNWIND_HANDLER nb::object active_exception() {
    PyObject *type = PyExc_RuntimeError;
    std::string what;
    try {
        throw;
    } catch (nb::python_error &e) {
        return exception_value(e);
    } catch (nb::builtin_exception &e) {
        // Kinds without a case here stay RuntimeError.
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        what = e.what();
    } catch (std::bad_alloc &) {
        // The message stays empty for this one.
        type = PyExc_MemoryError;
    } catch (std::exception &e) {
        what = e.what();
    }
    VELKARON_PASS_FORCED_UNWIND
    catch (...) {
        what = "unknown C++ exception";
    }
    return new_exception(type, what);
}

// Works like `except Exception`: KeyboardInterrupt and SystemExit do not derive from Exception, so
// they are thrown onward instead of being returned.
nb::object caught_exception() {
    nb::object exc = active_exception();
    if (!is_exception(exc)) reraise(exc);
    return exc;
}

void raise_arg_type(std::string_view arg, std::string_view expected, nb::handle given) {
    std::string msg = "Argument '";
    msg.append(arg).append("' has incorrect type (expected ").append(expected);
    msg.append(", got ").append(velkaron::type_name(given)).append(")");
    raise_plain(PyExc_TypeError, msg);
}

void check_self(nb::handle self, nb::handle cls, const char *method) {
    // The real type, not isinstance(): a lying __class__ must not pass.
    if (PyObject_TypeCheck(self.ptr(), (PyTypeObject *)cls.ptr())) return;
    std::string msg = "descriptor '";
    msg.append(method).append("' for '").append(((PyTypeObject *)cls.ptr())->tp_name);
    msg.append("' objects doesn't apply to a '").append(velkaron::type_name(self)).append("' object");
    raise_plain(PyExc_TypeError, msg);
}

bool is_exception(nb::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

// The limit counts code points, not bytes, so a multi-byte character is never split.
nb::str str_prefix(nb::handle obj, Py_ssize_t n) {
    nb::str s = nb::str(obj);
    if (PyUnicode_GetLength(s.ptr()) <= n) return s;
    return nb::steal<nb::str>(PyUnicode_Substring(s.ptr(), 0, n));
}

nb::object py_int(nb::handle obj) {
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

int32_t to_int32(nb::handle pyint) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(pyint.ptr(), &overflow);
    // -1 is also a valid value, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Where long has 64 bits, 2147483648 converts without the overflow flag and is caught by the
    // comparison with INT32_MAX. Where long has 32 bits, the flag catches it.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN)
        raise_plain(PyExc_OverflowError, overflow < 0 || v < INT32_MIN
                                             ? "signed integer is less than minimum"
                                             : "signed integer is greater than maximum");
    return (int32_t)v;
}

int32_t env_int32(const char *name, const char *dflt) {
    return env_int32(import("os").attr("environ"), name, dflt);
}

// Text that is not a number, such as "abc", gives 0 and not the default. The default applies only
// when the variable is absent, and it passes through the same parsing.
int32_t env_int32(nb::handle environ, const char *name, const char *dflt) {
    nb::object text = environ.attr("get")(name, dflt);
    nb::object value;
    try {
        value = py_int(text);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) return 0;
        throw;
    }
    // Outside the try block, so "3000000000" raises OverflowError instead of yielding 0.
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
    // The buffer belongs to `text`, so it is copied into the result before `text` goes away. Text
    // with lone surrogates cannot be encoded and raises.
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, (size_t)n);
}

bool truthy(nb::handle obj) {
    // A negative result means that the object's own truth test raised.
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::string format(nb::handle value, const char *format_spec) {
    nb::str s = nb::steal<nb::str>(PyObject_Format(value.ptr(), nb::str(format_spec).ptr()));
    if (!s.ptr()) throw nb::python_error();
    return utf8(s);
}

std::string format(double value, const char *format_spec) {
    return format(nb::handle(py_float(value)), format_spec);
}

void console_line(const char *color, const char *tag, std::string_view msg) {
    std::string line;
    line.reserve(msg.size() + 32);
    line.append(color).append(tag).append(msg).append("\x1b[0m");
    // print is looked up on each call, so a replaced builtin or a redirected sys.stdout takes
    // effect.
    nb::object print = nb::module_::import_("builtins").attr("print");
    print(nb::str(line.data(), line.size()));
}

static nb::object sys_stdout() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    // sys.stdout can be deleted or set to None, as in a process without a console.
    if (!out || out == Py_None) raise_plain(PyExc_RuntimeError, "lost sys.stdout");
    return nb::borrow(out);
}

void stdout_write(std::string_view text) { sys_stdout().attr("write")(nb::str(text.data(), text.size())); }

void stdout_flush() { sys_stdout().attr("flush")(); }

// Resolves a name as module-level Python code does: the module's globals first, then the builtins,
// then NameError. Redefinitions made at run time are therefore seen.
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
    // Only major and minor are compared, so a different patch release passes silently.
    if (major == VELKARON_BUILT_PY_MAJOR && minor == VELKARON_BUILT_PY_MINOR) return;
    std::string msg = "module '";
    msg.append(module_name)
        .append("' was built for Python ")
        .append(std::to_string(VELKARON_BUILT_PY_MAJOR) + "." + std::to_string(VELKARON_BUILT_PY_MINOR))
        .append(" but runs on ")
        .append(std::to_string(major) + "." + std::to_string(minor));
    // When warnings are configured as errors this returns -1 with the exception set, which is then
    // thrown.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw nb::python_error();
}

}  // namespace velkaron
