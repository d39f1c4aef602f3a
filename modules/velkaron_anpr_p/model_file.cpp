// The model file rule: what a stored file decrypts to, under the name it is
// kept under, and when a download counts as a model file.
#include "provisioning.hpp"

#include <cstring>
#include <string>

namespace velkaron::provisioning {

namespace nb = nanobind;
using namespace nb::literals;

namespace {
nb::bytes read_whole(nb::handle path) {
    nb::object data = with_file(path, "rb", [](nb::handle fh) { return fh.attr("read")(); });
    if (!PyBytes_Check(data.ptr())) raise_plain(PyExc_TypeError, "file content is not bytes");
    return nb::borrow<nb::bytes>(data);
}

// The installed library allows the version-2 form unless its leading version
// number reads below 2; an unreadable version does not rule it out.
bool library_allows_v2() {
    try {
        nb::object version = import("velkaron_tessaly").attr("__version__");
        nb::object major = py_int(version.attr("split")(".")[0]);
        nb::object two = nb::int_(2);
        int r = PyObject_RichCompareBool(major.ptr(), two.ptr(), Py_GE);
        if (r < 0) throw nb::python_error();
        return r == 1;
    } catch (...) {
        caught_exception();  // an interrupt must reach the caller, not decide the form
        return true;
    }
}

}  // namespace

// The plain content of the model file stored at `content_path` under the
// name `name_path`: the version test, the key parts and (version 2) the base
// name all follow the name. decrypt_file reads a file under its own name; a
// download is checked under the cached name it is about to take. Empty bytes
// for a library answer of None.
nb::bytes decrypt_stored(nb::handle content_path, nb::handle name_path) {
    std::string key = decode_embedded_string(kKeyFirst);
    std::string key_second = decode_embedded_string(kKeySecond);
    nb::bytes content = read_whole(content_path);
    std::string marker = decode_embedded_string(kMarker);
    bool v2 = (size_t)content.size() >= marker.size() &&
              std::memcmp(content.c_str(), marker.data(), marker.size()) == 0;
    v2 = v2 && library_allows_v2();
    if (v2) key += key_second;
    nb::object cipher = global("zv_tessaly")(to_str(key));
    nb::object result =
        v2 ? cipher.attr("decrypt_data")(content, global("os").attr("path").attr("basename")(name_path))
           : cipher.attr("decrypt_data")(content);
    if (result.is_none()) return nb::bytes("", 0);
    if (!is_exact_bytes(result)) raise_expected("bytes", result);
    return nb::borrow<nb::bytes>(result);
}

// A downloaded body takes the cached name only if it opens as the model file
// of that name: an error page answered with 200, a body cut without any
// error, or one shorter than the server sent, does not. The failure takes the
// path of any other download error.
void check_model_file(nb::handle body_path, nb::handle cached_path) {
    try {
        nb::bytes plain = decrypt_stored(body_path, cached_path);
        if (plain.size() == 0) raise_plain(PyExc_ValueError, "empty content");
    } catch (...) {
        nb::object exc = caught_exception();
        raise_in_handler(PyExc_ValueError,
                         "downloaded file is not a model file (" + utf8(str_prefix(exc, 50)) + ")", exc);
    }
}

}  // namespace velkaron::provisioning
