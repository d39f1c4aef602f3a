// velkaron_anpr.picture_prep: turns one plate image into encoder input for the
// legacy reader as its preprocessor configuration prescribes (validation,
// centre crop, resize, normalisation, rescaling).
#include <nanobind/ndarray.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <velkaron/py/gil.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/kernels/normalize.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/pillow.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;
namespace k = velkaron::kernels;

namespace {

// prep_init copies these names into expected_keys, and validate_cfg then demands that each is
// present in the configuration. For the do_* flags and resample, presence is all that construction
// checks; their values are first read when an image is processed.
const char *const kExpectedKeys[] = {
    "crop_size",  "do_center_crop", "do_normalize", "do_rescale",     "do_resize",
    "image_mean", "image_std",      "resample",     "rescale_factor", "size"};

// ------------------------------------------------------------------ state --
// Methods and properties take `self` unchecked: a `__new__`-only instance
// reaches them with both fields None.
struct Prep : Lifecycle {
    nb::object cfg = nb::none();            // dict or None
    nb::object expected_keys = nb::none();  // list or None
};
constexpr nb::object Prep::*kPrepObjects[] = {&Prep::cfg, &Prep::expected_keys};
using PrepClass = ExtensionClass<Prep, kPrepObjects>;

// Returns an owning reference, so the dict stays alive for the caller even if Python code run in
// the meantime assigns another one to the cfg property.
nb::object cfg_of(nb::handle self) { return PrepClass::state(self).cfg; }

// ---------------------------------------------------------------- helpers --
std::string s(nb::handle h) { return nb::str(h).c_str(); }

// bool is a subclass of int in Python, so True and False pass here and in is_integer. NumPy's
// float64 scalar passes too, being a subclass of float, while its float32 scalar does not.
bool is_number(nb::handle h) { return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()); }
bool is_integer(nb::handle h) { return PyLong_Check(h.ptr()); }

// "Expected <what>, got <type>" cuts the type's recorded name after this many characters.
constexpr Py_ssize_t kTypeNameLimit = 200;

// `raise ValueError(prefix + str(caught))` inside the handler of `caught`.
[[noreturn]] void wrap(const char *prefix, nb::handle caught) {
    raise_in_handler(PyExc_ValueError, std::string(prefix) + s(caught), caught);
}

// ----------------------------------------------------------- construction --
void validate_cfg(Prep &p) {
    // Local references keep both objects alive while the checks below call back into Python. The
    // checks run in a fixed order and the first failure is the one reported.
    nb::object cfg = p.cfg, keys = p.expected_keys;
    for (nb::handle key : keys)
        if (!contains(cfg, key))
            raise_plain(PyExc_ValueError, "Missing required key '" + s(key) + "' in configuration");

    nb::object size = item(cfg, "size");
    if (!PyDict_Check(size.ptr())) raise_plain(PyExc_ValueError, "Configuration 'size' must be a dictionary");
    if (!contains(size, nb::str("height")) || !contains(size, nb::str("width")))
        raise_plain(PyExc_ValueError, "Configuration 'size' must contain 'height' and 'width' keys");
    nb::object h = item(size, "height"), w = item(size, "width");
    // The limits are Python objects so that the bounds are tested by Python's own comparison: an
    // integer too big for a C type is reported as too large and never has to be converted.
    nb::int_ zero(0), max_side(8192);
    nb::float_ ten(10.0);
    // The type test comes before the comparisons, so a float such as 224.0 is refused although its
    // value is whole.
    if (!is_integer(h) || !is_integer(w))
        raise_plain(PyExc_ValueError, "Image height and width must be integers");
    if (compare(h, zero, Py_LE) || compare(w, zero, Py_LE))
        raise_plain(PyExc_ValueError, "Image height and width must be positive");
    if (compare(h, max_side, Py_GT) || compare(w, max_side, Py_GT))
        raise_plain(PyExc_ValueError, "Image dimensions too large (max: 8192x8192)");

    nb::object mean = item(cfg, "image_mean"), stdev = item(cfg, "image_std");
    // Subclasses of list and tuple are accepted, so the length is asked through the Python
    // protocol; a negative result means that a __len__ raised, and that error is passed on.
    auto three = [](nb::handle seq) {
        if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return false;
        Py_ssize_t n = PyObject_Length(seq.ptr());
        if (n < 0) throw nb::python_error();
        return n == 3;
    };
    if (!three(mean))
        raise_plain(PyExc_ValueError, "Configuration 'image_mean' must be a list/tuple with 3 values");
    if (!three(stdev))
        raise_plain(PyExc_ValueError, "Configuration 'image_std' must be a list/tuple with 3 values");
    for (int i = 0; i < 3; ++i) {
        nb::int_ index(i);
        nb::object m = binop(PyObject_GetItem, mean, index);
        nb::object sd = binop(PyObject_GetItem, stdev, index);
        std::string channel = " (channel " + std::to_string(i) + ")";
        if (!is_number(m) || !is_number(sd))
            raise_plain(PyExc_ValueError, "Mean and std values must be numbers" + channel);
        // The magnitude is what is limited, so a mean of -0.5 passes while -12 becomes 12 and is
        // refused. The message still shows the original signed value.
        PyObject *abs_m = PyNumber_Absolute(m.ptr());
        if (!abs_m) throw nb::python_error();
        if (compare(nb::steal(abs_m), ten, Py_GT))
            raise_plain(PyExc_ValueError, "Suspicious mean value: " + s(m) + channel);
        // The standard deviation is a divisor in normalisation, hence zero is excluded: the
        // accepted values lie above 0 and up to 10 inclusive.
        if (compare(sd, zero, Py_LE) || compare(sd, ten, Py_GT))
            raise_plain(PyExc_ValueError, "Invalid std value: " + s(sd) + channel);
    }

    nb::object factor = item(cfg, "rescale_factor");
    if (!is_number(factor)) raise_plain(PyExc_ValueError, "Rescale factor must be a number");
    // The factor must be above 0 and at most 10: 1/255 (about 0.0039) passes, 255 is refused.
    if (compare(factor, zero, Py_LE) || compare(factor, ten, Py_GT))
        raise_plain(PyExc_ValueError, "Invalid rescale factor: " + s(factor));

    // Two forms are accepted: a dict with separate height and width, or one integer that
    // center_crop uses for both sides. Whether the crop fits is not known here, since that depends
    // on the image; center_crop tests it on each call.
    nb::object crop = item(cfg, "crop_size");
    if (PyDict_Check(crop.ptr())) {
        if (!contains(crop, nb::str("height")) || !contains(crop, nb::str("width")))
            raise_plain(PyExc_ValueError, "Crop size dict must contain 'height' and 'width' keys");
        nb::object ch = item(crop, "height"), cw = item(crop, "width");
        if (!is_integer(ch) || !is_integer(cw))
            raise_plain(PyExc_ValueError, "Crop dimensions must be integers");
        if (compare(ch, zero, Py_LE) || compare(cw, zero, Py_LE))
            raise_plain(PyExc_ValueError, "Crop dimensions must be positive");
        if (compare(ch, max_side, Py_GT) || compare(cw, max_side, Py_GT))
            raise_plain(PyExc_ValueError, "Crop dimensions too large");
    } else if (is_integer(crop)) {
        if (compare(crop, zero, Py_LE) || compare(crop, max_side, Py_GT))
            raise_plain(PyExc_ValueError, "Invalid crop size");
    } else {
        raise_plain(PyExc_ValueError, "Crop size must be int or dict with height/width");
    }
}

// The dict that construction stores: exactly a dict, or None.
nb::object checked_dict(nb::object value) {
    if (!value.is_none() && !is_exact_dict(value)) raise_expected("dict", value, kTypeNameLimit);
    return value;
}

// Fields are stored as each step runs: a failed validation leaves them set.
void prep_init(Prep &p, nb::handle cfg) {
    nb::list keys;
    for (const char *key : kExpectedKeys) keys.append(nb::str(key));
    p.expected_keys = std::move(keys);

    // toDict is tried first, so an object that has it goes this way even if it is also a dict. Its
    // result is stored as returned, without a further copy.
    if (nb::object to_dict = attr_or_null(cfg, "toDict")) {
        p.cfg = checked_dict(to_dict());
    } else {
        if (!PyDict_Check(cfg.ptr())) {
            std::string msg = "Expected dict or DotMap, got ";
            msg += s(nb::handle((PyObject *)Py_TYPE(cfg.ptr())).attr("__name__"));
            raise_plain(PyExc_TypeError, msg);
        }
        // The copy is shallow: replacing a top-level key in the caller's dict later has no effect
        // here, but nested objects such as the size dict or the image_mean list remain shared.
        // dict.copy also turns a subclass that does not override it into a plain dict, which is
        // what checked_dict demands.
        p.cfg = checked_dict(cfg.attr("copy")());
    }
    validate_cfg(p);
}

// ------------------------------------------------------------- properties --
// A property rule for a field holding exactly `type` (a dict, a list) or
// None; deleting stores None.
struct ExactOrNone : AnyObject {
    const char *type;
    bool (*exact)(nb::handle);
    // Assignment checks the type alone; validate_cfg is not run again. A dict set through the
    // property can therefore lack keys or hold other values, which is why center_crop and resize
    // test what they read from it.
    void set(nb::object &field, nb::handle value) const {
        if (!value.is_none() && !exact(value)) raise_expected(type, value, kTypeNameLimit);
        field = nb::borrow(value);
    }
};

// ------------------------------------------------------- image validation --
// Pillow's verify() leaves a file-backed image unable to load. Such an image is
// verified on a twin opened from a copy of its bytes; the caller's image keeps
// its file and loads as usual. A file image that has been loaded whole and
// closed its file (no tiles left to decode) holds every pixel already: there
// is no file left to verify, and its verify() would refuse it as not fresh.
void verify(nb::handle image) {
    nb::object fp = attr_or_null(image, "fp");
    // A null fp means that the image has no such attribute, whereas None means that its file has
    // been closed. The early return needs both a closed file and an empty tile list; a closed file
    // with tiles left goes on to the image's own verify().
    if (fp && fp.is_none()) {
        nb::object tile = attr_or_null(image, "tile");
        if (tile && !truthy(tile)) return;
    }
    if (!fp || fp.is_none()) {
        image.attr("verify")();
        return;
    }
    // The caller may have left the file at some position of its own, so it is remembered and put
    // back whether or not the read succeeds. Reading starts from 0 because the twin needs the
    // complete encoded file, header included.
    nb::object pos = fp.attr("tell")();
    fp.attr("seek")(0);
    nb::object data;
    try {
        data = fp.attr("read")();
    } catch (...) {
        fp.attr("seek")(pos);
        throw;
    }
    fp.attr("seek")(pos);
    // The twin is opened on an in-memory stream, so whatever verify() does to it leaves the
    // caller's file alone. The cost is a second copy of the encoded bytes for the duration of the
    // check.
    nb::object twin = global("Image").attr("open")(import("io").attr("BytesIO")(data));
    twin.attr("verify")();
}

// Runs ahead of the guarded part of call, so its errors reach the caller without the "Image
// processing failed: " prefix. The cheap checks of type, mode and size come first, so an image
// with wrong properties is refused before its file is read.
void validate_image(nb::handle image) {
    nb::object image_cls = global("Image").attr("Image");
    // isinstance also accepts the subclasses that Pillow returns for opened files. A result of -1
    // means that the check itself raised.
    int is_image = PyObject_IsInstance(image.ptr(), image_cls.ptr());
    if (is_image < 0) throw nb::python_error();
    if (!is_image) {
        nb::handle type((PyObject *)Py_TYPE(image.ptr()));
        raise_plain(PyExc_ValueError, "Expected PIL.Image.Image, got " + s(type));
    }
    nb::object mode = image.attr("mode");
    if (!compare(mode, nb::str("RGB"), Py_EQ) && !compare(mode, nb::str("RGBA"), Py_EQ) &&
        !compare(mode, nb::str("L"), Py_EQ))
        raise_plain(PyExc_ValueError, "Unsupported image mode: " + s(mode));
    auto [width, height] = unpack<2>(image.attr("size"));
    // The limit for a source image is twice the 8192 allowed for configured sizes, since a large
    // source may still be cropped or scaled down.
    nb::int_ zero(0), max_side(16384);
    if (compare(width, zero, Py_LE) || compare(height, zero, Py_LE))
        raise_plain(PyExc_ValueError, "Image dimensions must be positive");
    if (compare(width, max_side, Py_GT) || compare(height, max_side, Py_GT))
        raise_plain(PyExc_ValueError, "Image too large (max: 16384x16384)");
    try {
        verify(image);
    } catch (...) {
        // The message is fixed and leaves out the text of the caught error, unlike wrap, which
        // appends it.
        nb::object e = caught_exception();
        raise_in_handler(PyExc_ValueError, "Image appears to be corrupted", e);
    }
    // Decodes the pixels now, after verify, which has left a file-backed image loadable. A
    // decoding error here lies outside the handler above and keeps its own type.
    image.attr("load")();
}

// ----------------------------------------------------------------- arrays --
// A buffer view of a NumPy array, released on scope exit.
struct Buffer {
    // A Buffer must not be copied: both copies would release the same view. Users refer to it by
    // pointer or reference instead. The view also keeps the exporting array's memory valid, so the
    // Buffer has to outlive each kernel call that reads it.
    Py_buffer view{};
    bool held = false;
    k::Elem type = k::Elem::u8;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    // False (no Python error left) when the array exports no buffer or its
    // element type is not one the kernels read natively.
    bool open(nb::handle array, int flags = PyBUF_RECORDS_RO) {
        if (PyObject_GetBuffer(array.ptr(), &view, flags) != 0) {
            PyErr_Clear();
            return false;
        }
        // Set before classify, so that a view whose element type is then refused is still released
        // by the destructor.
        held = true;
        return classify();
    }
    bool classify() {
        // In the buffer protocol a missing format stands for unsigned bytes.
        const char *f = view.format ? view.format : "B";
        if (*f == '@')
            ++f;
        else if (*f == '=' || *f == '<') {
            // The first byte of the 16-bit value 1 is 1 on a little-endian host and 0 on a
            // big-endian one. A big-endian mark such as '>' has no branch here and is refused
            // below as a format of more than one character: ">d" fails where "<d" is reduced to
            // "d".
            const uint16_t probe = 1;
            uint8_t first;
            std::memcpy(&first, &probe, 1);
            if (first != 1) return false;  // '<' names native order only on little-endian hosts
            ++f;
        }
        // Accepts a single type code and nothing else, so structured and complex formats such as
        // "Zd" are refused. It also guarantees that f[0] is not zero, which the strchr calls below
        // need: strchr would find the terminator and report a match.
        if (f[0] == 0 || f[1] != 0) return false;
        const Py_ssize_t n = view.itemsize;
        // Integer codes name C types whose size the item size tells.
        static const k::Elem kSigned[] = {k::Elem::i8, k::Elem::i16, k::Elem::i32, k::Elem::i64};
        static const k::Elem kUnsigned[] = {k::Elem::u8, k::Elem::u16, k::Elem::u32, k::Elem::u64};
        // The same letter can differ in size between platforms: 'l' is 4 bytes on 64-bit Windows
        // and 8 on 64-bit Linux. Choosing by item size gives i32 in the first case and i64 in the
        // second.
        const int size_index = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : n == 8 ? 3 : -1;
        if (std::strchr("bhilqn", f[0]) || std::strchr("BHILQN", f[0])) {
            if (size_index < 0) return false;
            type = std::strchr("bhilqn", f[0]) ? kSigned[size_index] : kUnsigned[size_index];
            return true;
        }
        switch (f[0]) {
            case '?': type = k::Elem::b1; return n == 1;
            case 'e': type = k::Elem::f16; return n == 2;
            case 'f': type = k::Elem::f32; return n == 4;
            case 'd': type = k::Elem::f64; return n == 8;
            case 'g': type = k::Elem::f80; return n == (Py_ssize_t)sizeof(long double);
            default: return false;
        }
    }
    const char *data() const { return static_cast<const char *>(view.buf); }
    std::vector<int64_t> shape() const { return {view.shape, view.shape + view.ndim}; }
    // Strides are in bytes and can be negative for a reversed slice, in which case data() points
    // at the first logical element and not at the lowest address.
    std::vector<int64_t> strides() const { return {view.strides, view.strides + view.ndim}; }
};

void require_ndarray(nb::handle numpy, nb::handle image) {
    nb::object ndarray = numpy.attr("ndarray");
    int r = PyObject_IsInstance(image.ptr(), ndarray.ptr());
    if (r < 0) throw nb::python_error();
    if (!r) raise_arg_type("image", "numpy.ndarray", image);
}

// Compares the exact type, whereas require_ndarray lets subclasses through. Callers use the
// difference to send subclasses to NumPy's own operators.
bool is_plain_ndarray(nb::handle numpy, nb::handle image) {
    return nb::handle((PyObject *)Py_TYPE(image.ptr())).is(numpy.attr("ndarray"));
}

Py_ssize_t array_size(nb::handle array) { return nb::cast<Py_ssize_t>(array.attr("size")); }

// The values of a float64 array made by np.array(..., dtype=np.float64). The
// kernel is sized by the array's size and ndim as Python reports them: a
// buffer that holds another count or shape is refused, never read past.
std::vector<double> doubles(nb::handle arr, int64_t size, int ndim, const char *name) {
    Buffer b;
    if (!b.open(arr, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) || b.type != k::Elem::f64)
        raise_plain(PyExc_RuntimeError, "expected a contiguous float64 array");
    const double *d = static_cast<const double *>(b.view.buf);
    // len is in bytes, so three channel values give 24 / 8 = 3.
    const int64_t count = b.view.len / (Py_ssize_t)sizeof(double);
    if (count != size || b.view.ndim != ndim)
        raise_plain(PyExc_ValueError, std::string(name) + ": the array's buffer holds " +
                                          std::to_string(count) + " values in " +
                                          std::to_string(b.view.ndim) + " dimensions, the array claims " +
                                          std::to_string(size) + " in " + std::to_string(ndim));
    // Returns a copy, which stays valid after the buffer is released on return and can be read by
    // a kernel without the GIL.
    return {d, d + count};
}

const char *const kNormalizeInvalid = "Normalization produced invalid values";
const char *const kRescaleInvalid = "Rescaling produced invalid values";

// The whole-array NumPy expression of normalisation, for inputs the kernel
// does not cover (shapes that do not broadcast, configuration arrays of other
// shapes): NumPy gives its own result or its own error.
nb::object normalize_numpy(nb::handle numpy, nb::handle data, nb::object mean, nb::object stdev,
                           bool three_d) {
    // For three dimensions the values are flattened onto the last axis, whatever their shape, so
    // they apply per channel. A two-dimensional image has one channel and uses the first entry
    // alone.
    if (three_d) {
        mean = mean.attr("reshape")(1, 1, -1);
        stdev = stdev.attr("reshape")(1, 1, -1);
    } else {
        mean = mean[nb::int_(0)];
        stdev = stdev[nb::int_(0)];
    }
    nb::object result = binop(PyNumber_TrueDivide, binop(PyNumber_Subtract, data, mean), stdev);
    if (!truthy(numpy.attr("isfinite")(result).attr("all")()))
        raise_plain(PyExc_ValueError, kNormalizeInvalid);
    return result;
}

nb::object normalize_body(nb::handle self, nb::handle numpy, nb::handle image, int ndim) {
    nb::object cfg = cfg_of(self);
    nb::object f64 = numpy.attr("float64");
    // Converted from the configuration on each call, so a cfg assigned after construction takes
    // effect. These arrays may thus have a shape other than (3,), which the code below allows for.
    nb::object mean = numpy.attr("array")(item(cfg, "image_mean"), nb::arg("dtype") = f64);
    nb::object stdev = numpy.attr("array")(item(cfg, "image_std"), nb::arg("dtype") = f64);
    const bool three_d = ndim == 3;

    // A subclass of ndarray (masked arrays, matrices) keeps its own arithmetic.
    if (!is_plain_ndarray(numpy, image))
        return normalize_numpy(numpy, image.attr("astype")(f64), mean, stdev, three_d);

    // Element types the kernel reads natively are read in place; any other
    // (object, complex, strings, foreign byte order) is first converted by
    // NumPy's astype, with its own warnings and errors.
    nb::object data = nb::borrow(image);
    // Two buffers are needed because open can fail with its view still held, when the element type
    // is not supported. Reusing the same object for the converted array would overwrite that view
    // before it is released.
    Buffer native, converted;
    Buffer *active = &native;
    if (!native.open(data)) {
        data = image.attr("astype")(f64);
        if (!converted.open(data)) raise_plain(PyExc_RuntimeError, "astype gave no float64 buffer");
        active = &converted;
    }
    const Buffer &buf = *active;
    // Every dimension the kernel uses comes from the buffer held, which must
    // have the dimensions the array claims.
    if (buf.view.ndim != ndim)
        raise_plain(PyExc_ValueError, "the image's buffer has " + std::to_string(buf.view.ndim) +
                                          " dimensions, the array claims " + std::to_string(ndim));

    // Sizes count all elements regardless of shape, which matches the flattening that
    // normalize_numpy does for three dimensions.
    const int64_t nm = array_size(mean), ns = array_size(stdev);
    const int mean_dims = nb::cast<int>(mean.attr("ndim")), std_dims = nb::cast<int>(stdev.attr("ndim"));
    const int64_t h = buf.view.shape[0], w = buf.view.shape[1];
    const int64_t c = three_d ? buf.view.shape[2] : 1;
    int64_t out_c = 1;
    bool kernel_ok;
    if (three_d) {
        // (h, w, c) - (1, 1, nm), then / (1, 1, ns), as NumPy broadcasts them.
        auto bcast = [](int64_t a, int64_t b) -> int64_t { return a == b || b == 1 ? a : (a == 1 ? b : -1); };
        int64_t k1 = nm >= 1 ? bcast(c, nm) : -1;
        out_c = k1 >= 1 && ns >= 1 ? bcast(k1, ns) : -1;
        kernel_ok = out_c >= 1;
    } else {
        // The arrays must be one-dimensional here because normalize_numpy takes mean[0]: for a
        // nested list that would be a whole row, not the single number the kernel uses.
        kernel_ok = mean_dims == 1 && std_dims == 1 && nm >= 1 && ns >= 1;
    }
    if (!kernel_ok) {
        // If data is no longer the image itself, it has already been converted to float64 above
        // and is not converted again.
        if (data.is(image)) data = image.attr("astype")(f64);  // NumPy's expression works on the copy
        return normalize_numpy(numpy, data, mean, stdev, three_d);
    }

    std::vector<double> m = doubles(mean, nm, mean_dims, "image_mean"),
                        sd = doubles(stdev, ns, std_dims, "image_std");
    std::vector<int64_t> shape = three_d ? std::vector<int64_t>{h, w, out_c} : std::vector<int64_t>{h, w};
    void *out = nullptr;
    // The kernel writes its result straight into this array through out, so the pointer is valid
    // for as long as result is held.
    nb::object result = pooled_array(shape, float_dtype(64), out);
    k::HwcView view{buf.data(),
                    buf.type,
                    h,
                    w,
                    c,
                    buf.view.strides[0],
                    buf.view.strides[1],
                    three_d ? buf.view.strides[2] : 0};
    bool finite;
    {
        // The block ends before the result is tested, because raising and returning Python objects
        // need the GIL again. While it is released, the kernel touches raw memory alone, kept
        // alive by buf, m, sd and result.
        GilRelease unlocked;
        // For two dimensions a count of 1 is passed, so the first mean and deviation are used even
        // when three are configured, as in normalize_numpy.
        finite = k::normalize_hwc(view, m.data(), three_d ? nm : 1, sd.data(), three_d ? ns : 1, out_c,
                                  static_cast<double *>(out));
    }
    if (!finite) raise_plain(PyExc_ValueError, kNormalizeInvalid);
    return result;
}

// The frame of normalize and rescale: one NumPy array argument, refused when
// empty (`empty`), then check(numpy, image) outside the guard and
// body(numpy, image) inside it, whose failures become ValueError(failed + text).
template <class C, class F>
nb::object array_step(nb::handle self, const char *name, nb::args args, nb::kwargs kwargs, const char *empty,
                      const char *failed, C &&check, F &&body) {
    PrepClass::state(self, name);
    nb::handle image = bind_one(name, args, kwargs);
    nb::object numpy = global("np");
    // The errors raised from here up to the try carry no prefix. One raised inside body does, for
    // example "Image normalization failed: Normalization produced invalid values".
    require_ndarray(numpy, image);
    if (array_size(image) == 0) raise_plain(PyExc_ValueError, empty);
    check(numpy, image);
    try {
        return body(numpy, image);
    } catch (...) {
        wrap(failed, caught_exception());
    }
}

nb::object normalize(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // Shared by the two lambdas through their reference captures: the check stores it and the body
    // reads it. This relies on array_step running the check first.
    int ndim = 0;
    return array_step(
        self, "normalize", args, kwargs, "Cannot normalize empty image array", "Image normalization failed: ",
        [&](nb::handle, nb::handle image) {
            ndim = nb::cast<int>(image.attr("ndim"));
            if (ndim != 2 && ndim != 3)
                raise_plain(PyExc_ValueError, "Invalid image dimensions: " + std::to_string(ndim));
        },
        [&](nb::handle numpy, nb::handle image) { return normalize_body(self, numpy, image, ndim); });
}

nb::object rescale_body(nb::handle self, nb::handle numpy, nb::handle image) {
    nb::object cfg = cfg_of(self);
    // Takes a float, or an integer such as True or 2 that an assigned cfg may hold, and gives a
    // new reference; factor_obj owns it from the steal on, so f stays usable for the next call.
    PyObject *f = PyNumber_Float(item(cfg, "rescale_factor").ptr());
    if (!f) throw nb::python_error();
    nb::object factor_obj = nb::steal(f);
    const double factor = PyFloat_AsDouble(f);

    Buffer buf;
    // The order of the tests matters, as the view and type mean something only once open has
    // succeeded. Arrays without dimensions and long double arrays are left to NumPy.
    bool kernel_ok =
        is_plain_ndarray(numpy, image) && buf.open(image) && buf.view.ndim >= 1 && buf.type != k::Elem::f80;
    // NumPy rounds the factor to float32/float16 for such arrays and warns when
    // it overflows there: leave those factors to NumPy.
    if (kernel_ok && std::isfinite(factor)) {
        if (buf.type == k::Elem::f32 && std::fabs(factor) > (double)FLT_MAX) kernel_ok = false;
        // The largest finite float16 is 65504 and the next step would be 65536. 65520 lies halfway
        // and rounds up to infinity, so it is already excluded, while 65519 rounds down to 65504
        // and stays with the kernel.
        if (buf.type == k::Elem::f16 && std::fabs(factor) >= 65520.0) kernel_ok = false;
    }
    if (!kernel_ok) {
        // The image is multiplied as it is, without a conversion first, so NumPy's promotion rules
        // decide the type of the result.
        nb::object result = binop(PyNumber_Multiply, image, factor_obj);
        if (!truthy(numpy.attr("isfinite")(result).attr("all")()))
            raise_plain(PyExc_ValueError, kRescaleInvalid);
        return result;
    }
    std::vector<int64_t> shape = buf.shape(), strides = buf.strides();
    // The result type depends on the input type and is chosen before allocation, since the kernel
    // writes elements of that width into out.
    const k::Elem out_type = k::rescale_result(buf.type);
    void *out = nullptr;
    nb::object result = pooled_array(shape,
                                     float_dtype(out_type == k::Elem::f32   ? 32
                                                 : out_type == k::Elem::f16 ? 16
                                                                            : 64),
                                     out);
    // The view stores pointers into the shape and strides vectors, so both must stay in scope and
    // unchanged until the kernel returns.
    k::NdView view{buf.data(), buf.type, (int)shape.size(), shape.data(), strides.data()};
    bool finite;
    {
        GilRelease unlocked;
        finite = k::rescale(view, factor, out);
    }
    if (!finite) raise_plain(PyExc_ValueError, kRescaleInvalid);
    return result;
}

nb::object rescale(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return array_step(
        self, "rescale", args, kwargs, "Cannot rescale empty image array",
        "Image rescaling failed: ", [](nb::handle, nb::handle) {},
        [&](nb::handle numpy, nb::handle image) { return rescale_body(self, numpy, image); });
}

// ------------------------------------------------------- image transforms --
nb::object center_crop(nb::handle self, nb::args args, nb::kwargs kwargs) {
    PrepClass::state(self, "center_crop");
    nb::handle image = bind_one("center_crop", args, kwargs);
    // Pillow reports size as (width, height), the reverse of the (height, width) order of the
    // arrays made later.
    auto [width, height] = unpack<2>(image.attr("size"));
    nb::int_ zero(0), two(2);
    if (compare(width, zero, Py_LE) || compare(height, zero, Py_LE))
        raise_plain(PyExc_ValueError, "Invalid image dimensions for cropping");
    nb::object crop = item(cfg_of(self), "crop_size");
    nb::object ch, cw;
    if (PyDict_Check(crop.ptr())) {
        ch = item(crop, "height");
        cw = item(crop, "width");
    } else if (is_integer(crop)) {
        ch = cw = crop;
    } else {
        raise_plain(PyExc_ValueError, "Invalid crop_size configuration");
    }
    // A crop as large as the image is allowed and keeps all of it. A larger one is an error; the
    // image is not padded.
    if (compare(cw, width, Py_GT) || compare(ch, height, Py_GT))
        raise_plain(PyExc_ValueError, "Crop size (" + s(cw) + "x" + s(ch) + ") larger than image (" +
                                          s(width) + "x" + s(height) + ")");
    nb::object left, top, right, bottom;
    try {
        // Floor division puts the odd pixel on the right or bottom. With a width of 101 and a crop
        // of 50, left is 51 // 2 = 25 and right is 75, leaving 25 columns on the left and 26 on
        // the right. Adding the crop size to left, and not subtracting left from the width, keeps
        // the result exactly 50 wide.
        left = binop(PyNumber_FloorDivide, binop(PyNumber_Subtract, width, cw), two);
        top = binop(PyNumber_FloorDivide, binop(PyNumber_Subtract, height, ch), two);
        right = binop(PyNumber_Add, left, cw);
        bottom = binop(PyNumber_Add, top, ch);
    } catch (...) {
        nb::object e = active_exception();
        // OverflowError and ValueError are given the crop prefix; other exceptions go on
        // unchanged.
        if (!PyObject_IsInstance(e.ptr(), PyExc_OverflowError) &&
            !PyObject_IsInstance(e.ptr(), PyExc_ValueError))
            reraise(e);
        wrap("Error calculating crop coordinates: ", e);
    }
    if (compare(left, zero, Py_LT) || compare(top, zero, Py_LT) || compare(right, width, Py_GT) ||
        compare(bottom, height, Py_GT))
        raise_plain(PyExc_ValueError, "Invalid crop coordinates calculated");
    // Pillow's box is (left, upper, right, lower), with the right and lower edges exclusive.
    return image.attr("crop")(nb::make_tuple(left, top, right, bottom));
}

// The image's own resize, done natively: a plain RGB Pillow image and the
// bilinear filter, when the import-time probe proved the bytes Pillow's. The
// result is a new image of the same mode with a copy of the source's info, as
// Pillow's resize gives. None where anything differs (Pillow then resizes).
nb::object native_resize(nb::handle image, nb::handle width, nb::handle height, nb::handle resample) {
    nb::object pil = global("Image");
    if (!native_bilinear(pil)) return nb::none();
    nb::object bilinear = pil.attr("BILINEAR");
    // The filter may be given as Pillow's constant or as the plain integer 2. The exact type check
    // keeps out bool and other int subclasses. The next test makes sure that 2 is what this Pillow
    // calls bilinear before the number is trusted.
    const bool is_bilinear =
        resample.is(bilinear) || (PyLong_CheckExact(resample.ptr()) && nb::int_(2).equal(resample));
    if (!is_bilinear || !bilinear.equal(nb::int_(2))) return nb::none();
    // Exact type again: an image still of a file format's subclass goes to Pillow. Within call the
    // image has been through copy(), which returns a plain Image.
    if ((PyObject *)Py_TYPE(image.ptr()) != pil.attr("Image").ptr()) return nb::none();
    const int64_t w = nb::cast<int64_t>(width), h = nb::cast<int64_t>(height);
    kernels::ImageU8 src{};
    nb::object exported;
    if (!pillow_rgb_pixels(image, exported, src)) return nb::none();
    // resize has already limited both sides to 1..8192, so the product is at most 8192 * 8192 * 3
    // = 201326592 bytes and cannot overflow. Call this function only after those checks.
    std::vector<uint8_t> out((size_t)(w * h * 3));
    {
        GilRelease unlocked;
        // The kernel takes height before width, while Pillow's size tuple below is width first.
        kernels::resize_bilinear_u8(src, h, w, bilinear_pass_order(src.height, src.width, h, w), out.data());
    }
    nb::object result =
        pil.attr("frombytes")("RGB", nb::make_tuple(width, height), nb::bytes(out.data(), out.size()));
    result.attr("info") = image.attr("info").attr("copy")();
    return result;
}

nb::object resize(nb::handle self, nb::args args, nb::kwargs kwargs) {
    PrepClass::state(self, "resize");
    nb::handle image = bind_one("resize", args, kwargs);
    nb::object height, width, resample;
    try {
        nb::object cfg = cfg_of(self);
        nb::object size = item(cfg, "size");
        // The values are converted again here, as the cfg may have been replaced since validation.
        // A missing key, a wrong type or a bad value becomes "Invalid resize configuration: ...";
        // other exceptions pass through.
        height = py_int(item(size, "height"));
        width = py_int(item(size, "width"));
        nb::object lanczos = global("Image").attr("LANCZOS");
        // LANCZOS stands in when the key is absent, which can happen only for a cfg assigned after
        // construction. A key that is present with the value None gives None, not the default.
        resample = cfg.attr("get")("resample", lanczos);
    } catch (...) {
        nb::object e = active_exception();
        if (!PyObject_IsInstance(e.ptr(), PyExc_KeyError) &&
            !PyObject_IsInstance(e.ptr(), PyExc_ValueError) && !PyObject_IsInstance(e.ptr(), PyExc_TypeError))
            reraise(e);
        wrap("Invalid resize configuration: ", e);
    }
    // These limits also protect native_resize, which converts both numbers to 64-bit integers and
    // allocates the output from them.
    nb::int_ zero(0), max_side(8192);
    if (compare(height, zero, Py_LE) || compare(width, zero, Py_LE))
        raise_plain(PyExc_ValueError, "Target dimensions must be positive");
    if (compare(height, max_side, Py_GT) || compare(width, max_side, Py_GT))
        raise_plain(PyExc_ValueError, "Target dimensions too large");
    try {
        nb::object native = native_resize(image, width, height, resample);
        // None means that the native path does not cover this image or filter and has produced
        // nothing, so Pillow does the whole resize.
        if (!native.is_none()) return native;
        return image.attr("resize")(nb::make_tuple(width, height), nb::arg("resample") = resample);
    } catch (...) {
        wrap("Image resize failed: ", caught_exception());
    }
}

// --------------------------------------------------------------- pipeline --
bool flag(nb::handle cfg, const char *key) { return truthy(cfg.attr("get")(key, false)); }

// `step()` under a guard that turns an Exception into ValueError(prefix + text).
template <typename F>
nb::object guarded(const char *prefix, F &&step) {
    try {
        return step();
    } catch (...) {
        wrap(prefix, caught_exception());
    }
}

bool all_finite(nb::handle numpy, nb::handle array) {
    Buffer buf;
    // A subclass of ndarray (masked arrays) answers isfinite its own way.
    if (is_plain_ndarray(numpy, array) && buf.open(array) && buf.type == k::Elem::f32) {
        std::vector<int64_t> shape = buf.shape(), strides = buf.strides();
        k::NdView view{buf.data(), buf.type, (int)shape.size(), shape.data(), strides.data()};
        // Declared after buf on purpose: destructors run in reverse order, so the GIL is taken
        // back before buf releases its Python buffer. Moving this line above the Buffer would
        // release it without the GIL.
        GilRelease unlocked;
        return k::all_finite_f32(view);
    }
    return truthy(numpy.attr("isfinite")(array).attr("all")());
}

nb::object call(nb::handle self, nb::handle image) {
    validate_image(image);
    try {
        // Works on a copy, so the caller's image is left as it was even when no step is enabled.
        nb::object processed = image.attr("copy")();
        // The steps are looked up on self, so a Python subclass that overrides one is respected.
        // Cropping comes before resizing, which means that crop_size counts pixels of the source
        // image, not of the resized one.
        if (flag(cfg_of(self), "do_center_crop")) processed = self.attr("center_crop")(processed);
        if (flag(cfg_of(self), "do_resize")) processed = self.attr("resize")(processed);
        nb::object numpy = global("np");
        nb::object array = guarded("Failed to convert image to array: ", [&] {
            // Gives (height, width) for mode L and (height, width, channels) for RGB and RGBA, the
            // layout that normalize expects.
            return numpy.attr("array")(processed, nb::arg("dtype") = numpy.attr("uint8"));
        });
        nb::object ndim = array.attr("ndim");
        if (!compare(ndim, nb::int_(2), Py_EQ) && !compare(ndim, nb::int_(3), Py_EQ))
            raise_plain(PyExc_ValueError, "Invalid array dimensions: " + s(ndim));
        // Normalisation works on the raw 0..255 values and rescaling multiplies its result; the
        // order changes the numbers. For pixel 255 with mean 0.5, std 0.5 and factor 0.1 this
        // gives 509 * 0.1 = 50.9, while rescaling first would give (25.5 - 0.5) / 0.5 = 50.
        if (flag(cfg_of(self), "do_normalize")) array = self.attr("normalize")(array);
        if (flag(cfg_of(self), "do_rescale")) array = self.attr("rescale")(array);
        // Moves the channels to the front, so (224, 224, 3) becomes (3, 224, 224). It has to
        // follow normalisation, which expects channels last. A two-dimensional grey image stays as
        // it is and gains no channel axis.
        if (compare(array.attr("ndim"), nb::int_(3), Py_EQ))
            array = guarded("Failed to transpose image: ",
                            [&] { return numpy.attr("transpose")(array, nb::make_tuple(2, 0, 1)); });
        array = guarded("Failed to convert to float32: ",
                        [&] { return array.attr("astype")(numpy.attr("float32")); });
        // Tested after the conversion and not before, because a finite float64 can exceed the
        // range of float32: 1e39 becomes infinity.
        if (!all_finite(numpy, array))
            raise_plain(PyExc_ValueError, "Processed image contains invalid values");
        // The list holds a single array for the single image, and no batch axis is added to the
        // array itself.
        nb::list values;
        values.append(array);
        nb::dict out;
        out["pixel_values"] = values;
        return out;
    } catch (...) {
        // Prefixes accumulate from the inside out, for example "Image processing failed: Image
        // normalization failed: Normalization produced invalid values".
        wrap("Image processing failed: ", caught_exception());
    }
}

void init_entry(nb::handle self, nb::args args, nb::kwargs kwargs) {
    PrepClass::state(self, "__init__");
    nb::handle cfg = bind_one_python("__init__", "cfg", args, kwargs);
    // cfg is a borrowed handle, kept alive by args and kwargs, which last until this call is over.
    // prep_init therefore has to store references of its own.
    PrepClass::construct(self, [&](Prep &p) { prep_init(p, cfg); });
}

nb::object call_entry(nb::handle self, nb::args args, nb::kwargs kwargs) {
    PrepClass::state(self, "__call__");
    return call(self, bind_one_python("__call__", "image", args, kwargs));
}

}  // namespace

VELKARON_MODULE(picture_prep, m) {
    m.doc() = "Image preprocessing of plate images for the legacy reader.";
    // The Image and np attributes are what the functions above fetch with global(), so both must
    // be set under exactly these names before an instance is used. The probe on the next line
    // takes the Image module from here.
    m.attr("Image") = nb::module_::import_("PIL.Image");
    probe_pillow_bilinear(m.attr("Image"));
    m.attr("np") = nb::module_::import_("numpy");

    nb::class_<Prep> cls(m, "CustomPicturePrep", nb::type_slots(PrepClass::slots),
                         "CustomPicturePrep(cfg)\n\n"
                         "Preprocessor of plate images: validates its configuration (a dict, or an\n"
                         "object with toDict()) and, when called with a Pillow image, returns\n"
                         "{'pixel_values': [float32 array]} after the configured centre crop,\n"
                         "resize, normalisation and rescaling.");
    cls.def("__init__", &init_entry, nb::sig("def __init__(self, cfg: object) -> None"), "__init__(cfg)");
    cls.def("__call__", &call_entry,
            nb::sig("def __call__(self, image: PIL.Image.Image) -> dict[str, list[numpy.ndarray]]"),
            "__call__(image): {'pixel_values': [float32 array]} for a Pillow image.");
    cls.def("center_crop", &center_crop,
            nb::sig("def center_crop(self, image: PIL.Image.Image, /) -> PIL.Image.Image"),
            "center_crop(image): the configured centre crop of a Pillow image.");
    cls.def("resize", &resize, nb::sig("def resize(self, image: PIL.Image.Image, /) -> PIL.Image.Image"),
            "resize(image): the image resized to the configured size.");
    cls.def("normalize", &normalize, nb::sig("def normalize(self, image: numpy.ndarray, /) -> numpy.ndarray"),
            "normalize(image): (image - mean) / std per channel, float64.");
    cls.def("rescale", &rescale, nb::sig("def rescale(self, image: numpy.ndarray, /) -> numpy.ndarray"),
            "rescale(image): image * rescale_factor.");
    // Reading gives the stored dict itself, and writing goes through ExactOrNone, so a dict
    // subclass or another mapping is refused with an error naming "dict".
    cls.attr("cfg") = field_property<PrepClass, &Prep::cfg>(
        "cfg", {"The preprocessor configuration (dict or None)."}, ExactOrNone{{}, "dict", &is_exact_dict});
    cls.attr("expected_keys") = field_property<PrepClass, &Prep::expected_keys>(
        "expected_keys", {"The required configuration keys (list or None)."},
        ExactOrNone{{}, "list", &is_exact_list});

    nb::list all;
    all.append("CustomPicturePrep");
    m.attr("__all__") = all;
}
