// The deployment settings, held enciphered in the binary and deciphered on
// each use.
#include "provisioning.hpp"

#include <array>
#include <cstring>
#include <embedded_settings.hpp>

namespace velkaron::provisioning {

namespace nb = nanobind;
using namespace nb::literals;

// ------------------------------------------------------ embedded settings --
// The run-time key is rebuilt from the two 16-word sequences kSeq5 and kSeq6
// that deploy/gen_settings.py draws at build time into the generated header:
// fx5 and fx6 mix each into 16 bytes exactly as that script's functions of the
// same names do, and the key is the SHA-512 hex digest of the 32 bytes.
namespace {
constexpr uint32_t kMask = 0xFFFFFFFFu;

void fx5(const uint32_t *seq, unsigned char *out) {
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t a = seq[i];
        uint32_t v = (a ^ (a >> 13)) & kMask;
        v = (v * 0x2C1B3C6Du + i) & kMask;
        out[i] = (unsigned char)((v >> 24) & 0xFF);
    }
}

void fx6(const uint32_t *seq, unsigned char *out) {
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t v = (seq[i] * 0x9E3779B1u) & kMask;
        v ^= v >> 16;
        v = (v + 0x7F4A7C15u * (i + 1)) & kMask;
        out[i] = (unsigned char)((v >> 8) & 0xFF);
    }
}

// The run-time key, rebuilt on every call and never stored.
nb::object generate_rtk() {
    std::array<unsigned char, 32> raw{};
    fx5(embedded::kSeq5, raw.data());
    fx6(embedded::kSeq6, raw.data() + 16);
    nb::bytes material((const char *)raw.data(), raw.size());
    std::memset(raw.data(), 0, raw.size());
    return import("hashlib").attr("sha512")(material).attr("hexdigest")();
}
}  // namespace

namespace {
// The enciphered entries (list of bytes, outside the module dict), leaked: a
// static nb::object would be released after finalisation.
PyObject *g_embedded = nullptr;
}  // namespace

void keep_embedded_entries() {
    nb::list entries;
    for (int i = 0; i < embedded::kEntryCount; ++i) entries.append(nb::bytes(embedded::kEntries[i]));
    g_embedded = entries.release().ptr();
}

std::string decode_embedded_string(int index) {
    try {
        nb::object key = generate_rtk();
        if (!g_embedded || index < 0 || index >= PyList_GET_SIZE(g_embedded)) return "";
        PyObject *entry = PyList_GET_ITEM(g_embedded, index);
        if (!PyBytes_Check(entry)) return "";
        nb::object cipher = global("zv_tessaly")(key);
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(entry), PyBytes_GET_SIZE(entry), "strict");
        if (!text) throw nb::python_error();
        nb::object result = cipher.attr("decrypt_string")(nb::steal(text));
        if (!is_exact_str(result) || PyUnicode_GET_LENGTH(result.ptr()) == 0) return "";
        return utf8(result);
    } catch (...) {
        caught_exception();  // an interrupt must reach the caller, not read as no setting
        return "";
    }
}

}  // namespace velkaron::provisioning
