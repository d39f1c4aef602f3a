/*
 * Carries errors across the boundary between C++ and Python in both directions. Towards Python,
 * the raise functions create an exception object, set its context and cause by hand, and throw
 * nb::python_error through one common exit. From C++, the exception in flight is classified into a
 * Python object, which can be returned, filtered or left as the interpreter's pending error. Small
 * checkers turn the null and negative results of C API calls into the same throw, so calling code
 * needs no error branches of its own.
 */
#include <velkaron/py/convert.hpp>
#include <velkaron/py/errors.hpp>

#include <new>
#include <stdexcept>
#include <string>

namespace velkaron::py {

namespace {
nb::object new_exception(PyObject *type, std::string_view msg) {
    nb::str text(msg.data(), msg.size());
    PyObject *exc = PyObject_CallOneArg(type, text.ptr());
    // A failing constructor replaces the requested error with its own.
    if (!exc) throw nb::python_error();
    return nb::steal(exc);
}

[[noreturn]] void raise_object(nb::handle exc) {
    // PyErr_Restore does no implicit chaining: the chain is what we set.
    Py_INCREF(Py_TYPE(exc.ptr()));
    // The three references handed to PyErr_Restore are consumed by it. `exc` is only borrowed
    // here, so type and value each get an extra one, while the traceback getter already returns a
    // new reference or null.
    Py_INCREF(exc.ptr());
    PyErr_Restore((PyObject *)Py_TYPE(exc.ptr()), exc.ptr(), PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}
}  // namespace

void raise_from_none(PyObject *type, std::string_view msg, nb::handle context) {
    nb::object exc = new_exception(type, msg);
    // The context setter consumes a reference, so a fresh one is made and released to it.
    if (context) PyException_SetContext(exc.ptr(), nb::borrow(context).release().ptr());
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    raise_object(exc);
}

// Unlike raise_from_none, the cause is left alone, so the caught exception is displayed as "During
// handling of the above exception".
void raise_in_handler(PyObject *type, std::string_view msg, nb::handle caught) {
    nb::object exc = new_exception(type, msg);
    if (caught) PyException_SetContext(exc.ptr(), nb::borrow(caught).release().ptr());
    raise_object(exc);
}

void raise_plain(PyObject *type, std::string_view msg) { raise_object(new_exception(type, msg)); }

void reraise(nb::handle exc) { raise_object(exc); }

// Always aims to yield an exception instance: from 3.12 on the stored value already is one, while
// older versions may hold a type with a bare argument or no value.
nb::object exception_value(const nb::python_error &e) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *value = e.value().ptr();
    if (value && PyExceptionInstance_Check(value)) return nb::borrow(value);
    PyObject *type = e.type().inc_ref().ptr(), *tb = e.traceback().release().ptr();
    Py_XINCREF(value);
    PyErr_NormalizeException(&type, &value, &tb);
    // Normalizing does not attach the traceback to the new instance, so it is set here or it would
    // be lost.
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#else
    return nb::borrow(e.value());
#endif
}

// Call only from within a catch block, because rethrowing with nothing in flight ends the program.
// A Python error keeps its original object; other exceptions become a new object carrying their
// what() text where there is one.
VELKARON_UNWIND_HANDLER nb::object active_exception() {
    PyObject *type = PyExc_RuntimeError;
    std::string what;
    try {
        throw;
    } catch (nb::python_error &e) {
        return exception_value(e);
    } catch (nb::builtin_exception &e) {
        // The type starts as RuntimeError and keeps that value for any kind not listed.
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
        // Needs its own handler ahead of std::exception, from which bad_alloc derives, to become
        // MemoryError.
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

nb::object caught_exception() {
    nb::object exc = active_exception();
    // Lets exceptions outside the Exception hierarchy, such as KeyboardInterrupt, continue instead
    // of handing them to code that would swallow them.
    if (!is_exception(exc)) reraise(exc);
    return exc;
}

void raise_arg_type(std::string_view arg, std::string_view expected, nb::handle given) {
    std::string msg = "Argument '";
    msg.append(arg).append("' has incorrect type (expected ").append(expected);
    msg.append(", got ").append(velkaron::py::type_name(given)).append(")");
    raise_plain(PyExc_TypeError, msg);
}

void check_self(nb::handle self, nb::handle cls, const char *method) {
    // The real type, not isinstance(): a lying __class__ must not pass.
    if (PyObject_TypeCheck(self.ptr(), (PyTypeObject *)cls.ptr())) return;
    std::string msg = "descriptor '";
    msg.append(method).append("' for '").append(((PyTypeObject *)cls.ptr())->tp_name);
    msg.append("' objects doesn't apply to a '").append(velkaron::py::type_name(self)).append("' object");
    raise_plain(PyExc_TypeError, msg);
}

bool is_exception(nb::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

// Takes ownership of a new reference, so it must not be given a borrowed one: the count would drop
// once too often.
nb::object check(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// For C API calls that answer 1, 0, or a negative number with an error set.
bool check_bool(int result) {
    if (result < 0) throw nb::python_error();
    return result == 1;
}

void raise_plain(PyObject *type, nb::handle text) { reraise(check(PyObject_CallOneArg(type, text.ptr()))); }

// The parts are joined as Python strings, so text goes into the message without a trip through
// UTF-8. A part that is not a str makes join itself raise TypeError.
void raise_joined(PyObject *type, std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(part);
    raise_plain(type, nb::str("").attr("join")(pieces));
}

// For use in a catch block at a point where no C++ exception may go further: it leaves the error
// pending in the interpreter instead of throwing it.
VELKARON_UNWIND_HANDLER void set_active_error() {
    try {
        nb::object exc = active_exception();
        // PyErr_SetObject takes its own references, so `exc` may be released on leaving the block.
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    } catch (nb::python_error &e) {  // the translation itself failed: report that
        e.restore();
    }
    VELKARON_PASS_FORCED_UNWIND
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_expected(std::string_view what, nb::handle got, Py_ssize_t name_limit) {
    std::string msg = "Expected ", name = velkaron::py::type_name(got);
    msg.append(what).append(", got ");
    // A negative limit means the full type name. A limit of 3 shortens "ndarray" to "nda", and 0
    // leaves nothing after "got ".
    if (name_limit >= 0)
        msg.append(utf8(str_prefix(to_str(name), name_limit)));
    else
        msg.append(name);
    raise_plain(PyExc_TypeError, msg);
}

}  // namespace velkaron::py
