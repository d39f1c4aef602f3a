// velkaron_anpr.secret: text encryption under rotating keys (SecurityEngine), a
// password-guarded key vault (KeyVault) and HMAC-signed authentication tokens
// (TokenEngine). Everything lives in the objects' memory: nothing is written,
// printed or read from the environment.
//
// The standard-library modules, Fernet and the four settings are module
// attributes looked up at each use, so a deployment (or a test) can replace
// them and every later call sees the new value.
#include <climits>
#include <string>
#include <vector>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;
using namespace nb::literals;

namespace {

// Defaults of the seed settings. A deployment assigns its own lists to
// `master_seed_codes` / `vault_seed_codes` before making engines.
constexpr char kMasterSeed[] = "velkaron/secret/master-seed/1";  // 29 codes
constexpr char kVaultSeed[] = "velkaron/secret/vault/seed1";     // 27 codes
static_assert(sizeof(kMasterSeed) - 1 == 29 && sizeof(kVaultSeed) - 1 == 27, "seed lengths");
constexpr char kVaultPassword[] = "PlanetFrostyLanterns8150";
constexpr int kSigningKeyBytes = 20;

constexpr char kHeaderJson[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
constexpr char kVaultLocked[] = "Vault is locked";
constexpr int32_t kRotateEvery = 1000;
constexpr Py_ssize_t kHistoryMax = 10, kHistoryKeep = 5, kRevokedKeep = 100;
constexpr double kTokenLifetime = 3600.0, kCleanupEvery = 3600.0;

// obj.encode(): UTF-8 for a str; AttributeError for anything without `encode`.
nb::object encode(nb::handle obj) { return obj.attr("encode")(); }

// obj[start:stop] with Python's own slicing (and its error for None).
nb::object slice(nb::handle obj, Py_ssize_t start, Py_ssize_t stop) {
    nb::object lo = start == PY_SSIZE_T_MIN ? nb::none() : nb::steal(PyLong_FromSsize_t(start));
    nb::object hi = stop == PY_SSIZE_T_MAX ? nb::none() : nb::steal(PyLong_FromSsize_t(stop));
    nb::object s = check(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return check(PyObject_GetItem(obj.ptr(), s.ptr()));
}

nb::object join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle p : pieces) parts.append(p);
    return nb::str("").attr("join")(parts);
}

nb::object hexdigest(const char *algorithm, nb::handle data) {
    return global("hashlib").attr(algorithm)(data).attr("hexdigest")();
}

bool compare_digest(nb::handle a, nb::handle b) {
    return truthy(global("hmac").attr("compare_digest")(a, b));
}

// A seed setting (a list of character codes) turned into its text: each code
// through chr(), joined in order. The text is never kept.
nb::object seed_text(const char *setting) {
    nb::object codes = global(setting);
    nb::object chr = global("chr");
    nb::list chars;
    nb::object it = check(PyObject_GetIter(codes.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object code = nb::steal(item);
        chars.append(chr(code));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("").attr("join")(chars);
}

nb::list codes_list(const char *text) {
    nb::list out;
    for (const char *c = text; *c; ++c) out.append((int)(unsigned char)*c);
    return out;
}

// -------------------------------------------------------------- arguments --
// Exact str or None; anything else is refused before any work is done.
void check_str_arg(nb::handle value, const char *name) {
    if (value.is_none() || is_exact_str(value)) return;
    raise_arg_type(name, "str", value);
}

// An instance made by `cls.__new__(cls)` answers with its fields'
// pre-construction values (None / 0), as the uninitialised object would.
// --------------------------------------------------------- SecurityEngine --
struct SecurityEngine : Lifecycle {
    nb::object master_key = nb::none();   // bytes, 32
    int32_t encryption_count = 0;         // calls of encrypt_sensitive_data
    nb::object key_history = nb::none();  // retired master keys, oldest first
};
constexpr nb::object SecurityEngine::*kSecurityEngineObjects[] = {&SecurityEngine::key_history};
using SecurityEngineClass = ExtensionClass<SecurityEngine, kSecurityEngineObjects>;

nb::object derive_master_key() {
    nb::object s = seed_text("master_seed_codes");
    for (int i = 0; i < 100; ++i) {
        s = hexdigest("sha512", encode(s));
        if (i % 10 == 0) s = global("base64").attr("b64encode")(encode(s)).attr("decode")();
    }
    return encode(slice(s, 0, 32));
}

void rotate_keys(SecurityEngine &e) {
    nb::object history = e.key_history, old_key = e.master_key;
    history.attr("append")(old_key);
    // A list slice is a new list: the most recently retired keys.
    if (nb::len(history) > (size_t)kHistoryMax) e.key_history = slice(history, -kHistoryKeep, PY_SSIZE_T_MAX);
    nb::object fresh = global("os").attr("urandom")(32);
    nb::object material = check(PyNumber_Add(fresh.ptr(), old_key.ptr()));
    e.master_key = global("hashlib").attr("sha256")(material).attr("digest")();
}

nb::object fernet_for(nb::handle master_key) {
    nb::object key = global("base64").attr("urlsafe_b64encode")(slice(master_key, 0, 32));
    return global("Fernet")(key);
}

void se_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    bind_none("SecurityEngine", args, kwargs);
    SecurityEngineClass::state(self, "__init__");
    SecurityEngineClass::construct(self, [](SecurityEngine &e) {
        e.master_key = derive_master_key();
        e.encryption_count = 0;
        e.key_history = nb::list();
    });
}

nb::object se_encrypt(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle data = bind_one("SecurityEngine.encrypt_sensitive_data", args, kwargs);
    SecurityEngine &e = SecurityEngineClass::state(self, "encrypt_sensitive_data");
    // The count is a signed 32-bit field: refuse rather than wrap into a
    // negative count that the unsigned prefix cannot carry.
    if (e.encryption_count == INT32_MAX)
        raise_plain(PyExc_OverflowError, "encryption count exhausted; construct a new engine");
    int32_t count = ++e.encryption_count;
    if (count % kRotateEvery == 0) rotate_keys(e);
    nb::object fernet = fernet_for(e.master_key);
    nb::object prefix = global("struct").attr("pack")("I", count);
    nb::object plain = check(PyNumber_Add(prefix.ptr(), encode(data).ptr()));
    return fernet.attr("encrypt")(plain);
}

nb::object se_decrypt(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle token = bind_one("SecurityEngine.decrypt_sensitive_data", args, kwargs);
    SecurityEngine &e = SecurityEngineClass::state(self, "decrypt_sensitive_data");
    try {
        nb::list candidates;
        candidates.append(e.master_key);
        nb::object history = e.key_history;
        candidates.attr("extend")(history);
        // A tuple holds its keys whatever the Python code run for each key
        // (Fernet, base64) does: a list's borrowed items could go meanwhile.
        nb::tuple keys = nb::steal<nb::tuple>(PySequence_Tuple(candidates.ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        for (nb::handle key : keys) {
            nb::object plain;
            try {
                plain = fernet_for(key).attr("decrypt")(token);
            } catch (...) {
                caught_exception();  // only Exception: an interrupt still leaves
                continue;
            }
            return slice(plain, 4, PY_SSIZE_T_MAX).attr("decode")("utf-8");
        }
    } catch (...) {
        caught_exception();
    }
    return nb::none();
}

// --------------------------------------------------------------- KeyVault --
struct KeyVault : Lifecycle {
    nb::object stored_secrets = nb::none();  // dict: key -> encoded value
    nb::object vault_key = nb::none();       // bytes, 48
    bool is_locked = false;
};
constexpr nb::object KeyVault::*kKeyVaultObjects[] = {&KeyVault::stored_secrets};
using KeyVaultClass = ExtensionClass<KeyVault, kKeyVaultObjects>;

nb::object generate_vault_key() {
    return global("hashlib").attr("sha384")(encode(seed_text("vault_seed_codes"))).attr("digest")();
}

// XOR of each code point's low byte with the key byte at its position modulo
// the key length; its own inverse.
nb::object xor_text(const KeyVault &v, nb::handle data) {
    nb::object key = v.vault_key;
    if (!PyBytes_Check(key.ptr()))
        raise_plain(PyExc_TypeError, "'" + velkaron::py::type_name(key) + "' object is not subscriptable");
    if (!PyUnicode_Check(data.ptr()))
        raise_plain(PyExc_TypeError, "object of type '" + velkaron::py::type_name(data) + "' has no len()");
    const auto *kb = (const unsigned char *)PyBytes_AS_STRING(key.ptr());
    Py_ssize_t klen = PyBytes_GET_SIZE(key.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(data.ptr());
    if (n > 0 && klen == 0) raise_plain(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    int kind = PyUnicode_KIND(data.ptr());
    const void *src = PyUnicode_DATA(data.ptr());
    std::vector<Py_UCS4> out((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t)i] = PyUnicode_READ(kind, src, i) ^ kb[i % klen];
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
}
nb::object encrypt_internal(const KeyVault &v, nb::handle data) { return xor_text(v, data); }
nb::object decrypt_internal(const KeyVault &v, nb::handle data) { return encrypt_internal(v, data); }

void kv_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    bind_none("KeyVault", args, kwargs);
    KeyVaultClass::state(self, "__init__");
    KeyVaultClass::construct(self, [](KeyVault &v) {
        v.stored_secrets = nb::dict();
        v.vault_key = generate_vault_key();
        v.is_locked = true;
    });
}

bool kv_unlock(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle password = bind_one("KeyVault.unlock_vault", args, kwargs);
    check_str_arg(password, "master_password");
    KeyVault &v = KeyVaultClass::state(self, "unlock_vault");
    nb::object given = hexdigest("sha512", encode(password));
    // Every attempt waits, whatever the password, before the comparison; the
    // wait comes from `time` imported here, not the module attribute.
    import("time").attr("sleep")(0.1);
    nb::object expected = hexdigest("sha512", global("vault_password"));
    bool ok = compare_digest(given, expected);
    v.is_locked = !ok;
    return ok;
}

void kv_store(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const char *const kParams[] = {"key", "value"};
    auto [key, value] = bind_python("KeyVault.store_secret", kParams, 2, args, kwargs);
    check_str_arg(key, "key");
    check_str_arg(value, "value");
    KeyVault &v = KeyVaultClass::state(self, "store_secret");
    if (v.is_locked) raise_plain(PyExc_ValueError, kVaultLocked);
    nb::object encoded = encrypt_internal(v, value);
    nb::object secrets = v.stored_secrets;
    if (PyObject_SetItem(secrets.ptr(), key.ptr(), encoded.ptr()) < 0) throw nb::python_error();
}

nb::object kv_retrieve(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle key = bind_one("KeyVault.retrieve_secret", args, kwargs);
    check_str_arg(key, "key");
    KeyVault &v = KeyVaultClass::state(self, "retrieve_secret");
    if (v.is_locked) raise_plain(PyExc_ValueError, kVaultLocked);
    nb::object secrets = v.stored_secrets;
    int found = PySequence_Contains(secrets.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    if (!found) return nb::none();
    return decrypt_internal(v, check(PyObject_GetItem(secrets.ptr(), key.ptr())));
}

// ------------------------------------------------------------ TokenEngine --
struct TokenEngine : Lifecycle {
    nb::object active_tokens = nb::none();   // dict: user name -> last token
    nb::object revoked_tokens = nb::none();  // list of refused tokens
    double last_cleanup = 0.0;               // time of construction or last cleanup
};
constexpr nb::object TokenEngine::*kTokenEngineObjects[] = {&TokenEngine::active_tokens,
                                                            &TokenEngine::revoked_tokens};
using TokenEngineClass = ExtensionClass<TokenEngine, kTokenEngineObjects>;

nb::object b64text(nb::handle data) { return global("base64").attr("b64encode")(data).attr("decode")(); }

nb::object signature(nb::handle header, nb::handle payload) {
    nb::object signing_input = encode(join({header, nb::str("."), payload}));
    return global("hmac")
        .attr("new")(global("token_signing_key"), signing_input, global("hashlib").attr("sha256"))
        .attr("hexdigest")();
}

// The user name as the content of a JSON string (quote, backslash and control
// characters escaped, nothing else touched), so no name can add members.
nb::object json_string_content(nb::handle username) {
    if (username.is_none()) return nb::str("None");
    nb::object quoted = import("json").attr("dumps")(username, "ensure_ascii"_a = false);
    return slice(quoted, 1, -1);
}

void cleanup_tokens(TokenEngine &t) {
    nb::object active = t.active_tokens;  // owned while clear() drops its items
    active.attr("clear")();
    t.revoked_tokens = slice(t.revoked_tokens, -kRevokedKeep, PY_SSIZE_T_MAX);
    t.last_cleanup = now();
}

void te_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    bind_none("TokenEngine", args, kwargs);
    TokenEngineClass::state(self, "__init__");
    TokenEngineClass::construct(self, [](TokenEngine &t) {
        t.active_tokens = nb::dict();
        t.revoked_tokens = nb::list();
        t.last_cleanup = now();
    });
}

nb::object te_generate(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const char *const kParams[] = {"username", "password"};
    auto [username, password] = bind_python("TokenEngine.generate_auth_token", kParams, 2, args, kwargs);
    check_str_arg(username, "username");
    check_str_arg(password, "password");
    TokenEngine &t = TokenEngineClass::state(self, "generate_auth_token");
    nb::object header = b64text(nb::bytes(kHeaderJson, sizeof(kHeaderJson) - 1));
    nb::object exp = check(PyNumber_Long(global("time").attr("time")().ptr()));
    nb::object exp_text = nb::str(check(PyNumber_Add(exp.ptr(), nb::int_((int)kTokenLifetime).ptr())));
    nb::object payload_text = join({nb::str("{\"user\":\""), json_string_content(username),
                                    nb::str("\",\"exp\":"), exp_text, nb::str("}")});
    nb::object payload = b64text(encode(payload_text));
    nb::object token = join({header, nb::str("."), payload, nb::str("."), signature(header, payload)});
    nb::object active = t.active_tokens;
    if (PyObject_SetItem(active.ptr(), username.ptr(), token.ptr()) < 0) throw nb::python_error();
    return token;
}

bool te_validate(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle token = bind_one("TokenEngine.validate_auth_token", args, kwargs);
    check_str_arg(token, "token");
    TokenEngine &t = TokenEngineClass::state(self, "validate_auth_token");
    try {
        nb::object parts = token.attr("split")(".");
        if (nb::len(parts) != 3) return false;
        nb::object header = parts[0], payload = parts[1], sig = parts[2];
        if (!compare_digest(signature(header, payload), sig)) return false;
        nb::object raw = global("base64").attr("b64decode")(payload);
        nb::object body = import("json").attr("loads")(raw.attr("decode")("utf-8"));
        if (!PyDict_Check(body.ptr())) return false;
        PyObject *exp = PyDict_GetItemString(body.ptr(), "exp");  // borrowed
        if (!exp || PyBool_Check(exp) || !(PyLong_Check(exp) || PyFloat_Check(exp))) return false;
        nb::object exp_ref = nb::borrow(exp);
        nb::object current = global("time").attr("time")();
        if (!truthy(check(PyObject_RichCompare(exp_ref.ptr(), current.ptr(), Py_GT)))) return false;
        nb::object revoked = t.revoked_tokens;
        int refused = PySequence_Contains(revoked.ptr(), token.ptr());
        if (refused < 0) throw nb::python_error();
        if (refused) return false;
        if (now() - t.last_cleanup > kCleanupEvery) cleanup_tokens(t);
        return true;
    } catch (...) {
        caught_exception();  // only Exception: an interrupt still leaves
    }
    return false;
}

}  // namespace

VELKARON_MODULE(secret, m) {
    m.doc() =
        "Security utilities: SecurityEngine (Fernet encryption under a master key replaced\n"
        "every 1000 encryptions), KeyVault (XOR-encoded values behind the vault password)\n"
        "and TokenEngine (HMAC-SHA256-signed tokens valid for one hour).\n\n"
        "Settings, read at each use: master_seed_codes, vault_seed_codes (lists of character\n"
        "codes), vault_password (bytes) and token_signing_key (bytes; drawn from os.urandom\n"
        "when the module loads, so tokens verify within this process only unless a\n"
        "deployment assigns its own key).";

    // Imported in this order before anything is bound; a failure fails the import.
    nb::object os_mod = import("os"), struct_mod = import("struct"), hmac_mod = import("hmac"),
               hashlib_mod = import("hashlib"), time_mod = import("time"), base64_mod = import("base64");
    nb::object fernet = import("cryptography.fernet").attr("Fernet");
    nb::list all;
    for (const char *name : {"SecurityEngine", "KeyVault", "TokenEngine"}) all.append(nb::str(name));
    m.attr("__all__") = all;

    nb::class_<SecurityEngine>(m, "SecurityEngine", nb::type_slots(SecurityEngineClass::slots),
                               "Encrypts text into Fernet tokens under a master key that is replaced\n"
                               "every 1000 encryptions; the last retired keys still decrypt.")
        .def("__init__", &se_init, nb::sig("def __init__(self) -> None"))
        .def("encrypt_sensitive_data", &se_encrypt,
             nb::sig("def encrypt_sensitive_data(self, data: str, /) -> bytes"),
             "encrypt_sensitive_data(data) -> bytes\n\nFernet token of the 4-byte count and the UTF-8 text.")
        .def("decrypt_sensitive_data", &se_decrypt,
             nb::sig("def decrypt_sensitive_data(self, encrypted_data: bytes | str, /) -> str | None"),
             "decrypt_sensitive_data(encrypted_data) -> str | None\n\n"
             "The text of a token made under a key the engine still holds; None otherwise.");

    nb::class_<KeyVault>(m, "KeyVault", nb::type_slots(KeyVaultClass::slots),
                         "Keeps text values in memory behind the vault password; starts locked.")
        .def("__init__", &kv_init, nb::sig("def __init__(self) -> None"))
        .def("unlock_vault", &kv_unlock, nb::sig("def unlock_vault(self, master_password: str, /) -> bool"),
             "unlock_vault(master_password) -> bool\n\n"
             "Opens the vault for the right password and locks it for any other.")
        .def("store_secret", &kv_store, nb::sig("def store_secret(self, key: str, value: str) -> None"),
             "store_secret(key, value) -> None")
        .def("retrieve_secret", &kv_retrieve, nb::sig("def retrieve_secret(self, key: str, /) -> str | None"),
             "retrieve_secret(key) -> str | None\n\nThe value stored under key, or None.");

    nb::class_<TokenEngine>(m, "TokenEngine", nb::type_slots(TokenEngineClass::slots),
                            "Issues and checks HMAC-SHA256-signed tokens valid for one hour.")
        .def("__init__", &te_init, nb::sig("def __init__(self) -> None"))
        .def("generate_auth_token", &te_generate,
             nb::sig("def generate_auth_token(self, username: str, password: str) -> str"),
             "generate_auth_token(username, password) -> str")
        .def("validate_auth_token", &te_validate,
             nb::sig("def validate_auth_token(self, token: str, /) -> bool"),
             "validate_auth_token(token) -> bool\n\n"
             "True for a well-formed, correctly signed, unexpired token.");

    m.attr("os") = os_mod;
    m.attr("struct") = struct_mod;
    m.attr("hmac") = hmac_mod;
    m.attr("hashlib") = hashlib_mod;
    m.attr("time") = time_mod;
    m.attr("base64") = base64_mod;
    m.attr("Fernet") = fernet;

    m.attr("master_seed_codes") = codes_list(kMasterSeed);
    m.attr("vault_seed_codes") = codes_list(kVaultSeed);
    m.attr("vault_password") = nb::bytes(kVaultPassword, sizeof(kVaultPassword) - 1);
    // No built-in signing key: a fresh one per process. Deployments that verify
    // tokens across processes assign their own 20-byte key.
    m.attr("token_signing_key") = os_mod.attr("urandom")(kSigningKeyBytes);
}
