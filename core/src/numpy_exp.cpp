#include <velkaron/decoding.hpp>
#include <velkaron/numpy_exp.hpp>
#include <velkaron/py.hpp>

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>

namespace velkaron {
using namespace nb::literals;

void match_numpy_exp() {
    nb::object np = import("numpy");
    // Every float32 step from -104 to 0 would be slow; a dense grid with odd
    // spacing meets both algorithms' differences (about one value in ten).
    nb::object grid = np.attr("linspace")(-104.0, 0.5, 20011, "dtype"_a = np.attr("float32"));
    nb::object expected = np.attr("exp")(grid);
    auto xs = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(grid);
    auto ys = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(expected);
    auto same = [&](auto &&f) {
        for (size_t i = 0; i < xs.shape(0); ++i) {
            float got = f(xs.data()[i]), want = ys.data()[i];
            if (std::memcmp(&got, &want, sizeof got) != 0) return false;
        }
        return true;
    };
    decoding::set_exp_source(decoding::ExpSource::Vector);
    if (same([](float x) { return decoding::exp_f32(x); })) return;
    if (same([](float x) { return std::exp(x); })) decoding::set_exp_source(decoding::ExpSource::Libm);
}

}  // namespace velkaron
