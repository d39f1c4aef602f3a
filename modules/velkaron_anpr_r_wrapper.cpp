// velkaron_anpr.velkaron_anpr_r_wrapper: one function that builds a v14 or a
// v15 region-aware reader by version.
#include <string>
#include <velkaron/py/module.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;

namespace {

// The text signature line lets inspect.signature() see the parameters; Python
// strips it from __doc__, which keeps the documentation lines below.
constexpr const char *kDoc =
    "zv_anpr_ocr($module, /, model, region, version='v15', backend='auto')\n"
    "--\n"
    "\n"
    "Unified OCR function supporting V14 and V15 models\n"
    "\n"
    "Args:\n"
    "    model: Model name (e.g., 'small_int8', 'small_fp32', 'micro_fp32')\n"
    "    region: Region code ('kr', 'eup', 'na', 'cn', 'univ')\n"
    "    version: Model version - 'v14' or 'v15' (default: 'v15')\n"
    "    backend: Compute backend - 'auto', 'cuda', 'cpu', 'dml' (default: 'auto')\n"
    "\n"
    "Returns:\n"
    "    OCR instance ready for prediction\n"
    "\n"
    "Examples:\n"
    "    # V15 (default - 2026 models, 128x256, INT8 support, Korean 99%)\n"
    "    ocr = zv_anpr_ocr('small_int8', 'kr')\n"
    "\n"
    "    # V14 (legacy - various input sizes)\n"
    "    ocr = zv_anpr_ocr('small_fp32', 'kr', version='v14')\n"
    "\n"
    "    # Explicit version\n"
    "    ocr = zv_anpr_ocr('medium_fp32', 'eup', version='v15')\n";

// Turns the version text into the name of a factory and calls it. Both names used here must match
// the attributes that the module init stores with m.attr, so a rename has to be made in both
// places.
nb::object read_by_version(nb::handle model, nb::handle region, nb::handle version, nb::handle backend) {
    const char *names[] = {"model", "region", "version", "backend"};
    nb::handle values[] = {model, region, version, backend};
    // Runs before anything else because PyUnicode_GET_LENGTH below needs a real str object. None
    // passes for all four arguments, and the first bad one in signature order is the one reported.
    for (int i = 0; i < 4; ++i)
        if (!values[i].is_none() && !is_exact_str(values[i]))
            raise_plain(PyExc_TypeError, std::string(names[i]) + " must be str or None, not " +
                                             velkaron::py::type_name(values[i]));

    nb::object v = nb::str("v15");
    // None and an empty string both keep the v15 default. Other text is lowercased but not
    // trimmed, so 'V14' becomes 'v14' while ' v14' stays unmatched and ends in the ValueError.
    if (!version.is_none() && PyUnicode_GET_LENGTH(version.ptr()) > 0) v = version.attr("lower")();
    const char *factory = nullptr;
    if (str_equals(v, "v14") || str_equals(v, "14")) factory = "zv_anpr_ocr_v14";
    if (str_equals(v, "v15") || str_equals(v, "15")) factory = "zv_anpr_ocr_v15";
    // the version exactly as passed, whatever text it holds
    if (!factory)
        raise_joined(PyExc_ValueError,
                     {nb::str("Invalid version: "), version, nb::str(". Use 'v14' or 'v15'")});
    // The version is used up by the choice of factory, so only three arguments go on, by position.
    return global(factory)(model, region, backend);
}

// A built-in function with keywords: the interpreter's own argument parsing.
PyObject *zv_anpr_ocr(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"model", "region", "version", "backend", nullptr};
    // These are borrowed references. The backend starts as nullptr so that leaving it out, which
    // gives 'auto', stays distinct from an explicit None, which is handed on as None.
    PyObject *model = nullptr, *region = nullptr, *version = Py_None, *backend = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:zv_anpr_ocr", (char **)keywords, &model, &region,
                                     &version, &backend))
        return nullptr;
    return c_entry([&] {
        // an omitted version counts as None, which means v15
        nb::object backend_obj = backend ? nb::borrow(backend) : nb::object(nb::str("auto"));
        return read_by_version(model, region, version, backend_obj);
    });
}

// The function object keeps a pointer to this struct, so it needs static storage. The cast through
// void (*)(void) hides the three-argument signature, and METH_KEYWORDS makes the interpreter pass
// kwargs as the third argument.
PyMethodDef kMethod = {"zv_anpr_ocr", (PyCFunction)(void (*)(void))zv_anpr_ocr, METH_VARARGS | METH_KEYWORDS,
                       kDoc};

}  // namespace

VELKARON_MODULE(velkaron_anpr_r_wrapper, m) {
    m.doc() = "Front door of the region-aware plate readers: zv_anpr_ocr picks the v14 or v15 build.";
    for (const char *v : {"v14", "v15"}) {
        // For 'v14' this takes zv_anpr_ocr_v14 from velkaron_anpr.velkaron_anpr_r_v14.
        std::string module = std::string("velkaron_anpr.velkaron_anpr_r_") + v,
                    name = std::string("zv_anpr_ocr_") + v;
        m.attr(name.c_str()) = from_import(module.c_str(), name.c_str());
    }
    // A star import brings in just the front function; both factories stay reachable as module
    // attributes.
    nb::list all;
    all.append("zv_anpr_ocr");
    m.attr("__all__") = all;
    // The module is passed as self, which zv_anpr_ocr ignores, and its name becomes the function's
    // __module__.
    m.attr("zv_anpr_ocr") = check(PyCFunction_NewEx(&kMethod, m.ptr(), m.attr("__name__").ptr()));
}
