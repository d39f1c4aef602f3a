// velkaron_anpr.velkaron_anpr_p: model provisioning. Fetches encrypted model
// files from the model server into the per-user cache (with an update check
// and an offline fallback), draws the download progress line, and decrypts
// cached files in memory through velkaron_tessaly. This file holds the
// catalogue and the public functions; the other files of this folder one
// concern each (provisioning.hpp).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include <velkaron/py/module.hpp>

#include "provisioning.hpp"

namespace nb = nanobind;
using namespace velkaron::py;
using namespace velkaron::provisioning;
using namespace nb::literals;

namespace {

// -------------------------------------------------------------- catalogue --
// One download function a row: the names it knows and the files a name
// stands for (`<prefix><name><suffix>`). One file answers a path, several a
// list of paths; an unknown name answers "" or [].
struct Family {
    const char *function, *param, *failure, *signature, *doc;
    std::vector<const char *> names;
    const char *prefix;
    std::vector<const char *> suffixes;
    bool v14_name = false;  // a leading "v14_" and a trailing ".dat" are dropped from the name
};

const Family kOcrV15 = {"download_anpr_ocr_v15_model",
                        "model_name",
                        "Download failed (daomv15)",
                        "def download_anpr_ocr_v15_model(model_name: object) -> list[str]",
                        "download_anpr_ocr_v15_model(model_name) -> [model path, configuration path]",
                        {"pico_fp32", "pico_int8", "micro_fp32", "micro_int8", "small_fp32", "small_int8",
                         "medium_fp32", "medium_int8", "large_fp32", "large_int8"},
                        "v15/velkaron_anpr_r_v15_",
                        {".dat", "_config.dat"}};
const Family kDetector = {
    "download_anpr_detector_model",
    "file_name",
    "Operation failed (dadm)",
    "def download_anpr_detector_model(file_name: object) -> str",
    "download_anpr_detector_model(file_name) -> model path",
    {"v10_nano", "v10_small", "v10_middle", "v10_large", "v10_xlarge", "v11_nano", "v11_small", "v11_middle",
     "v11_large", "v13_nano", "v13_small", "v13_middle", "v13_large"},
    "velkaron_anpr_d_",
    {".dat"}};
const Family kOcr = {
    "download_anpr_ocr_model",
    "file_name",
    "Operation failed (daom)",
    "def download_anpr_ocr_model(file_name: object) -> list[str]",
    "download_anpr_ocr_model(file_name) -> [configuration, decoder, encoder, preprocessor configuration]",
    {"eu",      "kr",      "euplus",      "univ",       "v11_eu",  "v11_kr", "v11_euplus", "v11_univ",
     "v11_cn",  "v11_jp",  "v13_univ",    "v13_euplus", "v13_eu",  "v13_kr", "v13_cn",     "test",
     "test_eu", "test_kr", "test_euplus", "test_univ",  "test_cn", "test_jp"},
    "velkaron_anpr_r_",
    {"_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat"}};
const Family kDetectorV14 = {
    "download_anpr_detector_v14_model",
    "model_name",
    "Download failed (dadmv14)",
    "def download_anpr_detector_v14_model(model_name: object) -> str",
    "download_anpr_detector_v14_model(model_name) -> model path",
    {"pico_320p_fp32",   "pico_320p_fp16",  "pico_640p_fp32",   "pico_640p_fp16",   "micro_320p_fp32",
     "micro_320p_fp16",  "micro_640p_fp32", "micro_640p_fp16",  "small_320p_fp32",  "small_320p_fp16",
     "small_640p_fp32",  "small_640p_fp16", "medium_320p_fp32", "medium_320p_fp16", "medium_640p_fp32",
     "medium_640p_fp16", "large_320p_fp32", "large_320p_fp16",  "large_640p_fp32",  "large_640p_fp16"},
    "velkaron_anpr_d_v14_",
    {".dat"},
    true};
const Family kOcrV14 = {"download_anpr_ocr_v14_model",
                        "model_name",
                        "Download failed (daomv14)",
                        "def download_anpr_ocr_v14_model(model_name: object) -> list[str]",
                        "download_anpr_ocr_v14_model(model_name) -> [model path, configuration path]",
                        {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"},
                        "velkaron_anpr_r_v14_",
                        {".dat", "_config.dat"}};

constexpr const char *kDecryptText = "Operation failed (df)";

// -------------------------------------------------------------- functions --
// The workers take exactly a str; a subclass is refused on entry.
void require_exact_str(nb::handle value, const char *param) {
    if (!is_exact_str(value)) raise_arg_type(param, "str", value);
}

bool ends_with(const std::string &s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fetch each file in order (all of them, even after an empty answer): one
// file's path, "" when it did not arrive; several files' paths when every
// one arrived, else an empty list.
nb::object fetch(const Family &f, const std::string &name) {
    const bool one = f.suffixes.size() == 1;
    nb::list paths;
    bool complete = true;
    try {
        for (const char *suffix : f.suffixes) {
            nb::str p = internal_download_file(to_str(f.prefix + name + suffix));
            if (one) return p;
            if (PyUnicode_GET_LENGTH(p.ptr()) == 0) complete = false;
            paths.append(p);
        }
    } catch (...) {
        caught_exception();
        return one ? nb::object(nb::str("")) : nb::object(nb::list());
    }
    return complete ? paths : nb::list();
}

nb::object worker(const Family &f, nb::handle arg) {
    require_exact_str(arg, f.param);
    std::string name = utf8(arg);
    if (f.v14_name) {
        if (name.compare(0, 4, "v14_") == 0) name.erase(0, 4);
        if (ends_with(name, ".dat")) name.erase(name.size() - 4);
    }
    for (const char *known : f.names)
        if (name == known) return fetch(f, name);
    return f.suffixes.size() == 1 ? nb::object(nb::str("")) : nb::object(nb::list());
}

// A non-str argument becomes str(arg) when true and "" when false.
nb::object convert_argument(nb::handle arg) {
    if (PyUnicode_Check(arg.ptr())) return nb::borrow(arg);
    return truthy(arg) ? nb::object(nb::str(arg)) : nb::object(nb::str(""));
}

// The public layer: every failure is the family's one ValueError, from None.
nb::object public_download(const Family &f, nb::handle arg) {
    try {
        nb::object answer = worker(f, convert_argument(arg));
        if (answer.is_none() || !truthy(answer)) raise_plain(PyExc_ValueError, f.failure);
        return answer;
    } catch (...) {
        nb::object exc = caught_exception();
        raise_from_none(PyExc_ValueError, f.failure, exc);
    }
}

void def_download(nb::module_ &m, const Family &f) {
    m.def(
        f.function, [&f](nb::handle a) { return public_download(f, a); }, nb::arg(f.param).none(),
        nb::sig(f.signature), f.doc);
}

// ---------------------------------------------------------------- decrypt --
nb::bytes internal_decrypt_file(nb::handle path_in) {
    require_exact_str(path_in, "dat_file_path");
    if (PyUnicode_GET_LENGTH(path_in.ptr()) == 0) return nb::bytes("", 0);
    return decrypt_stored(path_in, path_in);
}

nb::object decrypt_file(nb::handle path) {
    try {
        nb::bytes plain = internal_decrypt_file(convert_argument(path));
        if (plain.size() == 0) raise_plain(PyExc_ValueError, kDecryptText);
        return plain;
    } catch (...) {
        nb::object exc = caught_exception();
        raise_from_none(PyExc_ValueError, kDecryptText, exc);
    }
}

}  // namespace

VELKARON_MODULE(velkaron_anpr_p, m) {
    m.doc() =
        "Model provisioning: per-user model cache, download with update check and offline\n"
        "fallback, and in-memory decryption of cached model files.";

    m.attr("os") = import("os");
    import("urllib.request");
    import("urllib.error");
    m.attr("urllib") = import("urllib");
    m.attr("time") = import("time");
    m.attr("sys") = import("sys");

    m.attr("_ProgressBar") = make_progress_bar_class(m.attr("__name__"));

    m.attr("zv_tessaly") = from_import("velkaron_tessaly", "zv_tessaly");

    nb::list all;
    for (const char *n : {"decrypt_file", "download_anpr_detector_model", "download_anpr_detector_v14_model",
                          "download_anpr_ocr_model", "download_anpr_ocr_v14_model"})
        all.append(n);
    m.attr("__all__") = all;

    keep_embedded_entries();

    // The functions in the order the module creates them.
    def_download(m, kOcrV15);
    m.def("decrypt_file", &decrypt_file, "dat_file_path"_a.none(),
          nb::sig("def decrypt_file(dat_file_path: object) -> bytes"),
          "decrypt_file(dat_file_path) -> bytes: the plain content of a cached model file.");
    for (const Family *f : {&kDetector, &kOcr, &kDetectorV14, &kOcrV14}) def_download(m, *f);
}
