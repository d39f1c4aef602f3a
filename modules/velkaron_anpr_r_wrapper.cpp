// velkaron_anpr.velkaron_anpr_r_wrapper: one function that builds a v14 or a
// v15 region-aware reader by version.
#include <velkaron/module.hpp>
#include <velkaron/py.hpp>

#include <string>

namespace nb = nanobind;
using namespace velkaron;

namespace {

PyObject *g_module = nullptr;  // strong reference, never released (see py.hpp)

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

PyObject *zv_anpr_ocr(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"model", "region", "version", "backend", nullptr};
    PyObject *model = nullptr, *region = nullptr, *version = Py_None, *backend = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:zv_anpr_ocr", (char **) keywords, &model, &region,
                                     &version, &backend))
        return nullptr;
    try {
        nb::object version_obj = nb::borrow(version);  // omitted counts as None, which means v15
        nb::object backend_obj = backend ? nb::borrow(backend) : nb::object(nb::str("auto"));
        const char *names[] = {"model", "region", "version", "backend"};
        nb::handle values[] = {model, region, version_obj, backend_obj};
        for (int i = 0; i < 4; ++i)
            if (!values[i].is_none() && !is_exact_str(values[i]))
                raise_plain(PyExc_TypeError,
                            std::string(names[i]) + " must be str or None, not " + velkaron::type_name(values[i]));

        nb::object v = nb::str("v15");
        if (!version_obj.is_none() && PyUnicode_GET_LENGTH(version_obj.ptr()) > 0)
            v = version_obj.attr("lower")();
        // Compared as Python text: a NUL inside the version does not end it.
        auto is = [&](const char *text) { return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0; };
        const char *factory = nullptr;
        if (is("v14") || is("14")) factory = "zv_anpr_ocr_v14";
        if (is("v15") || is("15")) factory = "zv_anpr_ocr_v15";
        if (!factory) {
            // the version exactly as passed, whatever text it holds
            nb::object msg = nb::steal(PyUnicode_FromFormat("Invalid version: %U. Use 'v14' or 'v15'", version));
            if (!msg.ptr()) throw nb::python_error();
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            return nullptr;
        }
        return global(nb::handle(g_module), factory)(nb::handle(model), nb::handle(region), backend_obj).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        try {
            nb::object exc = active_exception();
            PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
        } catch (nb::python_error &e) {  // the translation itself failed: report that
            e.restore();
        }
        return nullptr;
    }
}

PyMethodDef kMethod = {"zv_anpr_ocr", (PyCFunction) (void (*)(void)) zv_anpr_ocr, METH_VARARGS | METH_KEYWORDS,
                       kDoc};

}  // namespace

VELKARON_MODULE(velkaron_anpr_r_wrapper, m) {
    check_interpreter("velkaron_anpr.velkaron_anpr_r_wrapper");
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.doc() = "Front door of the region-aware plate readers: zv_anpr_ocr picks the v14 or v15 build.";
    for (const char *v : {"v14", "v15"}) {
        std::string module = std::string("velkaron_anpr.velkaron_anpr_r_") + v, name = std::string("zv_anpr_ocr_") + v;
        nb::object reader = import(module.c_str());
        if (!nb::hasattr(reader, name.c_str()))
            raise_plain(PyExc_ImportError, "cannot import name '" + name + "' from '" + module + "'");
        m.attr(name.c_str()) = reader.attr(name.c_str());
    }
    nb::list all;
    all.append("zv_anpr_ocr");
    m.attr("__all__") = all;
    nb::object fn = nb::steal(PyCFunction_NewEx(&kMethod, m.ptr(), m.attr("__name__").ptr()));
    if (!fn.ptr()) throw nb::python_error();
    m.attr("zv_anpr_ocr") = fn;
}
