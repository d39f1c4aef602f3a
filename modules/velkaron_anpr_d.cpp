// velkaron_anpr.velkaron_anpr_d: the legacy plate detector (v10, v11 and v13
// model families). `zv_anpr_d` is the engine: an ONNX Runtime session, a
// stretch-resize to the model input and per-family output decoding.
// `zv_anpr_detector` is the public class: it fetches and decrypts the model
// file and turns every failure below it into a short ValueError.
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <velkaron/py/gil.hpp>
#include <velkaron/kernels/boxes.hpp>
#include <velkaron/py/image_input.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;
using namespace nb::literals;

namespace {

// The record keys, interned once (leaked: a static nb::object would be
// released after finalisation).
PyObject *g_key_box = nullptr, *g_key_score = nullptr, *g_key_class_id = nullptr;

[[noreturn]] void raise_code(const char *code) { raise_plain(PyExc_Exception, code); }

bool starts_with(nb::handle s, const char *prefix) {
    if (!PyUnicode_Check(s.ptr())) return false;
    nb::str p(prefix);
    // Direction -1 anchors the match at the start of the text. The call answers 1, 0 or, with a
    // Python error set, -1; the last must be told apart from a plain mismatch.
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// An image argument: a NumPy ndarray of uint8 with three axes, or None (the
// callers decide what None means). Checked outside every handler.
void check_image(nb::handle img, const char *arg) {
    if (img.is_none()) return;
    if (!is_instance(img, global("np").attr("ndarray"))) raise_arg_type(arg, "numpy.ndarray", img);
    nb::object dtype = img.attr("dtype");
    // Kind and size together mean uint8: bool has kind "b", int8 has kind "i" and uint16 has an
    // itemsize of 2, so each is refused with its dtype in the message.
    std::string kind = nb::str(dtype.attr("kind")).c_str();
    int itemsize = nb::cast<int>(dtype.attr("itemsize"));
    if (kind != "u" || itemsize != 1)
        raise_plain(PyExc_ValueError, std::string("Argument '") + arg + "' must be an array of uint8, got " +
                                          nb::str(dtype).c_str());
    int ndim = nb::cast<int>(img.attr("ndim"));
    if (ndim != 3)
        raise_plain(PyExc_ValueError, std::string("Argument '") + arg +
                                          "' must have 3 axes (height, width, channels), got " +
                                          std::to_string(ndim));
}

// ----------------------------------------------------------------- engine --
constexpr const char *kInvalidData = "INVALID_DATA";
constexpr const char *kInvalidInputImage = "INVALID_INPUT_IMAGE";
constexpr const char *kModelParseFailed = "MODEL_PARSE_FAILED";
constexpr const char *kModelLoadFailed = "MODEL_LOAD_FAILED";
constexpr const char *kModelDetailsFailed = "MODEL_DETAILS_FAILED";
constexpr const char *kProcessingFailed = "PROCESSING_FAILED";

// Boxes (N x 4 float32), scores (N float32), class ids (N int64); all null
// for "no detections".
struct Triple {
    // The three arrays describe the same rows and must be filled together, as empty() looks at the
    // boxes alone. A triple whose arrays have zero rows is not empty() in this sense; records()
    // turns it into an empty list.
    nb::object boxes, scores, class_ids;
    bool empty() const { return !boxes.is_valid(); }
};

struct Engine : Lifecycle {
    float conf_threshold = 0.0f;
    float iou_threshold = 0.0f;
    nb::object session = nb::none();
    nb::object input_names = nb::none();
    nb::object input_shape = nb::none();
    nb::object output_names = nb::none();
    int32_t input_height = 0, input_width = 0;
    // Chooses the decoder by prefix in smart_process_output(); a version outside v10, v11 and v13
    // runs the model but decodes to no detections.
    nb::object version = nb::none();
    int32_t default_input_height = 0, default_input_width = 0;

    struct LoadResult {
        const char *code = nullptr;  // null on success
        nb::object cause;            // the exception the session creation raised, if any
    };

    // ------------------------------------------------------ model loading --
    LoadResult initialize_model(nb::handle model) {
        nb::object ort = global("onnxruntime");
        nb::object available = ort.attr("get_available_providers")();
        if (!PyList_Check(available.ptr())) raise_expected("list", available);
        nb::list providers =
            present_in(available, {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"});
        try {
            // A str is a path to the runtime and bytes are the model itself, so both go in
            // unchanged. Any other type except bytearray matches no branch: session stays None
            // from init(), reading its inputs fails, and the result is MODEL_DETAILS_FAILED.
            if (PyUnicode_Check(model.ptr()) || PyBytes_Check(model.ptr())) {
                session = ort.attr("InferenceSession")(model, "providers"_a = providers);
            } else if (PyByteArray_Check(model.ptr())) {
                // The runtime takes model content only as bytes.
                nb::object content = nb::steal(PyBytes_FromObject(model.ptr()));
                if (!content.is_valid()) throw nb::python_error();
                session = ort.attr("InferenceSession")(content, "providers"_a = providers);
            }
            if (!get_input_details() || !get_output_details()) return {kModelDetailsFailed, {}};
            return {};
        } catch (...) {
            nb::object exc = caught_exception();
            // Lower-cased so that the match ignores capitals: "Protobuf parsing failed" contains
            // both marks and gives MODEL_PARSE_FAILED, while a text such as "out of memory"
            // contains neither and gives MODEL_LOAD_FAILED.
            nb::object text = nb::str(exc).attr("lower")();
            bool parse = truthy(text.attr("__contains__")("protobuf")) ||
                         truthy(text.attr("__contains__")("parsing failed"));
            return {parse ? kModelParseFailed : kModelLoadFailed, exc};
        }
    }

    // Reads the input names and the model's input size. A size that is missing or not fixed still
    // counts as success with the default size; false means the names or the shape itself could not
    // be read.
    bool get_input_details() {
        try {
            nb::object inputs = session.attr("get_inputs")();
            nb::list names;
            for (nb::handle i : inputs) names.append(i.attr("name"));
            input_names = names;
            nb::object shape = inputs[0].attr("shape");
            if (!PyList_Check(shape.ptr())) raise_expected("list", shape);
            input_shape = shape;
            // Four axes are read as batch, channels, height, width: [1, 3, 640, 480] gives a
            // height of 640 and a width of 480. Any other number of axes takes the default size.
            if (PyList_GET_SIZE(shape.ptr()) == 4) {
                try {
                    nb::handle h = PyList_GET_ITEM(shape.ptr(), 2), w = PyList_GET_ITEM(shape.ptr(), 3);
                    // A dynamic axis shows up as a name or None instead of an int. One such axis
                    // is enough for both sides to take the default, so [1, 3, "height", 480] gives
                    // 640 x 640.
                    if (PyLong_Check(h.ptr()) && PyLong_Check(w.ptr())) {
                        input_height = to_int32(h);
                        input_width = to_int32(w);
                    } else {
                        use_default_input_size();
                    }
                } catch (nb::python_error &e) {
                    if (!matches_any(e, {PyExc_ValueError, PyExc_TypeError})) throw;
                    use_default_input_size();
                }
            } else {
                use_default_input_size();
            }
            return true;
        } catch (...) {
            caught_exception();  // Exception only: an interrupt is no missing detail
            use_default_input_size();
            return false;
        }
    }

    // inference() passes these names to the session, which answers its outputs in the order asked.
    // Kept in model order, they make outputs[0] the first output of the model, the one the
    // decoders read.
    bool get_output_details() {
        try {
            nb::object outputs = session.attr("get_outputs")();
            if (!PyList_Check(outputs.ptr())) raise_plain(PyExc_TypeError, "Expected list");
            nb::list names;
            for (nb::handle o : outputs) names.append(o.attr("name"));
            output_names = names;
            return true;
        } catch (...) {
            caught_exception();  // Exception only, as above
            return false;
        }
    }

    void use_default_input_size() {
        input_height = default_input_height;
        input_width = default_input_width;
    }

    // ------------------------------------------------------ one detection --
    // The sizes one detection works with live in the call, not on the engine:
    // the GIL is released around the kernel and the session run, so other
    // threads run detections on the same engine meanwhile.
    struct Sizes {
        // The input sizes are copied from the engine when the detection starts, and
        // prepare_input() fills in the image sizes; gather() needs all four to map boxes back.
        int32_t input_height, input_width, img_height, img_width;
    };

    nb::object prepare_input(nb::handle image, Sizes &sz) {
        nb::object shape = image.attr("shape");
        // NumPy shapes put height first: a frame of shape (1080, 1920, 3) gives an img_height of
        // 1080 and an img_width of 1920. Swapping them would scale the boxes along the wrong axes.
        sz.img_height = to_int32(shape[0]);
        sz.img_width = to_int32(shape[1]);
        // Scaled only, every channel the resized image has.
        struct Tensor final : TensorTarget {
            nb::object tensor;
            float *planes(int64_t channels, int64_t h, int64_t w) override {
                float *out = nullptr;
                tensor = numpy_empty_f32({1, (size_t)channels, (size_t)h, (size_t)w}, out);
                return out;
            }
        } target;
        ImageJobs jobs({sz.input_height, sz.input_width, true, 255.0f, nullptr, nullptr});
        ImageInputResult r = image_input({global("Image"), global("np")}, image, target, jobs);
        jobs.run();
        if (r.route == ImageInputRoute::uncovered)
            raise_plain(PyExc_IndexError, "the resized image has no channel axis");
        return target.tensor;
    }

    nb::object inference(nb::handle tensor) {
        nb::dict feed;
        feed[input_names[0]] = tensor;
        // Owned for the run: the runtime releases the GIL, and another thread
        // may construct this engine again meanwhile, replacing its fields.
        nb::object s = session, names = output_names;
        nb::object result = s.attr("run")(names, feed);
        if (!PyList_Check(result.ptr())) raise_expected("list", result);
        return result;
    }

    // ---------------------------------------------------- output decoding --
    Triple smart_process_output(nb::handle outputs, const Sizes &sz) {
        if (outputs.is_none()) return {};
        // Unlike a failing run, a failing decode is no error to the caller: an exception in a
        // decoder, such as an output of the wrong shape or an index out of range, gives an empty
        // triple and so an empty list. The raises in the two decoders below end here.
        try {
            Triple t;
            if (starts_with(version, "v10") || starts_with(version, "v11"))
                t = _process_output_v10_v11(outputs, sz);
            else if (starts_with(version, "v13"))
                t = _process_output_v13(outputs, sz);
            return t;
        } catch (...) {
            caught_exception();
            return {};
        }
    }

    // The first output with its axes of length 1 removed: a float32 table of
    // exactly two axes, read in place (the owner keeps the buffer alive).
    struct Table {
        nb::ndarray<nb::ro, nb::device::cpu> owner;
        kernels::RowsF32 rows;
    };

    // Example: an output of shape (1, 300, 6) loses its first axis and becomes a table of 300 rows
    // and 6 columns. The table carries strides as well as lengths, so an array that is not
    // contiguous needs no copy.
    Table squeezed_table(nb::handle outputs) {
        // A float32 table in the other byte order reads as its native copy.
        nb::object first = native_f32(outputs[0]);
        Table t;
        if (!nb::try_cast(first, t.owner, false))
            raise_plain(PyExc_TypeError, "the first output is not an array");
        if (t.owner.dtype() != nb::dtype<float>())
            raise_plain(PyExc_TypeError, "the first output is not float32");
        // nanobind gives strides in elements, not bytes. For a contiguous (1, 300, 6) output the
        // kept axes are (300, 6) and (6, 1).
        std::vector<std::pair<int64_t, int64_t>> axes;  // (length, stride) of the kept axes
        for (size_t i = 0; i < t.owner.ndim(); ++i)
            if (t.owner.shape(i) != 1) axes.emplace_back((int64_t)t.owner.shape(i), t.owner.stride(i));
        if (axes.size() != 2) raise_plain(PyExc_ValueError, "the first output does not squeeze to two axes");
        t.rows = {(const float *)t.owner.data(), axes[0].first, axes[1].first, axes[0].second,
                  axes[1].second};
        return t;
    }

    // Each row holds the box in columns 0 to 3, the score in column 4 and the class id in column
    // 5. The box is scaled as it stands, with no corner conversion, unlike in the v13 decoder.
    Triple _process_output_v10_v11(nb::handle outputs, const Sizes &sz) {
        Table t = squeezed_table(outputs);
        if (t.rows.cols < 6) return {};
        std::vector<int64_t> kept = kernels::rows_above(t.rows, 4, conf_threshold);
        if (kept.empty()) return {};
        size_t n = kept.size();
        Triple r = gather(t.rows, kept, sz);
        {
            // The ids are stored as floats in the table and become int64 here. They follow the
            // order of kept, which gather() used too, so row i means the same detection in all
            // three arrays.
            std::vector<int64_t> ids(n);
            kernels::gather_int64(t.rows, kept, 5, ids.data());
            r.class_ids = nb::cast(numpy_from_vector<int64_t>(std::move(ids), {n}));
        }
        nb::object keep = call_nms(r);
        std::vector<int64_t> index;
        if (!int64_index(keep, index)) raise_plain(PyExc_TypeError, "nms must answer a 1-D int64 array");
        return select(r, index);
    }

    Triple _process_output_v13(nb::handle outputs, const Sizes &sz) {
        Table t = squeezed_table(outputs);
        // An output with 5 rows and more columns holds one detection per column, so it is
        // transposed by swapping lengths and strides, with no data moved: a contiguous 5 x 8400
        // table with strides 8400 and 1 becomes 8400 x 5 with strides 1 and 8400. A 5 x 5 table is
        // left as it is.
        if (t.rows.rows == 5 && t.rows.cols > 5) {
            std::swap(t.rows.rows, t.rows.cols);
            std::swap(t.rows.row_stride, t.rows.col_stride);
        }
        if (t.rows.cols < 5) raise_plain(PyExc_IndexError, "the output has fewer than 5 columns");
        std::vector<int64_t> kept = kernels::rows_above(t.rows, 4, conf_threshold);
        if (kept.empty()) return {};
        size_t n = kept.size();
        // The columns are centre x, centre y, width and height here. Scaling may come before the
        // corner conversion since both are linear: with a 640 x 640 input and a 1920 x 1080 image,
        // centre (320, 320) and size (64, 32) become (960, 540) and (192, 54), then corners (864,
        // 513, 1056, 567).
        Triple centres = gather(t.rows, kept, sz);
        Triple r;
        r.scores = centres.scores;
        r.class_ids = nb::cast(numpy_from_vector<int64_t>(std::vector<int64_t>(n, 0), {n}));
        {
            float *corners = nullptr;
            r.boxes = numpy_empty_f32({n, 4}, corners);
            // The temporary ndarray view ends with this statement; the pointer stays valid because
            // centres.boxes still owns the buffer.
            const float *cs = (const float *)nb::cast<nb::ndarray<const float>>(centres.boxes).data();
            kernels::centre_to_corners(cs, n, corners);
        }
        // A single box has nothing to overlap with, so nms is skipped.
        if (n == 1) return r;
        nb::object keep = call_nms(r);
        std::vector<int64_t> index;
        if (int64_index(keep, index)) return select(r, index);
        // Any other index form NumPy accepts selects the rows as NumPy does.
        return {binop(PyObject_GetItem, r.boxes, keep), binop(PyObject_GetItem, r.scores, keep),
                binop(PyObject_GetItem, r.class_ids, keep)};
    }

    // Columns 0..3 of the kept rows scaled to image pixels, and their scores.
    Triple gather(const kernels::RowsF32 &rows, const std::vector<int64_t> &kept, const Sizes &sz) {
        size_t n = kept.size();
        // The order is x, y, x, y, so widths stand at 0 and 2 and heights at 1 and 3. That fits
        // corner boxes and centre boxes alike, which lets both decoders share this method.
        const float in_scale[4] = {(float)sz.input_width, (float)sz.input_height, (float)sz.input_width,
                                   (float)sz.input_height};
        const float out_scale[4] = {(float)sz.img_width, (float)sz.img_height, (float)sz.img_width,
                                    (float)sz.img_height};
        float *boxes = nullptr, *scores = nullptr;
        Triple r;
        r.boxes = numpy_empty_f32({n, 4}, boxes);
        r.scores = numpy_empty_f32({n}, scores);
        kernels::gather_scaled(rows, kept, 4, in_scale, out_scale, boxes, scores);
        return r;
    }

    // nms gets copies: a hook that shrinks or reshapes the arrays it was handed
    // (ndarray.__setstate__) cannot change the rows select() reads afterwards.
    nb::object call_nms(const Triple &r) {
        // iou_threshold is read at this moment, so a write to the property while the model was
        // running already counts.
        return global("nms")(r.boxes.attr("copy")(), r.scores.attr("copy")(), py_float(iou_threshold));
    }

    // True, with the indices, when `keep` is a one-axis NumPy array of int64.
    bool int64_index(nb::handle keep, std::vector<int64_t> &index) {
        if (!is_instance(keep, global("np").attr("ndarray"))) return false;
        nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu> a;
        if (!nb::try_cast(keep, a, false) || a.dtype() != nb::dtype<int64_t>()) return false;
        const int64_t *p = (const int64_t *)a.data();
        index.resize(a.shape(0));
        // The stride counts elements and may be negative, as in a reversed view, so the product is
        // taken in signed arithmetic.
        for (size_t i = 0; i < index.size(); ++i) index[i] = p[(int64_t)i * a.stride(0)];
        return true;
    }

    // The rows of each array of `r` named by `index`, in its order.
    Triple select(const Triple &r, const std::vector<int64_t> &index) {
        auto boxes = nb::cast<nb::ndarray<const float, nb::c_contig>>(r.boxes);
        auto scores = nb::cast<nb::ndarray<const float, nb::c_contig>>(r.scores);
        auto ids = nb::cast<nb::ndarray<const int64_t, nb::c_contig>>(r.class_ids);
        int64_t n = (int64_t)scores.shape(0);
        // The lengths are compared before raw pointers are read; with n taken from the scores, a
        // shorter boxes or ids array would be read past its end.
        if (scores.ndim() != 1 || boxes.ndim() != 2 || boxes.shape(0) != (size_t)n || boxes.shape(1) != 4 ||
            ids.ndim() != 1 || ids.shape(0) != (size_t)n)
            raise_plain(PyExc_ValueError, "the decoded arrays differ in length");
        size_t k = index.size();
        float *ob = nullptr, *os = nullptr;
        Triple out;
        out.boxes = numpy_empty_f32({k, 4}, ob);
        out.scores = numpy_empty_f32({k}, os);
        std::vector<int64_t> oi(k);
        // The 4 and the 1 are the number of values per row. A kernel answers false for an index
        // out of range, and the partly filled output is then dropped.
        if (!kernels::gather_rows_f32(boxes.data(), n, 4, index.data(), k, ob) ||
            !kernels::gather_rows_f32(scores.data(), n, 1, index.data(), k, os) ||
            !kernels::gather_rows_i64(ids.data(), n, index.data(), k, oi.data()))
            raise_plain(PyExc_IndexError, "nms answered an index out of range");
        out.class_ids = nb::cast(numpy_from_vector<int64_t>(std::move(oi), {k}));
        return out;
    }

    // The records of a decoded triple, row by row.
    nb::list records(const Triple &t) {
        // These views accept strided arrays, as the v13 decoder may pass on what NumPy indexing
        // returned, and the form is checked again for the same reason. A failure here is outside
        // smart_process_output(), so it surfaces as PROCESSING_FAILED and not as an empty list.
        nb::ndarray<const float, nb::ndim<2>, nb::device::cpu> boxes;
        nb::ndarray<const float, nb::ndim<1>, nb::device::cpu> scores;
        nb::ndarray<const int64_t, nb::ndim<1>, nb::device::cpu> ids;
        if (!nb::try_cast(t.boxes, boxes, false) || boxes.shape(1) != 4 ||
            !nb::try_cast(t.scores, scores, false) || !nb::try_cast(t.class_ids, ids, false))
            raise_plain(PyExc_ValueError, "the decoding gave arrays of the wrong form");
        size_t n = boxes.shape(0);
        if (scores.shape(0) != n || ids.shape(0) != n)
            raise_plain(PyExc_ValueError, "the decoding gave arrays of different lengths");
        nb::list out;
        for (size_t i = 0; i < n; ++i) {
            const float *b = boxes.data() + (int64_t)i * boxes.stride(0);
            nb::list box;
            for (int j = 0; j < 4; ++j) box.append(py_float(b[j * boxes.stride(1)]));
            nb::dict rec;
            rec[g_key_box] = box;
            rec[g_key_score] = py_float(scores.data()[(int64_t)i * scores.stride(0)]);
            rec[g_key_class_id] = nb::steal(PyLong_FromLongLong(ids.data()[(int64_t)i * ids.stride(0)]));
            out.append(rec);
        }
        return out;
    }

    // Runs one detection: resize, session run, decoding, records. The argument checks stand before
    // the try block so that their messages reach the caller unchanged; whatever Exception comes
    // later is reported as PROCESSING_FAILED with the original attached.
    nb::list detect_objects(nb::handle image) {
        check_image(image, "image");
        if (image.is_none()) raise_code(kInvalidInputImage);
        try {
            Sizes sz{input_height, input_width, 0, 0};
            nb::object tensor = prepare_input(image, sz);
            nb::object outputs = inference(tensor);
            Triple t = smart_process_output(outputs, sz);
            if (t.empty()) return nb::list();
            return records(t);
        } catch (...) {
            nb::object exc = caught_exception();
            raise_in_handler(PyExc_Exception, kProcessingFailed, exc);
        }
    }

    void init(nb::handle model_in, nb::handle conf, nb::handle iou, nb::handle version_in) {
        // Both values are converted before either is stored, so a bad iou leaves conf_threshold as
        // it was.
        float c = to_f32(conf), u = to_f32(iou);
        conf_threshold = c;
        iou_threshold = u;
        // None and an empty version both become "vxx", which no decoder prefix matches. A str
        // subclass is refused: version is not in kEngineObjects, which holds because an exact str
        // cannot refer back to the engine.
        if (truthy(version_in)) {
            if (!is_exact_str(version_in)) raise_arg_type("version", "str", version_in);
            version = nb::borrow(version_in);
        } else {
            version = nb::str("vxx");
        }
        default_input_height = 640;
        default_input_width = 640;
        // Drops the session of an earlier construction, so a model argument that creates no
        // session cannot leave the old one in use.
        session = nb::none();
        nb::object model = model_in.is_none() ? nb::object(nb::bytes("", 0)) : nb::borrow(model_in);
        if (!truthy(model)) raise_code(kInvalidData);
        LoadResult r = initialize_model(model);
        if (!r.code) return;
        // Keep the runtime's refusal attached, so a caller can see why.
        if (r.cause.is_valid()) raise_in_handler(PyExc_Exception, r.code, r.cause);
        raise_code(r.code);
    }
};

// The fields that can take part in a reference cycle.
constexpr nb::object Engine::*kEngineObjects[] = {&Engine::session, &Engine::input_names,
                                                  &Engine::input_shape, &Engine::output_names};
using EngineClass = ExtensionClass<Engine, kEngineObjects>;

Engine &engine_of(nb::handle self, const char *method) { return EngineClass::state(self, method); }

// A threshold property's rule: reads widen the 32-bit value, writes round to
// 32 bits, deleting is refused.
struct Float32Field {
    nb::object get(float field) const { return py_float(field); }
    // The stored value is what reads return: writing 0.7 reads back as 0.699999988079071, the
    // nearest 32-bit float.
    void set(float &field, nb::handle value) const { field = to_f32(value); }
    void del(float &) const { raise_plain(PyExc_NotImplementedError, "__del__"); }
};

template <float Engine::*Field>
nb::object threshold_property(const char *name) {
    return field_property<EngineClass, Field, Float32Field>(
        name, {nullptr, std::string("def ") + name + "(self) -> float",
               std::string("def ") + name + "(self, value: float) -> None", true});
}

// ------------------------------------------------------------- front door --
constexpr const char *kV14Refused = "V14 models require zv_anpr_detector_v14 class";
constexpr const char *kModelAccessDenied = "Model access denied";
constexpr const char *kAccessDenied = "Access denied";
constexpr const char *kInitFailed = "Model initialization failed";
constexpr const char *kInvalidInput = "Invalid input";
constexpr const char *kProcessingError = "Processing error";

// The public object owns one zv_anpr_d and adds no detection logic: init() obtains the model and
// builds the engine, detector() passes the image on and shortens the errors.
struct Front : Lifecycle {
    nb::object engine = nb::none();

    // The cheap checks come first: name type, thresholds and the v14 refusal all precede the
    // download. Each later step has its own message, so the text tells which step failed.
    void init(nb::handle name_in, nb::handle conf_in, nb::handle iou_in) {
        if (!name_in.is_none() && !is_exact_str(name_in))
            raise_arg_type("detector_model_version", "str", name_in);
        float conf = to_f32(conf_in), iou = to_f32(iou_in);
        nb::object name = name_in.is_none() ? nb::object(nb::str("")) : nb::borrow(name_in);
        if (starts_with(name, "v14_")) raise_plain(PyExc_ValueError, kV14Refused);

        nb::object path;
        try {
            path = global("download_anpr_detector_model")(name);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_in_handler(PyExc_ValueError, kModelAccessDenied, exception_value(e));
        }
        nb::object plain;
        try {
            plain = global("decrypt_file")(path);
        } catch (...) {
            raise_in_handler(PyExc_ValueError, kAccessDenied, caught_exception());
        }
        nb::object made;
        try {
            // The model name doubles as the engine's version, so a name that starts with v10, v11
            // or v13 picks its decoder. The thresholds are widened to Python floats and rounded
            // back without a change in value.
            made = global("zv_anpr_d")(plain, py_float(conf), py_float(iou), name);
        } catch (...) {
            // Raised from None, so the traceback does not show the engine's code or its cause, in
            // contrast to the two steps above.
            raise_from_none(PyExc_ValueError, kInitFailed, caught_exception());
        }
        engine = made;
    }

    nb::object detector(nb::handle img) {
        check_image(img, "img");
        if (img.is_none()) raise_plain(PyExc_ValueError, kInvalidInput);
        try {
            // Called through an owned reference: the detection runs Python code
            // (np, Image, nms) that may construct this object again and replace
            // its engine, which must not free the engine while it runs.
            nb::object e = engine;
            return e.attr("detect_objects")(img);
        } catch (...) {
            raise_from_none(PyExc_ValueError, kProcessingError, caught_exception());
        }
    }
};

// Only engine can lead back to this object, so it is the one field shown to the collector; a new
// field holding an arbitrary Python object has to be added.
constexpr nb::object Front::*kFrontObjects[] = {&Front::engine};
using FrontClass = ExtensionClass<Front, kFrontObjects>;

Front &front_of(nb::handle self, const char *method) { return FrontClass::state(self, method); }

PyObject *intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw nb::python_error();
    return p;
}

}  // namespace

// The names set on the module here are the ones global() looks up at run time, so np, Image,
// onnxruntime, nms and the two package functions must exist under exactly these names before a
// detector is built.
VELKARON_MODULE(velkaron_anpr_d, m) {
    m.doc() = "Legacy plate detector for the v10, v11 and v13 model families.";
    g_key_box = intern("box");
    g_key_score = intern("score");
    g_key_class_id = intern("class_id");

    m.attr("np") = import("numpy");
    m.attr("Image") = import("PIL.Image");
    probe_pillow_bilinear(m.attr("Image"));
    m.attr("onnxruntime") = import("onnxruntime");
    m.attr("nms") = from_import("velkaron_anpr.utils", "nms");
    m.attr("decrypt_file") = from_import("velkaron_anpr.velkaron_anpr_p", "decrypt_file");
    m.attr("download_anpr_detector_model") =
        from_import("velkaron_anpr.velkaron_anpr_p", "download_anpr_detector_model");
    nb::list all;
    all.append("zv_anpr_detector");
    m.attr("__all__") = all;

    auto front =
        nb::class_<Front>(m, "zv_anpr_detector", nb::type_slots(FrontClass::slots),
                          "zv_anpr_detector(detector_model_version, conf_thres=0.7, iou_thres=0.5)\n\n"
                          "Legacy plate detector: fetches and decrypts the named model and finds\n"
                          "plates with `detector(img)`.");
    front.def(
        "__init__",
        [](nb::handle self, nb::handle name, nb::handle conf, nb::handle iou) {
            front_of(self, "__init__");
            FrontClass::construct(self, [&](Front &f) { f.init(name, conf, iou); });
        },
        "detector_model_version"_a.none(), "conf_thres"_a.none() = 0.7, "iou_thres"_a.none() = 0.5,
        nb::sig("def __init__(self, detector_model_version: str | None, conf_thres: float = 0.7, "
                "iou_thres: float = 0.5) -> None"));
    front.def(
        "detector", [](nb::handle self, nb::handle img) { return front_of(self, "detector").detector(img); },
        "img"_a.none(),
        nb::sig("def detector(self, img: numpy.ndarray | None) -> list[_LegacyDetectionRecord]"),
        "detector(img) -> list of {'box': [x1, y1, x2, y2], 'score': float, 'class_id': int}");

    // Registered under the name Front::init() looks up with global(); renaming it breaks the
    // public class.
    auto engine =
        nb::class_<Engine>(m, "zv_anpr_d", nb::type_slots(EngineClass::slots),
                           "zv_anpr_d(model_path_byte, conf_thres=0.7, iou_thres=0.5, version='vxx')\n\n"
                           "Legacy detector engine over an ONNX model given as a path or as bytes.");
    engine.def(
        "__init__",
        [](nb::handle self, nb::handle model, nb::handle conf, nb::handle iou, nb::handle version) {
            engine_of(self, "__init__");
            EngineClass::construct(self, [&](Engine &e) { e.init(model, conf, iou, version); });
        },
        "model_path_byte"_a.none(), "conf_thres"_a.none() = 0.7, "iou_thres"_a.none() = 0.5,
        "version"_a.none() = "vxx",
        nb::sig(
            "def __init__(self, model_path_byte: str | bytes | bytearray | None, conf_thres: float = 0.7, "
            "iou_thres: float = 0.5, version: str | None = 'vxx') -> None"));
    engine.def(
        "detect_objects",
        [](nb::handle self, nb::handle image) {
            return engine_of(self, "detect_objects").detect_objects(image);
        },
        "image"_a.none(),
        nb::sig("def detect_objects(self, image: numpy.ndarray | None) -> list[_LegacyDetectionRecord]"),
        "detect_objects(image) -> list of {'box': [x1, y1, x2, y2], 'score': float, 'class_id': int}");
    engine.attr("conf_threshold") = threshold_property<&Engine::conf_threshold>("conf_threshold");
    engine.attr("iou_threshold") = threshold_property<&Engine::iou_threshold>("iou_threshold");
}
