// velkaron_anpr.velkaron_anpr_r_v15 / velkaron_anpr.velkaron_anpr_r_v14: the
// region-aware plate reader. One source, built twice; the build's parameters
// below are the only difference between the two modules.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <velkaron/py/gil.hpp>
#include <velkaron/kernels/decoding.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/image_input.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;

namespace {

// -------------------------------------------------------------- the build --
struct Build {
    // Name of the module-level function that builds a reader. It is also the single entry of
    // __all__.
    const char *factory_name;
    // Name the Python class is bound under. factory looks the class up by this name on each call.
    const char *class_name;
    const char *color;
    const char *tag;
    // Optional lead of a model name. In the V15 build "v15_pico_int8" and "pico_int8" select the
    // same model.
    const char *prefix;
    // Name of the download function, used twice: to import it at module start and to look it up
    // again when a model loads.
    const char *download_name;
    const char *banner;
    const char *init_prefix;
    // The one message under which download_and_load_model reports a failure of its steps.
    const char *load_failed;
    // Accepted model names, written without the prefix because construct strips it before
    // comparing.
    std::vector<const char *> models;
};

#if defined(VELKARON_READER_V14) && !defined(VELKARON_READER_V15)
// This build lists fp32 models only, so a name such as "pico_int8" ends in the "Invalid model: "
// error here.
const Build kBuild{"zv_anpr_ocr_v14",
                   "zv_anpr_ocr_v14_base",
                   "\x1b[91m",
                   "[OCR-V14] ",
                   "v14_",
                   "download_anpr_ocr_v14_model",
                   "Initializing Velkaron ANPR OCR V14",
                   "Initializing V14: ",
                   "Load failed (rv14)",
                   {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"}};
#elif defined(VELKARON_READER_V15) && !defined(VELKARON_READER_V14)
// Each size comes as fp32 and int8 in this build. A new model must be added here, or construct
// rejects its name before any download starts.
const Build kBuild{"zv_anpr_ocr_v15",
                   "zv_anpr_ocr_v15_base",
                   "\x1b[96m",
                   "[OCR-V15] ",
                   "v15_",
                   "download_anpr_ocr_v15_model",
                   "Initializing Velkaron ANPR OCR V15 (2026)",
                   "Initializing V15: ",
                   "Load failed (rv15)",
                   {"pico_fp32", "pico_int8", "micro_fp32", "micro_int8", "small_fp32", "small_int8",
                    "medium_fp32", "medium_int8", "large_fp32", "large_int8"}};
#else
#error "define exactly one of VELKARON_READER_V14 and VELKARON_READER_V15"
#endif

constexpr const char *kNotInitialized = "Not initialized";
constexpr const char *kInvalidInput = "Invalid input";
constexpr const char *kDownloadFailed = "Download failed";
constexpr const char *kDecryptionFailed = "Decryption failed";
constexpr const char *kConfigDecryptionFailed = "Config decryption failed";

// Keys must be lower case without spaces, hyphens or underscores, because a name is reduced to
// that form before the lookup; any other key would never match. Each target is also a key that
// maps to itself, so canonicalizing twice is harmless. That matters because construct stores a
// canonical region and set_region_internal canonicalizes it again.
const char *const kRegionAliases[][2] = {
    {"kr", "kor"},          {"eup", "euplus"},        {"na", "na"},
    {"cn", "china"},        {"univ", "univ"},         {"kor", "kor"},
    {"euplus", "euplus"},   {"china", "china"},       {"korea", "kor"},
    {"korean", "kor"},      {"korearepublic", "kor"}, {"eu", "euplus"},
    {"europe", "euplus"},   {"european", "euplus"},   {"europeplus", "euplus"},
    {"northamerica", "na"}, {"northamerican", "na"},  {"chinese", "china"},
    {"universal", "univ"},  {"all", "univ"},          {"global", "univ"},
    {"world", "univ"},
};

// Prints unconditionally; callers test the verbosity first, which also spares them building the
// message.
void print_ocr(std::string_view msg) { console_line(kBuild.color, kBuild.tag, msg); }

std::string str_of(nb::handle h) { return utf8(nb::str(h)); }

// An int field's value: ints as they are, floats truncated toward zero,
// anything else through __index__; then the signed 32-bit range.
int32_t int32_field(nb::handle v) {
    // A NaN or infinite float raises in PyNumber_Long. A str such as "640" is refused by
    // PyNumber_Index, not parsed.
    PyObject *r = PyFloat_Check(v.ptr()) ? PyNumber_Long(v.ptr()) : PyNumber_Index(v.ptr());
    if (!r) throw nb::python_error();
    return to_int32(nb::steal(r));
}

nb::object drop_prefix(nb::handle name) {
    // Cuts by length without looking at the text, so callers test startswith first. The end is
    // clipped to the string's length, which makes PY_SSIZE_T_MAX mean "to the end":
    // "v15_pico_int8" loses four characters and gives "pico_int8".
    return nb::steal(PyUnicode_Substring(name.ptr(), (Py_ssize_t)std::strlen(kBuild.prefix), PY_SSIZE_T_MAX));
}

std::string seconds_since_text(double start) { return seconds_since(start) + "s"; }

// ------------------------------------------------------------ region keys --
nb::object normalize_region_token(nb::handle region) {
    // strip removes outer whitespace of any kind, while the loop below removes inner separators,
    // of which only the plain space is whitespace. " North_America " becomes "northamerica".
    nb::object t = region.attr("lower")().attr("strip")();
    for (const char *c : {"_", " ", "-"}) t = t.attr("replace")(c, "");
    return t;
}

// REGION_MAPPING is read at each lookup: callers may change it at any time.
nb::object canonical_region(nb::handle region) {
    nb::object token = normalize_region_token(region);
    // The token is its own default, so a name without an alias passes through in normalized form
    // and can still match a region that only the configuration defines: "Foo-Bar" becomes
    // "foobar". As callers may put anything into the mapping, the result need not be a str, and
    // code that stores it has to check.
    return global("REGION_MAPPING").attr("get")(token, token);
}

// Rekeys the configuration's region table by canonical name, so that set_region_internal can find
// an entry with the same canonical key it derives from the caller's spelling.
nb::dict normalize_national_mappings(nb::handle mappings) {
    // A snapshot of owned (key, value) pairs: REGION_MAPPING.get is Python
    // code that may change or empty the configuration's dict meanwhile.
    nb::list pairs = nb::steal<nb::list>(PyDict_Items(mappings.ptr()));
    if (!pairs.is_valid()) throw nb::python_error();
    nb::dict result;
    for (size_t i = 0; i < nb::len(pairs); ++i) {
        nb::tuple pair = nb::borrow<nb::tuple>(pairs[i]);
        nb::object key = pair[0], value = pair[1];
        nb::object canon = canonical_region(nb::str(key));
        // The default aliases already turn "universal" into "univ". This keeps the two together
        // when a caller has removed or changed that alias.
        if (str_equals(canon, "universal")) canon = nb::str("univ");
        // The first entry wins when several keys share a canonical name. With both "eu" and
        // "euplus" in the configuration, both become "euplus" and the one listed first is kept.
        if (!result.contains(canon)) result[canon] = value;
    }
    return result;
}

// -------------------------------------------------------------- the class --
// What one prediction works with, read from the reader once, before the GIL
// is first released: another thread may construct the reader again or switch
// its region meanwhile.
struct Call {
    // Owned references: they keep the session and tables alive for this prediction even if the
    // reader's own fields are replaced meanwhile.
    nb::object session, vocab, allowed_indices, mean, std;
    int32_t h, w, end_index, ignored_indices[3];
};

// State of one reader. construct fills it in a fixed order: names and backend first, then the
// configuration's tables, then the region's ids, then the session. Each later step reads fields
// set by an earlier one.
struct Reader : Lifecycle {
    nb::object session = nb::none();
    nb::object model_name = nb::none();
    nb::object region = nb::none();
    nb::object backend = nb::none();
    nb::object config = nb::none();
    nb::object vocab = nb::none();
    // Region lists by canonical key. The lists themselves are checked only when a region is
    // selected, and their ids only when a prediction runs.
    nb::object national_mappings = nb::none();
    // Vocabulary indices that the current region permits. For a configured region this is the very
    // list held in national_mappings, not a copy; for "univ" it is a new list of all indices.
    nb::object allowed_indices = nb::none();
    nb::object mean = nb::none();
    nb::object std = nb::none();
    nb::object input_size = nb::none();
    int32_t max_seq_length = 0;
    int32_t ignored_indices[3] = {0, 0, 0};
    int32_t end_index = 0;
    nb::object model_bytes = nb::none();
    // Sampled once per construct, so a later change of the verbosity setting does not affect a
    // reader already built.
    int32_t verbose = 0;

    void construct(nb::handle model_name_in, nb::handle region_in, nb::handle backend_in);
    void download_and_load_model(nb::handle name_in);
    void set_region_internal(nb::handle region_arg);
    void initialize_backend();
    nb::object predict(nb::handle images);
    nb::list predict_batch(nb::handle images);
    // Static, like run_inference, and given a Call, so that neither can read reader fields that
    // another thread may be replacing.
    static nb::object preprocess_batch(nb::handle images, const Call &call);
    static nb::object run_inference(nb::handle batch, const Call &call);
};

// Exact str only: a subclass could override methods such as startswith, which the loading code
// calls.
void require_str_or_none(nb::handle v, const char *what) {
    if (v.is_none() || is_exact_str(v)) return;
    raise_plain(PyExc_TypeError,
                std::string(what) + " must be str or None, not " + velkaron::py::type_name(v));
}

void check_reader_args(nb::handle model_name_in, nb::handle region_in, nb::handle backend_in) {
    require_str_or_none(model_name_in, "model_name");
    // The binding lets None through for all three arguments. For the region it is refused here,
    // with this module's own message.
    if (!is_exact_str(region_in))
        raise_plain(PyExc_TypeError, "region must be str, not " + velkaron::py::type_name(region_in));
    require_str_or_none(backend_in, "backend");
}

void Reader::construct(nb::handle model_name_in, nb::handle region_in, nb::handle backend_in) {
    model_name = nb::borrow(model_name_in);
    // Only the alias lookup happens here. Whether the region exists is known once the
    // configuration is loaded, so an unknown one fails inside download_and_load_model.
    nb::object canon = canonical_region(region_in);
    if (!PyUnicode_Check(canon.ptr()))
        raise_plain(PyExc_TypeError, "region key must be str, not " + velkaron::py::type_name(canon));
    region = canon;
    backend = nb::borrow(backend_in);
    verbose = verbosity();

    nb::object name = model_name;
    // Only the local name loses the prefix. model_name keeps the caller's spelling for messages,
    // and download_and_load_model strips the prefix again for itself.
    if (truthy(name.attr("startswith")(kBuild.prefix))) name = drop_prefix(name);
    bool known = false;
    for (const char *m : kBuild.models) known = known || str_equals(name, m);
    if (!known) raise_joined(PyExc_ValueError, {nb::str("Invalid model: "), model_name});

    if (verbose > 0) print_ocr(kBuild.init_prefix + str_of(model_name) + ", region: " + str_of(region_in));
    download_and_load_model(model_name);
}

// Runs every loading step in one try block. The order matters: set_region_internal needs vocab and
// national_mappings, and initialize_backend needs model_bytes.
void Reader::download_and_load_model(nb::handle name_in) {
    nb::object name = nb::borrow(name_in);
    if (truthy(name.attr("startswith")(kBuild.prefix))) name = drop_prefix(name);
    try {
        double timer = 0.0;
        if (verbose > 0) {
            print_ocr("Downloading: " + str_of(name));
            timer = now();
        }
        // Expected to return None, or a list of exactly two paths with the model first and the
        // configuration second.
        nb::object paths = global(kBuild.download_name)(name);
        if (!paths.is_none() && !is_exact_list(paths)) raise_expected("list", paths);
        // None has to be tested before the length, since len(None) would raise a TypeError in
        // place of the download message.
        if (paths.is_none() || nb::len(paths) != 2) raise_plain(PyExc_RuntimeError, kDownloadFailed);
        nb::object model_path = paths[0], config_path = paths[1];
        require_str_or_none(model_path, "model path");
        require_str_or_none(config_path, "configuration path");
        if (verbose > 0) {
            print_ocr("Downloaded in " + seconds_since_text(timer));
            print_ocr("Decrypting...");
            timer = now();
        }

        nb::object decrypted = global("decrypt_file")(model_path);
        if (!decrypted.is_none() && !is_exact_bytes(decrypted)) raise_expected("bytes", decrypted);
        model_bytes = decrypted;
        // PyBytes_GET_SIZE does no type check, so it may run only after the exact bytes test above
        // and after None is ruled out.
        if (decrypted.is_none() || PyBytes_GET_SIZE(decrypted.ptr()) == 0)
            raise_plain(PyExc_RuntimeError, kDecryptionFailed);
        nb::object config_bytes = global("decrypt_file")(config_path);
        // One truth test covers both None and empty bytes.
        if (!truthy(config_bytes)) raise_plain(PyExc_RuntimeError, kConfigDecryptionFailed);
        if (verbose > 0) print_ocr("Decrypted in " + seconds_since_text(timer));

        nb::object parsed = global("json").attr("loads")(config_bytes.attr("decode")("utf-8"));
        if (!is_exact_dict(parsed))
            raise_plain(PyExc_TypeError,
                        "configuration must be a JSON object, not " + velkaron::py::type_name(parsed));
        config = parsed;
        nb::object v = config["vocab"];
        if (!is_exact_list(v))
            raise_plain(PyExc_TypeError, "vocab must be a list, not " + velkaron::py::type_name(v));
        vocab = v;
        nb::object nm = config["national_mappings"];
        if (!is_exact_dict(nm))
            raise_plain(PyExc_TypeError,
                        "national_mappings must be a dict, not " + velkaron::py::type_name(nm));
        national_mappings = normalize_national_mappings(nm);
        nb::object np = global("np");
        // Both arrays are built the same way. The first letter of the key picks the member to
        // assign, so another key in this list would land in std unless it starts with "m".
        for (const char *key : {"mean", "std"}) {
            nb::object value = config[key];
            // null would turn into NaN and silently poison every input
            if (value.is_none())
                raise_plain(PyExc_TypeError, std::string(key) + " must be numbers, not null");
            (key[0] == 'm' ? mean : std) = np.attr("array")(value, nb::arg("dtype") = np.attr("float32"));
        }
        // The tuple is a private copy, so later changes to the list inside config cannot alter the
        // size. The order is height, then width; predict_batch converts both to 32-bit ints for
        // each call.
        nb::object size = nb::steal(PySequence_Tuple(nb::object(config["input_size"]).ptr()));
        if (!size.ptr()) throw nb::python_error();
        // prediction needs both height and width
        if (nb::len(size) < 2) raise_plain(PyExc_ValueError, "input_size must hold height and width");
        input_size = size;
        max_seq_length = int32_field(config["max_seq_length"]);
        // The three ignored ids and the end id are fixed in code, not read from the configuration.
        // A model that orders its first four classes differently needs a change here.
        ignored_indices[0] = 0;
        ignored_indices[1] = 1;
        ignored_indices[2] = 2;
        end_index = 3;

        // Selects the region stored by construct, now that the tables it is checked against are in
        // place.
        set_region_internal(region);
        if (verbose > 0) {
            print_ocr("Initializing runtime...");
            timer = now();
        }
        initialize_backend();
        if (verbose > 0) print_ocr("Ready in " + seconds_since_text(timer));
    } catch (...) {
        // Even an unknown region is reported under the load message here, whereas the same mistake
        // in set_region reaches the caller as a plain ValueError.
        raise_in_handler(PyExc_RuntimeError, kBuild.load_failed, caught_exception());
    }
}

// Shared by loading and by Python's set_region. It changes only the region and its id list; the
// session and the other tables stay as they are.
void Reader::set_region_internal(nb::handle region_arg) {
    nb::object key = canonical_region(region_arg);
    // Handled before the configured table is consulted, so a "univ" entry in the configuration has
    // no effect. "universal" can still appear as a key if a caller has edited REGION_MAPPING.
    if (str_equals(key, "univ") || str_equals(key, "universal")) {
        size_t n = nb::len(vocab);
        // The universal region is an explicit list of indices, so decoding needs no special case:
        // a vocabulary of 3 entries gives [0, 1, 2].
        nb::list all;
        for (size_t i = 0; i < n; ++i) all.append(nb::int_(i));
        region = key;
        allowed_indices = all;
        if (verbose > 0) print_ocr("Region set to: univ (all " + std::to_string(n) + " chars)");
        return;
    }
    nb::dict mappings = nb::borrow<nb::dict>(national_mappings);
    if (!mappings.contains(key)) {
        nb::list valid;
        for (auto k : mappings.keys()) valid.append(k);
        valid.append("univ");
        raise_joined(PyExc_ValueError,
                     {nb::str("Invalid region: "), region_arg, nb::str(". Valid: "), nb::str(valid)});
    }
    nb::object ids = mappings[key];
    if (!ids.is_none() && !is_exact_list(ids))
        raise_plain(PyExc_TypeError, "region list must be a list, not " + velkaron::py::type_name(ids));
    // The key may come from a REGION_MAPPING that callers can edit, so a match in the table does
    // not prove that it is a str.
    if (!PyUnicode_Check(key.ptr()))
        raise_plain(PyExc_TypeError, "region key must be str, not " + velkaron::py::type_name(key));
    // Assigned only after the checks above, so a refused region leaves the previous region and its
    // ids in use.
    region = key;
    allowed_indices = ids;
    if (verbose > 0)
        print_ocr("Region set to: " + str_of(region_arg) + " (" + std::to_string(nb::len(ids)) + " chars)");
}

// Builds the session from the model bytes in memory. It must run after decryption has filled
// model_bytes.
void Reader::initialize_backend() {
    nb::object ort = global("onnxruntime");
    nb::object available = ort.attr("get_available_providers")();
    if (!is_exact_list(available)) raise_expected("list", available);
    // CPU last and always, after what the backend asks for and the runtime offers.
    nb::list providers;
    // "dml" asks for DirectML alone and "cpu" for neither accelerator. Any other value, including
    // "auto", "cuda" and None, asks for CUDA and DirectML. If the runtime offers only DirectML and
    // the CPU, "auto" gives DirectML followed by the CPU, and so does "cuda", without an error.
    if (str_equals(backend, "dml"))
        providers = present_in(available, {"DmlExecutionProvider"});
    else if (!str_equals(backend, "cpu"))
        providers = present_in(available, {"CUDAExecutionProvider", "DmlExecutionProvider"});
    providers.append("CPUExecutionProvider");
    session = ort.attr("InferenceSession")(model_bytes, nb::arg("providers") = providers);
    if (verbose > 0)
        print_ocr("Backend: " + format(backend, "") +
                  ", Provider: " + format(session.attr("get_providers")()[0], ""));
}

// ------------------------------------------------------------- prediction --
nb::object Reader::predict(nb::handle images) {
    nb::object np = global("np");
    nb::list batch;
    // Decides the form of the result: one (text, confidence) tuple for a single image, a list of
    // them for a list, even a list of one.
    bool single = true;
    if (is_instance(images, np.attr("ndarray"))) {
        batch.append(images);
    } else if (PyList_Check(images.ptr())) {
        // A list subclass gets an error instead of falling through to the conversion below, which
        // would treat it as one image.
        if (!is_exact_list(images))
            raise_plain(PyExc_TypeError, "images must be a list, not " + velkaron::py::type_name(images));
        // This is the caller's own list, not a copy, which is why preprocess_batch fetches its
        // elements with checked access.
        batch = nb::borrow<nb::list>(images);
        single = false;
    } else {
        try {
            // Everything that is neither an array nor a list is taken as one image. A tuple of
            // images is therefore turned into one array, not read as a batch.
            batch.append(np.attr("array")(images));
        } catch (...) {
            // Exception only: an interrupt must reach the caller as itself.
            raise_in_handler(PyExc_ValueError, kInvalidInput, caught_exception());
        }
    }
    // An empty list returns here, so the model never sees a batch of zero images.
    if (nb::len(batch) == 0) return nb::list();
    nb::list results = predict_batch(batch);
    if (!single) return results;
    if (nb::len(results) == 0) return nb::make_tuple("", 0);
    return results[0];
}

// Per-channel values as the fused pass takes them: a (3,) or one-value array.
bool channel_values(nb::handle arr, float out[3]) {
    nb::object a = numpy_contiguous(arr, "float32");
    nb::ndarray<const float, nb::c_contig, nb::device::cpu> v;
    // A scalar or one-element array is spread over the three channels, so 0.5 becomes 0.5, 0.5,
    // 0.5. Other shapes, such as (3, 1, 1), return false; this is not an error, as
    // preprocess_batch then leaves the arithmetic to NumPy.
    if (!nb::try_cast(a, v) || v.ndim() > 1 || (v.size() != 3 && v.size() != 1)) return false;
    for (int c = 0; c < 3; ++c) out[c] = v.data()[v.size() == 3 ? c : 0];
    return true;
}

// One crop's planes in the batch: only 3 x h x w, and only when the fused
// pass has the mean and std.
struct BatchSlot final : TensorTarget {
    // Points into the batch array and does not own it, so the array has to outlive every use of
    // the slot's address.
    float *dst;
    int64_t h, w;
    bool fused;
    BatchSlot(float *d, int64_t h_, int64_t w_, bool f) : dst(d), h(h_), w(w_), fused(f) {}
    float *planes(int64_t channels, int64_t ph, int64_t pw) override {
        // A null result declines the crop, and preprocess_batch then writes its planes through
        // NumPy.
        return fused && channels == 3 && ph == h && pw == w ? dst : nullptr;
    }
};

// Builds the (n, 3, h, w) float32 model input. Each crop is either covered by the fused pass or
// computed by NumPy in the loop; both write to the same array.
nb::object Reader::preprocess_batch(nb::handle images, const Call &call) {
    nb::object np = global("np");
    nb::object pil = global("Image");
    const size_t n = nb::len(images);
    const int32_t h = call.h, w = call.w;
    const nb::object &mean = call.mean, &std = call.std;
    // Every element is written below (or the call fails): no zero fill first.
    nb::object batch = np.attr("empty")(nb::make_tuple(n, 3, h, w), nb::arg("dtype") = np.attr("float32"));
    // A raw view of the batch's memory. The local batch keeps it valid until jobs.run has
    // finished.
    float *const out = f32_buffer(batch, {n, 3, (size_t)h, (size_t)w});
    float m[3], s[3];
    // If either call returns false, m or s may be left unset. That is why the flag goes to every
    // slot: with fused false no slot hands out a destination.
    const bool fused = channel_values(mean, m) && channel_values(std, s);
    nb::object ndarray_type = np.attr("ndarray");
    // The crops' kernels run together, with the GIL released once for the batch.
    ImageJobs jobs({h, w, true, 255.0f, m, s});
    for (size_t i = 0; i < n; ++i) {
        // checked access: code run by Pillow's conversion may change the caller's list
        nb::object image = nb::borrow(PyList_GetItem(images.ptr(), (Py_ssize_t)i));
        if (!image.ptr()) throw nb::python_error();
        if (!is_instance(image, ndarray_type))
            raise_plain(PyExc_TypeError,
                        "image must be a numpy.ndarray, not " + velkaron::py::type_name(image));
        // Each crop takes 3 * h * w floats: with h = 2 and w = 4 that is 24, so crop 2 starts at
        // float 48. i is a size_t, so the product is not computed in 32-bit int.
        BatchSlot slot(out + i * (size_t)3 * h * w, h, w, fused);
        ImageInputResult r = image_input({pil, np}, image, slot, jobs);
        if (r.route != ImageInputRoute::uncovered) continue;
        // Anything the fused pass does not cover (other channel counts, odd
        // mean/std shapes) takes NumPy's own steps, with NumPy's own errors.
        nb::object a =
            r.pixels[nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), nb::none(), nb::int_(-1)))];
        // The slice above reverses the last axis, so a pixel (10, 20, 30) becomes (30, 20, 10)
        // before it is copied and converted.
        a = a.attr("copy")().attr("astype")(np.attr("float32"));
        // Must come before the transpose, because a three-value mean and std broadcast along the
        // last axis, which still holds the channels. With mean and std at 0.5, a value of 255
        // becomes 1 and 0 becomes -1.
        a = ((a / nb::float_(255.0)) - mean) / std;
        // Moves the channels to the front. The assignment raises NumPy's error if the result
        // cannot broadcast to (3, h, w).
        batch[nb::int_(i)] = a.attr("transpose")(2, 0, 1);
    }
    // Must run before the batch is returned: planes of queued crops are unset memory from np.empty
    // until then.
    jobs.run();
    return batch;
}

// Feeds the model's first input and asks for its first output only; any further outputs are not
// requested.
nb::object Reader::run_inference(nb::handle batch, const Call &call) {
    const nb::object &s = call.session;
    nb::object in_name = s.attr("get_inputs")()[0].attr("name");
    nb::object out_name = s.attr("get_outputs")()[0].attr("name");
    // Names are checked before use as the feed's key and in the output list, so an odd session
    // object fails with a clear message.
    if (!is_exact_str(in_name) || !is_exact_str(out_name))
        raise_plain(PyExc_TypeError, "model input and output names must be str");
    nb::list names;
    names.append(out_name);
    nb::dict feed;
    feed[in_name] = batch;
    nb::object result = s.attr("run")(names, feed);
    if (!is_exact_list(result)) raise_expected("list", result);
    nb::object first = result[0];
    if (!is_instance(first, global("np").attr("ndarray")))
        raise_plain(PyExc_TypeError,
                    "model output must be a numpy.ndarray, not " + velkaron::py::type_name(first));
    return first;
}

// The region's ids as the decoder takes them. Negative ids are dropped: they
// would otherwise select classes counted from the end of the vocabulary.
std::vector<int64_t> allowed_ids(nb::handle list) {
    if (list.is_none() || !PyList_Check(list.ptr()))
        raise_plain(PyExc_TypeError, "region list must be a list, not " + velkaron::py::type_name(list));
    std::vector<int64_t> ids;
    ids.reserve(nb::len(list));
    for (nb::handle item : nb::borrow<nb::list>(list)) {
        if (!PyLong_Check(item.ptr()))
            raise_plain(PyExc_TypeError, "class ids must be int, not " + velkaron::py::type_name(item));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        // A value beyond 64 bits sets overflow instead of raising, so [5, -1, 2**70] yields just
        // [5].
        if (overflow != 0 || v < 0) continue;  // out of range either way: addresses nothing
        ids.push_back(v);
    }
    return ids;
}

nb::tuple reading(const decoding::GreedyReading &r, nb::handle vocab) {
    // NaN scores give no usable confidence: report 0 rather than an undefined figure.
    double pct = std::isnan(r.confidence) ? 0.0 : (double)r.confidence * 100.0;
    // The unchecked list macros are valid because loading accepts only an exact list as vocab.
    const Py_ssize_t nv = PyList_GET_SIZE(vocab.ptr());
    nb::list parts;
    for (int32_t id : r.ids) {
        // The model may score more classes than the vocabulary names; an id without an entry adds
        // no text.
        if (id < 0 || id >= nv) continue;
        nb::handle entry = PyList_GET_ITEM(vocab.ptr(), id);
        if (!PyUnicode_Check(entry.ptr()))
            raise_plain(PyExc_TypeError, "vocab entries must be str, not " + velkaron::py::type_name(entry));
        parts.append(entry);
    }
    // The percentage is cut, not rounded: a confidence of 0.987 gives 98.
    return nb::make_tuple(nb::str("").attr("join")(parts), nb::int_((long long)std::trunc(pct)));
}

// output[i] where NumPy refuses it: raises NumPy's own IndexError.
void index_or_raise(nb::handle output, size_t i) {
    // This function never returns. If the access succeeds after all, the error below is raised
    // instead, and predict_batch relies on that to stay within its readings.
    nb::object item = nb::steal(PyObject_GetItem(output.ptr(), nb::int_(i).ptr()));
    if (!item.ptr()) throw nb::python_error();
    raise_plain(PyExc_IndexError, "model output has fewer rows than images");
}

nb::list Reader::predict_batch(nb::handle images) {
    // The reader's fields are copied here, before any step that may release the GIL. From here on
    // only call is used, so a concurrent set_region affects later predictions, not this one.
    const Call call{session,
                    vocab,
                    allowed_indices,
                    mean,
                    std,
                    int32_field(input_size[0]),
                    int32_field(input_size[1]),
                    end_index,
                    {ignored_indices[0], ignored_indices[1], ignored_indices[2]}};
    nb::object batch = preprocess_batch(images, call);
    nb::object output = run_inference(batch, call);
    const size_t n = nb::len(images);
    const int64_t ndim = nb::cast<int64_t>(output.attr("ndim"));
    // The output's rank is checked before any data is touched, with a separate error for each
    // wrong rank. Only three axes (images, time steps, classes) go on to decoding.
    if (ndim == 0) index_or_raise(output, 0);
    if (ndim == 1) raise_plain(PyExc_TypeError, "model output must hold one score table per image");
    if (ndim == 2) raise_plain(PyExc_IndexError, "tuple index out of range");
    if (ndim != 3) raise_plain(PyExc_ValueError, "model output must have shape (N, T, V)");
    // Converted to plain integers now, because the decoding block below runs without the GIL and
    // must not touch Python objects.
    std::vector<int64_t> allowed = allowed_ids(call.allowed_indices);
    // float32 is the models' output type; other float types are read as float32.
    nb::object table = numpy_contiguous(output, "float32");
    nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu> logits =
        nb::cast<decltype(logits)>(table);
    const size_t rows = logits.shape(0), t_len = logits.shape(1), v_len = logits.shape(2);
    // With classes missing there would be no maximum to take at a time step. With no time steps
    // either, nothing is reduced and the output is accepted.
    if (t_len > 0 && v_len == 0)
        raise_plain(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    // Never reads past the output: 2 rows for 3 images decode 2, and 3 rows for 2 images also
    // decode 2, leaving the extra row unused.
    const size_t decoded = rows < n ? rows : n;
    std::vector<decoding::GreedyReading> readings(decoded);
    {
        // Only C++ vectors, integers and the raw float data are used while this is in scope.
        // Anything that calls Python belongs outside the block.
        GilRelease unlocked;
        // One buffer serves all rows in turn, so decoding rows in parallel would need a buffer for
        // each thread.
        std::vector<float> scratch(3 * v_len);
        // Row i starts at i * t_len * v_len: with 25 steps and 100 classes, row 2 starts at float
        // 5000.
        for (size_t i = 0; i < decoded; ++i)
            decoding::masked_greedy_decode(logits.data() + i * t_len * v_len, (int64_t)v_len, (int64_t)t_len,
                                           (int64_t)v_len, allowed.data(), allowed.size(), call.end_index,
                                           call.ignored_indices, scratch.data(), readings[i]);
    }
    nb::list results;
    for (size_t i = 0; i < n; ++i) {
        // With 2 rows for 3 images this raises at i = 2, so the caller gets an error and not a
        // shortened list. It also guards readings[i], which has no element for a missing row.
        if (i >= rows) index_or_raise(output, i);
        results.append(reading(readings[i], call.vocab));
    }
    return results;
}

// ----------------------------------------------------------- Python entry --
constexpr nb::object Reader::*kReaderObjects[] = {
    &Reader::session,         &Reader::config, &Reader::vocab, &Reader::national_mappings,
    &Reader::allowed_indices, &Reader::mean,   &Reader::std,   &Reader::input_size};
using ReaderClass = ExtensionClass<Reader, kReaderObjects>;

// Takes untyped handles, so that wrong types reach check_reader_args and get its messages instead
// of nanobind's overload error.
void reader_init(nb::handle self, nb::handle model_name, nb::handle region, nb::handle backend) {
    ReaderClass::state(self, "__init__");
    ReaderClass::construct(
        self, [&] { check_reader_args(model_name, region, backend); },
        [&](Reader &r) { r.construct(model_name, region, backend); });
}

// Python can create an instance without running __init__, so methods fetch their Reader through
// this check and not directly.
Reader &ready(nb::handle self, const char *method) {
    return ReaderClass::initialized(self, method, kNotInitialized);
}

// Prints before anything is validated, so the banner also appears for a model or region that is
// then refused. The checks happen in the class's __init__.
nb::object factory(nb::handle model, nb::handle region, nb::handle backend) {
    if (verbosity() > 0) {
        print_ocr(kBuild.banner);
        print_ocr("Model: " + format(model, "") + ", Region: " + format(region, "") +
                  ", Backend: " + format(backend, ""));
    }
    return global(kBuild.class_name)(model, region, backend);
}

// Accepts any arguments and leaves it to bind_one to pick out the single one, which lets both
// predict signatures share this binding.
nb::object predict_entry(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle images = bind_one("predict", args, kwargs);
    return ready(self, "predict").predict(images);
}

constexpr const char *kPredictDoc =
    "predict(images): one ReadingResult (text, confidence %) for an image (a uint8 H x W x 3\n"
    "array, or anything numpy.array turns into one, such as a Pillow image), a list of them\n"
    "for a list of arrays.";

}  // namespace

// Besides binding the class, this stores the modules and functions that the code above looks up by
// name through global(). Each must be set here before a reader can be built.
VELKARON_MODULE(VELKARON_MODULE_NAME, m) {
    match_numpy_exp();  // softmax values must equal NumPy's on this machine
    m.doc() = "Region-aware plate reader: region aliases, model loading and masked greedy decoding.";

    // Signatures naming this build's class and factory; static, as nanobind keeps the pointers.
    static const std::string factory_sig = std::string("def ") + kBuild.factory_name +
                                           "(model: str, region: str, backend: str | None = 'auto') -> " +
                                           kBuild.class_name;
    nb::class_<Reader>(m, kBuild.class_name, nb::type_slots(ReaderClass::slots),
                       "Plate reader for one region; construct it through the module's factory.")
        .def(
            "__init__", &reader_init, nb::arg("model_name").none(), nb::arg("region").none(),
            nb::arg("backend").none() = "auto",
            nb::sig("def __init__(self, model_name: str, region: str, backend: str | None = 'auto') -> None"))
        // One binding under two signatures, so that type checkers tell a single
        // result from a batch: the first overload takes any arguments and always
        // runs, the second only describes the list form.
        .def("predict", &predict_entry,
             nb::sig("def predict(self, images: numpy.ndarray | PIL.Image.Image, /) -> tuple[str, int]"),
             kPredictDoc)
        .def("predict", &predict_entry,
             nb::sig("def predict(self, images: list[numpy.ndarray], /) -> list[tuple[str, int]]"),
             kPredictDoc)
        .def(
            "set_region",
            [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                nb::handle region = bind_one("set_region", args, kwargs);
                // The type is tested before the reader's state, so a wrong argument is reported as
                // such even on an uninitialized reader.
                if (!is_exact_str(region))
                    raise_plain(PyExc_TypeError,
                                "region must be str, not " + velkaron::py::type_name(region));
                ready(self, "set_region").set_region_internal(region);
            },
            nb::sig("def set_region(self, region: str, /) -> None"),
            "set_region(region): select the region whose characters decoding may choose.");

    m.attr("np") = import("numpy");
    m.attr("Image") = import("PIL.Image");
    probe_pillow_bilinear(m.attr("Image"));
    m.attr("os") = import("os");
    m.attr("json") = import("json");
    for (const char *name : {kBuild.download_name, "decrypt_file"})
        m.attr(name) = from_import("velkaron_anpr.velkaron_anpr_p", name);
    nb::object ort = import("onnxruntime");
    m.attr("onnxruntime") = ort;
    try {
        // Level 3 is ONNX Runtime's error severity, so its warnings are not logged.
        ort.attr("set_default_logger_severity")(3);
    } catch (nb::python_error &e) {
        // Only a runtime that lacks this function is tolerated; any other error stops the import.
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    m.attr("time") = import("time");

    // A plain dict made from the alias table. Python code can edit it, and lookups then follow the
    // edited dict while the C++ table stays unchanged.
    nb::dict mapping;
    for (const auto &entry : kRegionAliases) mapping[entry[0]] = entry[1];
    m.attr("REGION_MAPPING") = mapping;
    nb::list all;
    all.append(kBuild.factory_name);
    // A star import brings in the factory alone; the class stays reachable as a module attribute.
    m.attr("__all__") = all;
    m.def(
        kBuild.factory_name, &factory, nb::arg("model").none(), nb::arg("region").none(),
        nb::arg("backend").none() = "auto", nb::sig(factory_sig.c_str()),
        "Build a loaded plate reader for a model name and a region (VELKARON_VERBOSE > 0 prints progress).");
}
