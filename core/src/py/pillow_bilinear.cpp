/*
 * Decides whether the kernel's bilinear resize may stand in for Pillow's. probe_pillow_bilinear
 * compares the two byte for byte on fixed sizes and records in g_probe the pass order rule that
 * matched, together with the Pillow objects it tested. native_bilinear later confirms that the
 * module still holds those very objects; bilinear_pass_order is meant for use after it says yes.
 * rgb_array_view settles separately whether an array's memory can be read directly.
 */
#include "shared_answer.hpp"

#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

#include <nanobind/ndarray.h>

#include <cstring>
#include <vector>

namespace velkaron::py {

namespace {

// The numbers matter: 0 and 1 index the candidates in probe, and all three are kept as plain
// integers in the shared answer, whose accepted range is -1 to 1.
enum class Rule : int { none = -1, horizontal_first = 0, vertical_when_taller = 1 };

// The objects probed, kept alive for the life of the process (released
// never: a static nb::object would be released after finalisation).
struct Probed {
    // Strong references also keep these addresses from being reused, without which the pointer
    // comparisons in native_bilinear could match a different object.
    PyObject *module = nullptr, *fromarray = nullptr, *bilinear = nullptr, *resize = nullptr;
    Rule rule = Rule::none;
    std::string version;
} g_probe;

// Takes the new reference before dropping the old, so storing the same object again cannot free
// it.
void hold(PyObject *&slot, nb::handle value) {
    Py_XINCREF(value.ptr());
    Py_XDECREF(slot);
    slot = value.ptr();
}

// Image.Image.resize as the class holds it now.
nb::object image_resize(nb::handle module) { return nb::getattr(module.attr("Image"), "resize"); }

kernels::PassOrder order_of(Rule rule, int64_t h, int64_t w, int64_t out_h, int64_t out_w) {
    // The height must shrink, and by more than twice what the width loses. 200x60 to 32x48 loses
    // 168 rows against 12 columns, and 168 > 24 puts vertical first; 108x192 to 64x64 loses 44
    // against 128 and stays horizontal first. When the width grows, the right side is negative and
    // any loss of height is enough.
    if (rule == Rule::vertical_when_taller && h - out_h > 0 && h - out_h > 2 * (w - out_w))
        return kernels::PassOrder::vertical_first;
    return kernels::PassOrder::horizontal_first;
}

struct ProbeCase {
    int h, w, out_h, out_w;
};
// Downscales that shrink either axis most, up- and mixed scales, one-axis
// resizes and single pixels; both orders differ on most of the two-axis ones.
constexpr ProbeCase kCases[] = {
    {90, 40, 20, 30}, {200, 60, 32, 48}, {64, 64, 10, 60}, {37, 53, 11, 29}, {31, 120, 9, 35},
    {120, 31, 35, 9}, {13, 17, 40, 50},  {50, 20, 45, 60}, {47, 91, 23, 45}, {108, 192, 64, 64},
    {33, 77, 33, 20}, {41, 29, 7, 29},   {1, 1, 5, 3},     {9, 14, 1, 1},    {75, 5, 16, 3},
};

// Whether the kernel gives Pillow's bytes on every probe case: the rule that
// matched, or none.
Rule probe(nb::handle fromarray, nb::handle bilinear);

}  // namespace

void probe_pillow_bilinear(nb::handle image_module) {
    // Cleared first, so an exception that leaves this function cannot leave an older rule in
    // force.
    g_probe.rule = Rule::none;
    try {
        nb::object fromarray = image_module.attr("fromarray"), bilinear = image_module.attr("BILINEAR");
        nb::object resize = image_resize(image_module);
        nb::object version = nb::str(nb::getattr(import("PIL"), "__version__", nb::str("")));
        // The answer holds while these are the objects the resize goes through.
        nb::object key = nb::make_tuple(version, image_module, fromarray, bilinear, resize);
        // A stored "none" is an answer as well, so a probe that found no match is not repeated by
        // the next module.
        const std::optional<int> known = shared_answer::find("pillow bilinear", key, -1, 1);
        const Rule rule = known ? (Rule)*known : probe(fromarray, bilinear);
        if (!known) shared_answer::store("pillow bilinear", key, (int)rule);
        hold(g_probe.module, image_module);
        hold(g_probe.fromarray, fromarray);
        hold(g_probe.bilinear, bilinear);
        hold(g_probe.resize, resize);
        g_probe.version = nb::str(version).c_str();
        g_probe.rule = rule;
    } catch (nb::python_error &e) {
        // A Pillow that cannot run the probe is called as usual; interrupts pass.
        if (!e.matches(PyExc_Exception)) throw;
        g_probe.rule = Rule::none;
    }
}

namespace {
Rule probe(nb::handle fromarray, nb::handle bilinear) {
    nb::object np = import("numpy");
    bool fits[2] = {true, true};  // per rule
    // The fixed seed gives the same pixels at every run, so the outcome depends only on the two
    // resizers.
    uint32_t seed = 0x9e3779b9u;
    for (const ProbeCase &c : kCases) {
        std::vector<uint8_t> pixels((size_t)c.h * c.w * 3);
        for (uint8_t &p : pixels) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            p = (uint8_t)(seed >> 24);
        }
        nb::object arr = np.attr("frombuffer")(nb::bytes(pixels.data(), pixels.size()), "uint8")
                             .attr("reshape")(c.h, c.w, 3);
        nb::object resized = fromarray(arr).attr("resize")(nb::make_tuple(c.out_w, c.out_h), bilinear);
        nb::bytes want = nb::cast<nb::bytes>(resized.attr("tobytes")());
        // Tightly packed rows of three bytes per pixel, the layout that the array handed to Pillow
        // has too.
        const kernels::ImageU8 src{pixels.data(), c.h, c.w, 3, 3 * c.w, 3, 1};
        std::vector<uint8_t> got((size_t)c.out_h * c.out_w * 3);
        for (int r = 0; r < 2; ++r) {
            // One mismatch rules a candidate out for good, so later cases skip it.
            if (!fits[r]) continue;
            kernels::resize_bilinear_u8(src, c.out_h, c.out_w, order_of((Rule)r, c.h, c.w, c.out_h, c.out_w),
                                        got.data());
            // The sizes are compared first, so memcmp cannot read past a shorter result.
            fits[r] = want.size() == got.size() && std::memcmp(want.c_str(), got.data(), got.size()) == 0;
        }
    }
    // Should both candidates survive, horizontal first wins.
    return fits[0] ? Rule::horizontal_first : fits[1] ? Rule::vertical_when_taller : Rule::none;
}
}  // namespace

bool native_bilinear(nb::handle image_module) {
    // Objects are compared by identity, so a patched or reloaded Pillow falls back to the ordinary
    // call.
    if (g_probe.rule == Rule::none || image_module.ptr() != g_probe.module) return false;
    // Attribute lookups that may fail (a stripped module) mean: not the probed one.
    PyObject *names[3] = {g_probe.fromarray, g_probe.bilinear, g_probe.resize};
    const char *attrs[2] = {"fromarray", "BILINEAR"};
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyObject_GetAttrString(image_module.ptr(), attrs[i]);
        if (!v) {
            PyErr_Clear();
            return false;
        }
        const bool same = v == names[i];
        Py_DECREF(v);
        if (!same) return false;
    }
    PyObject *cls = PyObject_GetAttrString(image_module.ptr(), "Image");
    // Read from the class, as the probe did: a plain function comes back as the same object each
    // time, while an instance would give a fresh bound method.
    PyObject *resize = cls ? PyObject_GetAttrString(cls, "resize") : nullptr;
    Py_XDECREF(cls);
    if (!resize) {
        PyErr_Clear();
        return false;
    }
    const bool same = resize == names[2];
    Py_DECREF(resize);
    return same;
}

kernels::PassOrder bilinear_pass_order(int64_t h, int64_t w, int64_t out_h, int64_t out_w) {
    return order_of(g_probe.rule, h, w, out_h, out_w);
}

bool rgb_array_view(nb::handle obj, nb::handle ndarray_type, kernels::ImageU8 &view, nb::object &keep) {
    // The exact type is required: an ndarray subclass may give its contents another meaning and is
    // left to Pillow.
    if ((PyObject *)Py_TYPE(obj.ptr()) != ndarray_type.ptr()) return false;
    nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu> arr;
    if (!nb::try_cast(obj, arr, false)) return false;
    const int64_t h = (int64_t)arr.shape(0), w = (int64_t)arr.shape(1);
    // Empty images are refused, and the upper bound fits the resampler, which keeps source
    // positions as int32.
    if (arr.shape(2) != 3 || h < 1 || w < 1 || h >= (int64_t)1 << 31 || w >= (int64_t)1 << 31) return false;
    // Strides are taken as found, so sliced or mirrored arrays need no copy: a packed image
    // reversed along its width has a pixel stride of -3.
    view = kernels::ImageU8{arr.data(), h, w, 3, arr.stride(0), arr.stride(1), arr.stride(2)};
    // The view only points into the array, so keep must live as long as the view is read.
    keep = nb::borrow(obj);
    return true;
}

BilinearProbe bilinear_probe() {
    BilinearProbe p;
    // This is the version from the last probe that completed, so it can be set while active is
    // false.
    p.pillow_version = g_probe.version;
    p.rule = g_probe.rule == Rule::horizontal_first       ? "horizontal first"
             : g_probe.rule == Rule::vertical_when_taller ? "vertical first when the height shrinks most"
                                                          : "";
    p.active = g_probe.rule != Rule::none;
    return p;
}

}  // namespace velkaron::py
