// When the native bilinear resize (resample.hpp) may stand in for
// `Image.fromarray(a).resize(size, Image.BILINEAR)`: only where it gives the
// installed Pillow's bytes. A module probes at import, with the Image module
// it bound: probe images are resized by Pillow and by the kernel in both pass
// orders, and the pass-order rule that matches every probe is kept; when none
// does, the native path stays off. The probe runs once per process: the
// modules that import later take the first one's answer while they bound the
// same Pillow objects. At each use the module's
// `Image` (and its `fromarray`, `BILINEAR` and `Image.resize`) must still be
// the objects probed: a replaced one is called as usual.
#pragma once

#include <velkaron/kernels/image_tensor.hpp>
#include <velkaron/kernels/resample.hpp>

#include <nanobind/nanobind.h>

#include <string>

namespace velkaron::py {
namespace nb = nanobind;

// Run the probe against `image_module` (PIL.Image). When Pillow raises an
// Exception meanwhile, the native path stays off; other exceptions
// (KeyboardInterrupt) propagate. The answer is kept for the process, keyed by
// Pillow's version, `image_module`, its `fromarray` and `BILINEAR` and
// `Image.resize`; a later call (in any module) with the same objects takes it
// without probing, any other probes again.
void probe_pillow_bilinear(nb::handle image_module);

// True when `image_module` and the attributes the resize goes through are
// the probed ones and the probe matched.
bool native_bilinear(nb::handle image_module);

// The pass order the probed Pillow takes for h x w to out_h x out_w.
kernels::PassOrder bilinear_pass_order(int64_t h, int64_t w, int64_t out_h, int64_t out_w);

// A view of `obj` when Pillow's fromarray would make an RGB image of it: an
// exact numpy.ndarray of uint8, shape (h, w, 3), h and w from 1 below 2**31,
// read in place (any strides). `keep` holds the array's buffer while the view is used.
bool rgb_array_view(nb::handle obj, nb::handle ndarray_type, kernels::ImageU8 &view, nb::object &keep);

// What the probe found, for tests and benchmarks: the Pillow version, the rule
// ("horizontal first", "vertical first when the height shrinks most", or "")
// and whether the native path is on.
struct BilinearProbe {
    std::string pillow_version;
    std::string rule;
    bool active = false;
};
BilinearProbe bilinear_probe();

}  // namespace velkaron::py
