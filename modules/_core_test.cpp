// Test-only module: exposes the core helpers so the test suite can check them
// directly. Built only with -DVELKARON_TEST_MODULES=ON.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <velkaron/py/gil.hpp>
#include <velkaron/kernels/decoding.hpp>
#include <velkaron/kernels/elements.hpp>
#include <velkaron/py/image_input.hpp>
#include <velkaron/kernels/image_tensor.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>
#include <velkaron/kernels/resample.hpp>
#include <velkaron/kernels/simd.hpp>
#include <velkaron/kernels/suppress.hpp>

namespace nb = nanobind;
using namespace velkaron::py;

namespace {

// Runs inner and turns what it throws into a new exception of the given type. A caught object that
// fails is_exception is passed on through reraise and not wrapped. The caught object is handed to
// raise_from_none along with the message.
void from_none(nb::handle type, const std::string &msg, nb::callable inner) {
    try {
        inner();
    } catch (...) {
        nb::object caught = active_exception();
        if (!is_exception(caught)) reraise(caught);
        raise_from_none(type.ptr(), msg, caught);
    }
    // Reached when inner returned normally, so there is no caught exception to pass along.
    raise_from_none(type.ptr(), msg);
}

// The counterpart of from_none without its is_exception filter: whatever inner throws goes to
// raise_in_handler together with the new type and message.
void in_handler(nb::handle type, const std::string &msg, nb::callable inner) {
    try {
        inner();
    } catch (...) {
        nb::object caught = active_exception();
        raise_in_handler(type.ptr(), msg, caught);
    }
    // inner returned without throwing, so the error is raised outside any handler.
    raise_plain(type.ptr(), msg);
}

// A class of the extension-class state pattern: `items` (a list) and `label`
// are stored one after the other, with the construction's hook called between
// them; only `items` takes part in GC.
struct Probe : Lifecycle {
    nb::object items = nb::none();
    nb::object label = nb::none();
};
constexpr nb::object Probe::*kProbeObjects[] = {&Probe::items};
using ProbeClass = ExtensionClass<Probe, kProbeObjects>;

// The hook runs while items is already a list and label is still None, which lets a caller act on
// a half-built object. If the hook throws, the assignment of label is not reached.
void probe_init(nb::handle self, nb::handle label, nb::handle hook) {
    ProbeClass::state(self, "__init__");
    ProbeClass::construct(self, [&](Probe &p) {
        p.items = nb::list();
        hook(self);
        p.label = nb::borrow(label);
    });
}

nb::object probe_fields(nb::handle self) {
    Probe &p = ProbeClass::initialized(self, "fields", "Probe not initialized");
    return nb::make_tuple(p.items, p.label);
}

// The position of each name is the numeric value of the matching kernels::ImagePath.
// image_to_tensor_on casts in both directions, from index to enum and from enum to index, so the
// order here must follow the enum.
const char *const kImagePaths[] = {"automatic", "vector", "table", "scalar"};

// The one image-to-tensor operation on `path` ("automatic" or a path to force):
// the planes (three with mean/std, one per channel without) and the path taken.
nb::tuple image_to_tensor_on(const std::string &path, nb::handle image, bool reverse, float divisor,
                             nb::handle mean_in, nb::handle stdev_in) {
    // The cast throws for anything that does not convert to a three-axis uint8 CPU array. Nanobind
    // counts strides in elements, which for uint8 is the same as bytes, so they go into the view
    // unchanged.
    nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu> img = nb::cast<decltype(img)>(image);
    kernels::ImageU8 view{img.data(),    (int64_t)img.shape(0), (int64_t)img.shape(1), (int64_t)img.shape(2),
                          img.stride(0), img.stride(1),         img.stride(2)};
    // Declared outside the branch because the tensor description below keeps raw pointers into
    // both vectors, and they must live until the kernel has run. Whether mean is None decides for
    // both: stdev is not read without a mean.
    std::vector<float> mean, stdev;
    if (!mean_in.is_none()) {
        mean = nb::cast<std::vector<float>>(mean_in);
        stdev = nb::cast<std::vector<float>>(stdev_in);
    }
    // With a mean there are three planes whatever the image holds; without one there is a plane
    // for each channel, so a four-channel image gives four.
    kernels::TensorSpec tensor{mean_in.is_none() ? view.channels : 3, reverse, divisor,
                               mean_in.is_none() ? nullptr : mean.data(),
                               mean_in.is_none() ? nullptr : stdev.data()};
    for (int i = 0; i < 4; ++i)
        if (path == kImagePaths[i]) tensor.path = (kernels::ImagePath)i;
    // numpy_empty_f32 sets out to the storage of the new array. arr has to stay alive for as long
    // as the kernel writes through that pointer.
    float *out = nullptr;
    nb::object arr = numpy_empty_f32({(size_t)tensor.planes, img.shape(0), img.shape(1)}, out);
    kernels::ImagePath taken;
    {
        // The lock is released for the kernel alone, which works on plain pointers. The block
        // closes before the result tuple is built, since creating Python objects needs the lock
        // again.
        GilRelease unlocked;
        taken = kernels::hwc_u8_to_chw_f32(view, tensor, out);
    }
    return nb::make_tuple(arr, kImagePaths[(int)taken]);
}

// Leaves the choice of path to the kernel and returns the planes alone, without the name of the
// path taken.
nb::object image_to_tensor(nb::handle image, bool reverse, float divisor, nb::handle mean, nb::handle stdev) {
    return image_to_tensor_on("automatic", image, reverse, divisor, mean, stdev)[0];
}

// No return follows the last line, so raise_plain must leave by throwing. Matching is exact, and
// an empty or capitalised name is refused.
kernels::PassOrder order_named(const std::string &order) {
    if (order == "horizontal") return kernels::PassOrder::horizontal_first;
    if (order == "vertical") return kernels::PassOrder::vertical_first;
    raise_plain(PyExc_ValueError, "order must be 'horizontal' or 'vertical'");
}

// Describes the pixels without copying them, so the array must outlive the view. A two-axis image
// has no third shape or stride to read and becomes one channel with a channel stride of 0: a
// contiguous 480 x 640 array gives height 480, width 640, one channel and strides 640, 1 and 0.
kernels::ImageU8 u8_view(const nb::ndarray<const uint8_t, nb::device::cpu> &img) {
    if (img.ndim() != 2 && img.ndim() != 3) raise_plain(PyExc_ValueError, "an image of two or three axes");
    const bool grey = img.ndim() == 2;
    return kernels::ImageU8{
        img.data(),    (int64_t)img.shape(0), (int64_t)img.shape(1),   grey ? 1 : (int64_t)img.shape(2),
        img.stride(0), img.stride(1),         grey ? 0 : img.stride(2)};
}

// The native bilinear resize of any uint8 image (strides as given), in the
// pass order named, with the vector loops on or off.
nb::object resize_bilinear(nb::ndarray<const uint8_t, nb::device::cpu> img, int64_t out_h, int64_t out_w,
                           const std::string &order, bool vector) {
    // Both helpers can raise a Python error, so they run before the lock is released and before
    // the output is allocated.
    const kernels::ImageU8 view = u8_view(img);
    const kernels::PassOrder o = order_named(order);
    std::vector<uint8_t> out((size_t)(out_h * out_w * view.channels));
    {
        GilRelease unlocked;
        kernels::resize_bilinear_u8(view, out_h, out_w, o, out.data(), vector);
    }
    // The result has as many axes as the input: a grey image comes back as (h, w) and not as (h,
    // w, 1). The vector is moved, so its storage is handed on instead of being copied.
    if (img.ndim() == 2)
        return nb::cast(numpy_from_vector<uint8_t>(std::move(out), {(size_t)out_h, (size_t)out_w}));
    return nb::cast(
        numpy_from_vector<uint8_t>(std::move(out), {(size_t)out_h, (size_t)out_w, (size_t)view.channels}));
}

// The image-input service over a list of images into one (n, 3, h, w)
// tensor (scaled, channels reversed); `accept(channels, h, w)` decides what
// the tensor takes. Answers the route names and the tensor.
nb::tuple image_input_batch(nb::list images, nb::handle image_module, nb::handle np, int64_t h, int64_t w,
                            nb::handle accept) {
    const size_t n = nb::len(images);
    float *out = nullptr;
    nb::object tensor = numpy_empty_f32({n, 3, (size_t)h, (size_t)w}, out);
    // Marks every float as unwritten. Pixels divided by 255 fall between 0 and 1, so a slot that
    // still reads -1 shows that nothing was stored for that image.
    std::fill(out, out + n * 3 * h * w, -1.0f);
    struct Slot final : TensorTarget {
        float *dst;
        nb::handle accept;
        Slot(float *d, nb::handle a) : dst(d), accept(a) {}
        // Returning a null pointer refuses the image. accept is called only for three channels,
        // because the && stops at the first false operand. It is a Python callable, so this method
        // has to be entered with the interpreter lock held.
        float *planes(int64_t c, int64_t ph, int64_t pw) override {
            return c == 3 && nb::cast<bool>(accept(c, ph, pw)) ? dst : nullptr;
        }
    };
    ImageJobs jobs({h, w, true, 255.0f, nullptr, nullptr});
    nb::list routes;
    const char *names[] = {"native", "arrow", "numpy", "uncovered"};
    // Each image owns 3 * h * w consecutive floats: with h = 2 and w = 4, image 1 starts at float
    // 24. The Slot is destroyed at the end of its iteration, before jobs.run(), so work left for
    // later may use the pointer that planes returned but not the Slot itself.
    for (size_t i = 0; i < n; ++i) {
        Slot slot(out + i * 3 * h * w, accept);
        // The route is used as an index into names, so the order of that array must follow the
        // order of the route's enum.
        routes.append(names[(int)image_input({image_module, np}, images[i], slot, jobs).route]);
    }
    // Comes after all images have been handed in and before the tensor is returned, so that any
    // work collected in jobs is finished when the caller looks at the result.
    jobs.run();
    return nb::make_tuple(routes, tensor);
}

nb::object resize_to_tensor(nb::ndarray<const uint8_t, nb::device::cpu> img, int64_t out_h, int64_t out_w,
                            const std::string &order, bool reverse, float divisor, std::vector<float> mean,
                            std::vector<float> stdev, bool vector) {
    // A two-axis image counts as one channel in the view and is therefore refused here. The length
    // checks matter because the kernel receives mean and stdev as bare pointers with no sizes.
    const kernels::ImageU8 view = u8_view(img);
    if (view.channels != 3 || mean.size() != 3 || stdev.size() != 3)
        raise_plain(PyExc_ValueError, "three channels, three means and three deviations");
    const kernels::PassOrder o = order_named(order);
    float *out = nullptr;
    nb::object arr = numpy_empty_f32({3, (size_t)out_h, (size_t)out_w}, out);
    {
        // mean and stdev were converted to C++ vectors on entry, so no Python object is touched
        // while the lock is released.
        GilRelease unlocked;
        kernels::resize_bilinear_to_chw_f32(view, out_h, out_w, o, reverse, divisor, mean.data(),
                                            stdev.data(), out, vector);
    }
    return arr;
}

// Works like order_named: exact names, and a ValueError for anything else. "automatic" is also the
// default that the binding of nms_packed gives for layout.
kernels::NmsLayout nms_layout_named(const std::string &layout) {
    if (layout == "automatic") return kernels::NmsLayout::automatic;
    if (layout == "flat") return kernels::NmsLayout::flat;
    if (layout == "grid") return kernels::NmsLayout::grid;
    raise_plain(PyExc_ValueError, "layout must be 'automatic', 'flat' or 'grid'");
}

// Both arrays are required to be contiguous, which is why the strides can be passed to the kernel
// as the constants 4 and 1.
nb::object nms_packed(nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> boxes,
                      nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> scores, double iou,
                      bool vector, const std::string &layout) {
    if (boxes.shape(1) != 4 || scores.shape(0) != boxes.shape(0))
        raise_plain(PyExc_ValueError, "N x 4 and N");
    // The layout name is resolved here, while the lock is held, because an unknown one raises a
    // Python exception.
    const kernels::NmsOptions options{vector, nms_layout_named(layout)};
    std::vector<int64_t> keep;
    {
        GilRelease unlocked;
        keep = kernels::nms_packed(boxes.data(), 4, scores.data(), 1, boxes.shape(0), iou, options);
    }
    // The length is read before the move; afterwards keep may be empty and its size would be
    // wrong.
    size_t n = keep.size();
    return nb::cast(numpy_from_vector<int64_t>(std::move(keep), {n}));
}

// The plain greedy loop the packed NMS must equal decision for decision: by
// descending score (ties by index, NaN scores last), each candidate against
// every kept box in turn, IoU in double precision.
std::vector<int64_t> plain_nms(const float *boxes, const float *scores, size_t n, double iou_threshold) {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // order starts as 0, 1, 2 and so on, and a stable sort keeps that sequence among equal scores,
    // which is what settles ties by index.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        float sa = scores[a], sb = scores[b];
        // NaN needs its own branch because sa > sb is false both ways for it, which would make NaN
        // equal to every number and break the ordering the sort relies on. Two NaNs compare as
        // equal and stay in index order. The local nb is a bool that hides the namespace alias
        // inside this lambda.
        bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na || nb) return !na && nb;  // NaN after every number
        return sa > sb;
    });

    struct Box {
        double x1, y1, x2, y2, area;
    };
    // Coordinates are widened to double before any arithmetic. A box whose corners are reversed on
    // an axis gets a side of 0 there, so its area is 0 and not negative.
    auto box = [&](int64_t i) {
        const float *b = boxes + i * 4;
        double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
        return Box{x1, y1, x2, y2, area};
    };

    std::vector<int64_t> keep;
    std::vector<Box> kept;
    for (int64_t i : order) {
        Box b = box(i);
        bool drop = false;
        for (const Box &k : kept) {
            // For (0, 0, 10, 10) and (5, 0, 15, 10), iw is 5 and ih is 10, so the intersection is
            // 50, the union 100 + 100 - 50 = 150 and the ratio about 0.33. The later box is
            // dropped at a threshold of 0.3 and kept at 0.5.
            double iw = std::min(b.x2, k.x2) - std::max(b.x1, k.x1);
            double ih = std::min(b.y2, k.y2) - std::max(b.y1, k.y1);
            // Boxes that merely touch have an extent of 0 and do not count as overlapping. A NaN
            // extent passes this test, but it makes the union NaN too, so the comparison below
            // fails and the box is not dropped.
            if (iw <= 0.0 || ih <= 0.0) continue;
            double inter = iw * ih;
            double uni = b.area + k.area - inter;
            // The union is tested first so that the division never has a zero divisor. A ratio
            // exactly equal to the threshold does not drop the box.
            if (uni > 0.0 && inter / uni > iou_threshold) {
                drop = true;
                break;
            }
        }
        // Only boxes that survive are compared against later ones, so a dropped box cannot remove
        // another. keep holds original row numbers in descending score order.
        if (!drop) {
            keep.push_back(i);
            kept.push_back(b);
        }
    }
    return keep;
}

// Takes the same arrays and makes the same shape checks as nms_packed, so the two results can be
// compared directly. It has no layout or vector switch and holds the interpreter lock throughout.
nb::object nms_reference(nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> boxes,
                         nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> scores,
                         double iou) {
    if (boxes.shape(1) != 4 || scores.shape(0) != boxes.shape(0))
        raise_plain(PyExc_ValueError, "N x 4 and N");
    std::vector<int64_t> keep = plain_nms(boxes.data(), scores.data(), boxes.shape(0), iou);
    size_t n = keep.size();
    return nb::cast(numpy_from_vector<int64_t>(std::move(keep), {n}));
}
}  // namespace

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

VELKARON_MODULE(_core_test, m) {
    match_numpy_exp();  // softmax values must equal NumPy's on this machine
    m.def("raise_from_none", &from_none);
    m.def("raise_in_handler", &in_handler);
    m.def("int32_of", [](nb::handle h) { return to_int32(py_int(h)); });
    m.def("env_int32",
          [](const std::string &name) { return env_int32(import("os").attr("environ"), name.c_str()); });
    m.def("verbosity", &verbosity);
    m.def("f32", [](nb::handle h) { return py_float(to_f32(h)); });
    m.def("is_exact_str", [](nb::handle h) { return is_exact_str(h); });
    m.def("fmt", [](nb::handle v, const std::string &format_spec) { return format(v, format_spec.c_str()); });
    m.def("console", [](const std::string &msg) { console_line("\x1b[96m", "[TEST] ", msg); });
    // The flush follows each write so that text without a line end does not wait in the buffer.
    m.def("progress", [](const std::string &text) {
        stdout_write(text);
        stdout_flush();
    });
    m.def("lookup", [](const std::string &name) { return global(name.c_str()); });
    m.def("bind_python", [](const std::string &qual, std::vector<std::string> names, size_t required,
                            nb::args args, nb::kwargs kwargs) {
        // These pointers refer to the strings inside names, which is a by-value parameter and so
        // lives until the lambda returns. names must not change while they are in use.
        std::vector<const char *> n;
        for (const std::string &s : names) n.push_back(s.c_str());
        std::vector<nb::handle> out(n.size());
        bind_python(qual.c_str(), n.data(), n.size(), required, args, kwargs, out.data());
        nb::list bound;
        // A handle left null by the binding appears as None in the list, so the caller cannot tell
        // an argument that was not given from one given as None.
        for (nb::handle h : out) bound.append(h ? nb::borrow(h) : nb::none());
        return bound;
    });
    m.def("bind_one", [](const std::string &qual, nb::args args, nb::kwargs kwargs) {
        // bind_one's result is wrapped with a new reference, so the returned object holds its own
        // count.
        return nb::borrow(bind_one(qual.c_str(), args, kwargs));
    });
    m.def("bind_none", [](const std::string &qual, nb::args args, nb::kwargs kwargs) {
        bind_none(qual.c_str(), args, kwargs);
    });
    m.def("from_import", [](const std::string &module, const std::string &name, int level) {
        return from_import(module.c_str(), name.c_str(), level);
    });
    nb::class_<Probe>(m, "Probe", nb::type_slots(ProbeClass::slots))
        .def("__init__", &probe_init, nb::arg("label").none(), nb::arg("hook").none())
        .def("fields", &probe_fields);
    m.def("check_interpreter", [] { check_interpreter("velkaron_anpr._core_test"); });
    m.def("str_prefix", [](nb::handle h, Py_ssize_t n) { return str_prefix(h, n); });
    m.def("image_to_tensor", &image_to_tensor, nb::arg("image"), nb::arg("reverse"), nb::arg("divisor"),
          nb::arg("mean").none(), nb::arg("stdev").none());
    m.def("image_to_tensor_on", &image_to_tensor_on, nb::arg("path"), nb::arg("image"), nb::arg("reverse"),
          nb::arg("divisor"), nb::arg("mean").none(), nb::arg("stdev").none());
#ifdef VELKARON_HAVE_AVX2
    // Being built with AVX2 code is not enough: the processor is asked as well. The answer is
    // stored once, when the module is loaded.
    m.attr("vector_image_path") = (bool)__builtin_cpu_supports("avx2");
#else
    m.attr("vector_image_path") = false;
#endif
    // every half's float value, as float32 bits, in the order of the half's bits
    m.def("half_to_float_bits", [] {
        // One entry for each 16-bit pattern, with the pattern as its index. The counter is 32 bits
        // wide because a 16-bit one would wrap to 0 before reaching 65536 and the loop would not
        // end. Entry 15360 (0x3C00, the half for 1.0) is the place for 0x3F800000.
        std::vector<uint32_t> out(65536);
        for (uint32_t h = 0; h < 65536; ++h) {
            const float f = kernels::half_to_float((uint16_t)h);
            // Copying the bits keeps signed zeros and NaN payloads distinguishable, which
            // comparing float values would not.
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
        // The decoder gets three scratch floats per table column, so a (20, 100) table needs 300.
        std::vector<float> scratch(3 * t.shape(1));
        decoding::GreedyReading r;
        // The length of this array is passed separately as the literal 3 in the call below, so the
        // two must change together.
        const int32_t ignored[3] = {0, 1, 2};
        decoding::masked_greedy_decode(t.data(), (int64_t)t.shape(1), (int64_t)t.shape(0),
                                       (int64_t)t.shape(1), allowed.data(), allowed.size(), 3, ignored,
                                       scratch.data(), r);
        return nb::make_tuple(nb::cast(r.ids), py_float(r.confidence));
    });
    m.def("set_exp_source", [](bool libm) {
        decoding::set_exp_source(libm ? decoding::ExpSource::Libm : decoding::ExpSource::Vector);
    });
    m.def("match_numpy_exp", &match_numpy_exp);
    m.def("resize_bilinear", &resize_bilinear);
    m.def("resize_to_tensor", &resize_to_tensor);
    m.def("image_input", &image_input_batch);
    m.def("probe_bilinear", [](nb::handle image_module) { probe_pillow_bilinear(image_module); });
    m.def("native_bilinear", [](nb::handle image_module) { return native_bilinear(image_module); });
    m.def("bilinear_probe", [] {
        // The fields are copied into a plain tuple, so the struct needs no Python binding of its
        // own.
        BilinearProbe p = bilinear_probe();
        return nb::make_tuple(p.pillow_version, p.rule, p.active);
    });
    // Returns the same two words that order_named accepts, so the answer can be passed straight to
    // resize_bilinear or resize_to_tensor as their order.
    m.def("bilinear_pass_order", [](int64_t h, int64_t w, int64_t oh, int64_t ow) {
        return bilinear_pass_order(h, w, oh, ow) == kernels::PassOrder::vertical_first ? "vertical"
                                                                                       : "horizontal";
    });
    m.def("rgb_array_view", [](nb::handle obj) {
        // The view and keep are local and vanish on return. Just the function's answer reaches
        // Python, so no pixel pointer outlives the call.
        kernels::ImageU8 v{};
        nb::object keep;
        return rgb_array_view(obj, import("numpy").attr("ndarray"), v, keep);
    });
    m.def("nms_packed", &nms_packed, nb::arg("boxes"), nb::arg("scores"), nb::arg("iou"), nb::arg("vector"),
          nb::arg("layout") = "automatic");
    m.def("top_k_ascending",
          [](nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> p, size_t k) {
              // Checked before the kernel runs, as there are no more than n positions to return. k
              // equal to n is accepted.
              if (k > p.shape(0)) raise_plain(PyExc_ValueError, "k above n");
              std::vector<int64_t> out(k);
              decoding::top_k_ascending(p.data(), p.shape(0), k, out.data());
              return numpy_from_vector<int64_t>(std::move(out), {k});
          });
    m.def("nms_reference", &nms_reference);
    m.def("exp_f32", [](nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu> x) {
        std::vector<float> out(x.shape(0));
        // Goes through the single-value function one element at a time, so each result depends on
        // its own input alone.
        for (size_t i = 0; i < out.size(); ++i) out[i] = decoding::exp_f32(x.data()[i]);
        return numpy_from_vector<float>(std::move(out), {x.shape(0)});
    });
}
