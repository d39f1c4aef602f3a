// Test-only module: exposes the core helpers so the test suite can check them
// directly. Built only with -DVELKARON_TEST_MODULES=ON.
#include <velkaron/module.hpp>
#include <velkaron/numpy_exp.hpp>
#include <velkaron/arrays.hpp>
#include <velkaron/decoding.hpp>
#include <velkaron/elements.hpp>
#include <velkaron/kernels.hpp>
#include <velkaron/py.hpp>

#include <cstring>

namespace nb = nanobind;
using namespace velkaron;

namespace {
PyObject *g_module = nullptr;  // borrowed: a static nb::object would be released after finalisation

void from_none(nb::handle type, const std::string &msg, nb::callable inner) {
    try {
        inner();
    } catch (...) {
        nb::object caught = active_exception();
        if (!is_exception(caught)) reraise(caught);
        raise_from_none(type.ptr(), msg, caught);
    }
    raise_from_none(type.ptr(), msg);
}

void in_handler(nb::handle type, const std::string &msg, nb::callable inner) {
    try {
        inner();
    } catch (...) {
        nb::object caught = active_exception();
        raise_in_handler(type.ptr(), msg, caught);
    }
    raise_plain(type.ptr(), msg);
}

nb::object image_to_tensor(nb::handle image, bool reverse, float divisor, std::vector<float> mean,
                           std::vector<float> stdev) {
    nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu> img = nb::cast<decltype(img)>(image);
    kernels::ImageU8 view{img.data(), (int64_t) img.shape(0), (int64_t) img.shape(1), (int64_t) img.shape(2),
                          img.stride(0), img.stride(1), img.stride(2)};
    float *out = nullptr;
    nb::object arr = numpy_empty_f32({3, img.shape(0), img.shape(1)}, out);
    {
        nb::gil_scoped_release unlocked;
        kernels::hwc_u8_to_chw_f32(view, reverse, divisor, mean.data(), stdev.data(), out);
    }
    return arr;
}
}  // namespace

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

VELKARON_MODULE(_core_test, m) {
    check_interpreter("velkaron_anpr._core_test");
    match_numpy_exp();  // softmax values must equal NumPy's on this machine
    g_module = m.ptr();
    m.def("raise_from_none", &from_none);
    m.def("raise_in_handler", &in_handler);
    m.def("int32_of", [](nb::handle h) { return to_int32(py_int(h)); });
    m.def("env_int32", [](const std::string &name) { return env_int32(name.c_str()); });
    m.def("verbosity", &verbosity);
    m.def("f32", [](nb::handle h) { return py_float(to_f32(h)); });
    m.def("is_exact_str", [](nb::handle h) { return is_exact_str(h); });
    m.def("fmt", [](nb::handle v, const std::string &format_spec) { return format(v, format_spec.c_str()); });
    m.def("console", [](const std::string &msg) { console_line("\x1b[96m", "[TEST] ", msg); });
    m.def("progress", [](const std::string &text) { stdout_write(text); stdout_flush(); });
    m.def("lookup", [](const std::string &name) { return global(nb::handle(g_module), name.c_str()); });
    m.def("check_interpreter", [] { check_interpreter("velkaron_anpr._core_test"); });
    m.def("str_prefix", [](nb::handle h, Py_ssize_t n) { return str_prefix(h, n); });
    m.def("image_to_tensor", &image_to_tensor);
    // every half's float value, as float32 bits, in the order of the half's bits
    m.def("half_to_float_bits", [] {
        std::vector<uint32_t> out(65536);
        for (uint32_t h = 0; h < 65536; ++h) {
            const float f = kernels::half_to_float((uint16_t) h);
            std::memcpy(&out[h], &f, sizeof f);
        }
        return numpy_from_vector<uint32_t>(std::move(out), {65536});
    });
    // softmax and masked greedy decoding over one (T, V) float32 table
    m.def("softmax_f32", [](nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> x) {
        std::vector<float> out(x.shape(0));
        decoding::softmax_f32(x.data(), 1, x.shape(0), out.data());
        return numpy_from_vector<float>(std::move(out), {x.shape(0)});
    });
    m.def("masked_greedy", [](nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> t,
                              std::vector<int64_t> allowed) {
        std::vector<float> scratch(3 * t.shape(1));
        decoding::GreedyReading r;
        const int32_t ignored[3] = {0, 1, 2};
        decoding::masked_greedy_decode(t.data(), (int64_t) t.shape(1), (int64_t) t.shape(0), (int64_t) t.shape(1),
                                      allowed.data(), allowed.size(), 3, ignored, scratch.data(), r);
        return nb::make_tuple(nb::cast(r.ids), py_float(r.confidence));
    });
    m.def("set_exp_source", [](bool libm) {
        decoding::set_exp_source(libm ? decoding::ExpSource::Libm : decoding::ExpSource::Vector);
    });
    m.def("match_numpy_exp", &match_numpy_exp);
    m.def("exp_f32", [](nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> x) {
        std::vector<float> out(x.shape(0));
        for (size_t i = 0; i < out.size(); ++i) out[i] = decoding::exp_f32(x.data()[i]);
        return numpy_from_vector<float>(std::move(out), {x.shape(0)});
    });
}
