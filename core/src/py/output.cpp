/*
 * Formats values through Python's format protocol and prints through Python's own print and
 * sys.stdout, so a replacement of either takes effect at the next call.
 */
#include <velkaron/py/names.hpp>
#include <velkaron/py/output.hpp>

#include <string>

namespace velkaron::py {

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
    // The 32 spare bytes are an estimate for colour, tag and reset code, not a limit; a longer
    // prefix just grows the string.
    line.reserve(msg.size() + 32);
    line.append(color).append(tag).append(msg).append("\x1b[0m");
    nb::object print = nb::module_::import_("builtins").attr("print");
    print(nb::str(line.data(), line.size()));
}

static nb::object sys_stdout() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    // sys.stdout can be None, for example in a process without a console.
    if (!out || out == Py_None) raise_plain(PyExc_RuntimeError, "lost sys.stdout");
    return nb::borrow(out);
}

void stdout_write(std::string_view text) { sys_stdout().attr("write")(nb::str(text.data(), text.size())); }

void stdout_flush() { sys_stdout().attr("flush")(); }

}  // namespace velkaron::py
