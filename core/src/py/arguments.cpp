/*
 * Binds the positional tuple and keyword dict of a call to named parameter slots and raises
 * TypeError with the interpreter's style of wording when they do not fit. Three shapes are
 * covered: named parameters with optional ones at the end, no parameters, and exactly one
 * positional parameter. The handles produced are borrowed from the tuple and the dict, so the
 * caller must keep both alive while using them.
 */
#include <velkaron/py/arguments.hpp>
#include <velkaron/py/errors.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace velkaron::py {

// -------------------------------------------------------------- arguments --
namespace {
// The qualified name is joined on separately and never goes through the format string, so a '%' in
// it would be harmless.
[[noreturn]] void arg_error(const char *qual, const char *format, PyObject *a = nullptr,
                            PyObject *b = nullptr) {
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

// `out` must have room for `count` handles, and the first `required` names are the mandatory ones.
// Optional parameters that were not passed come back as null handles, for the caller to fill in.
void bind_python(const char *qual, const char *const *names, size_t count, size_t required, nb::handle args,
                 nb::handle kwargs, nb::handle *out) {
#if PY_VERSION_HEX < 0x030A0000
    // Before 3.10 a Python function's argument errors name it without its class.
    if (const char *dot = std::strrchr(qual, '.')) qual = dot + 1;
#endif
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    // A null handle marks an unfilled slot; the duplicate and missing checks below rely on that.
    for (size_t i = 0; i < count; ++i)
        out[i] = i < (size_t)given ? nb::handle(PyTuple_GET_ITEM(args.ptr(), i)) : nb::handle();
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            size_t i = 0;
            // A key that is not a string matches no name, so it ends up reported as unexpected.
            while (i < count &&
                   !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0))
                ++i;
            if (i == count) arg_error(qual, "() got an unexpected keyword argument '%S'", key);
            // The slot was already filled by position, as in f(1, a=1).
            if (out[i]) arg_error(qual, "() got multiple values for argument '%S'", key);
            out[i] = value;
        }
    }
    // Checked after the keywords, so a bad keyword is reported ahead of surplus positionals. With
    // count 2, required 1 and three given, the text reads "takes from 2 to 3 positional arguments
    // but 4 were given".
    if ((size_t)given > count) {
        // `self` counts, as for any method.
        std::string sig = required < count
                              ? "from " + std::to_string(required + 1) + " to " + std::to_string(count + 1)
                              : std::to_string(count + 1);
        // Singular only when `self` is the sole parameter: "takes 1 positional argument".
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
    // An empty keyword dict counts as no keywords. This test comes first, so a call wrong in both
    // ways is reported for its keywords.
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes no keyword arguments");
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given != 0)
        raise_plain(PyExc_TypeError,
                    std::string(qual) + "() takes no arguments (" + std::to_string(given) + " given)");
}

nb::handle bind_one(const char *qual, nb::handle args, nb::handle kwargs) {
    if (kwargs && PyDict_Size(kwargs.ptr()) > 0)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes no keyword arguments");
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given != 1)
        raise_plain(PyExc_TypeError, std::string(qual) + "() takes exactly one argument (" +
                                         std::to_string(given) + " given)");
    // Borrowed from the tuple, so it is valid only as long as `args` lives.
    return PyTuple_GET_ITEM(args.ptr(), 0);
}

}  // namespace velkaron::py
