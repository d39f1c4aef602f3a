"""Security utilities: rotating-key encryption, the key vault and signed tokens.

Keys, encodings and tokens are checked against independent computations made
here with hashlib, hmac, base64 and cryptography's Fernet.
"""
import base64
import gc
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import time
import types
import weakref

import pytest
from cryptography.fernet import Fernet, InvalidToken

from velkaron_anpr import secret

CLASSES = [secret.SecurityEngine, secret.KeyVault, secret.TokenEngine]
HEADER = base64.b64encode(b'{"alg":"HS256","typ":"JWT"}').decode()


def master_key_for(codes):
    s = "".join(map(chr, codes))
    for i in range(100):
        s = hashlib.sha512(s.encode()).hexdigest()
        if i % 10 == 0:
            s = base64.b64encode(s.encode()).decode()
    return s[:32].encode()


def fernet(master_key):
    return Fernet(base64.urlsafe_b64encode(master_key[:32]))


def referents(obj):
    return [r for r in gc.get_referents(obj) if not isinstance(r, type)]


class FakeClock:
    """Stands in for the module's `time`: a settable clock."""

    def __init__(self, t=1_700_000_000.0):
        self.t = t

    def time(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(secret, "time", c)
    return c


@pytest.fixture
def sleeps(monkeypatch):
    """The vault's waits: it sleeps through `time` imported at the call."""
    calls = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls


# ------------------------------------------------------------------ module --


def test_module_attributes_and_settings():
    names = [k for k in vars(secret) if not k.startswith("__") or k == "__all__"]
    assert names == ["__all__", "SecurityEngine", "KeyVault", "TokenEngine", "os", "struct", "hmac",
                     "hashlib", "time", "base64", "Fernet", "master_seed_codes", "vault_seed_codes",
                     "vault_password", "token_signing_key"]
    assert secret.__all__ == ["SecurityEngine", "KeyVault", "TokenEngine"]
    for mod in (os, struct, hmac, hashlib, base64):
        assert getattr(secret, mod.__name__) is mod
    assert secret.Fernet is Fernet
    assert [c.__module__ + "." + c.__qualname__ for c in CLASSES] == [
        "velkaron_anpr.secret.SecurityEngine", "velkaron_anpr.secret.KeyVault",
        "velkaron_anpr.secret.TokenEngine"]
    assert len(secret.master_seed_codes) == 29 and len(secret.vault_seed_codes) == 27
    assert secret.vault_password == b"PlanetFrostyLanterns8150"
    assert type(secret.token_signing_key) is bytes and len(secret.token_signing_key) == 20


def test_signing_key_is_drawn_per_process():
    code = "from velkaron_anpr import secret; print(secret.token_signing_key.hex())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert bytes.fromhex(other.stdout.strip()) != secret.token_signing_key


@pytest.mark.parametrize("cls", CLASSES)
def test_class_shape(cls):
    obj = cls()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    hidden = ["master_key", "encryption_count", "key_history", "_derive_master_key", "_rotate_keys",
              "stored_secrets", "vault_key", "is_locked", "_generate_vault_key", "_encrypt_internal",
              "_decrypt_internal", "active_tokens", "revoked_tokens", "last_cleanup", "_cleanup_tokens"]
    assert not [name for name in hidden if hasattr(obj, name)]
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(x=1)
    assert gc.is_tracked(obj)

    class Sub(cls):
        pass

    sub = Sub()
    sub.me = sub  # a cycle through the subclass's dict: collected, no crash
    ref = weakref.ref(sub)
    del sub
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls, slot", [(secret.SecurityEngine, 0), (secret.KeyVault, 0),
                                       (secret.TokenEngine, 0), (secret.TokenEngine, 1)])
def test_cycle_through_hidden_container_is_collected(cls, slot):
    class Sentinel:
        pass

    obj, sentinel = cls(), Sentinel()
    ref = weakref.ref(sentinel)
    container = referents(obj)[slot]
    if isinstance(container, list):
        container.extend([obj, sentinel])
    else:
        container.update({"self": obj, "sentinel": sentinel})
    del obj, sentinel, container
    gc.collect()
    assert ref() is None


def test_methods_refuse_foreign_self():
    with pytest.raises(TypeError):
        secret.SecurityEngine.decrypt_sensitive_data(object(), b"")
    with pytest.raises(TypeError):
        secret.KeyVault.retrieve_secret(secret.TokenEngine(), "k")


def test_uninitialised_instances_answer_like_unset_fields():
    e = secret.SecurityEngine.__new__(secret.SecurityEngine)
    assert e.decrypt_sensitive_data(secret.SecurityEngine().encrypt_sensitive_data("x")) is None
    with pytest.raises(TypeError):
        e.encrypt_sensitive_data("x")
    v = secret.KeyVault.__new__(secret.KeyVault)
    with pytest.raises(TypeError):
        v.store_secret("k", "v")
    with pytest.raises(TypeError):
        v.retrieve_secret("k")
    t = secret.TokenEngine.__new__(secret.TokenEngine)
    assert t.validate_auth_token(secret.TokenEngine().generate_auth_token("u", "p")) is False
    with pytest.raises(TypeError):
        t.generate_auth_token("u", "p")
    # __init__ brings an allocated-only object into service
    secret.SecurityEngine.__init__(e)
    assert e.decrypt_sensitive_data(e.encrypt_sensitive_data("ok")) == "ok"


# ---------------------------------------------------------- SecurityEngine --


@pytest.mark.parametrize("text", ["", "hello", "번호판 12가 3456", "a\x00b\U0001F697", "x" * 5000])
def test_round_trip_and_token_layout(text):
    e = secret.SecurityEngine()
    t1, t2 = e.encrypt_sensitive_data(text), e.encrypt_sensitive_data(text)
    assert type(t1) is bytes and t1 != t2
    assert e.decrypt_sensitive_data(t1) == text and e.decrypt_sensitive_data(t2.decode()) == text
    f = fernet(master_key_for(secret.master_seed_codes))
    assert f.decrypt(t1) == struct.pack("I", 1) + text.encode()
    assert f.decrypt(t2) == struct.pack("I", 2) + text.encode()


def test_first_count_is_native_order():
    token = secret.SecurityEngine().encrypt_sensitive_data("p")
    plain = fernet(master_key_for(secret.master_seed_codes)).decrypt(token)
    assert plain[:4] == (1).to_bytes(4, sys.byteorder)


def test_seed_setting_is_read_at_construction(monkeypatch):
    before = secret.SecurityEngine()
    codes = [ord(c) for c in "another seed for this deployment"]
    monkeypatch.setattr(secret, "master_seed_codes", codes)
    after = secret.SecurityEngine()
    token = after.encrypt_sensitive_data("t")
    assert fernet(master_key_for(codes)).decrypt(token)[4:] == b"t"
    assert before.decrypt_sensitive_data(token) is None
    assert before.decrypt_sensitive_data(before.encrypt_sensitive_data("t")) == "t"
    monkeypatch.setattr(secret, "master_seed_codes", [0x110000])
    with pytest.raises(ValueError):
        secret.SecurityEngine()


def test_rotation_at_each_thousand(monkeypatch):
    monkeypatch.setattr(secret, "os", types.SimpleNamespace(urandom=lambda n: b"\x07" * n))
    key0 = master_key_for(secret.master_seed_codes)
    key1 = hashlib.sha256(b"\x07" * 32 + key0).digest()
    e = secret.SecurityEngine()
    for _ in range(998):
        e.encrypt_sensitive_data("")
    t999, t1000 = e.encrypt_sensitive_data("a"), e.encrypt_sensitive_data("b")
    assert fernet(key0).decrypt(t999) == struct.pack("I", 999) + b"a"
    with pytest.raises(InvalidToken):
        fernet(key0).decrypt(t1000)
    assert fernet(key1).decrypt(t1000) == struct.pack("I", 1000) + b"b"
    assert (e.decrypt_sensitive_data(t999), e.decrypt_sensitive_data(t1000)) == ("a", "b")
    # __init__ starts over: count 1 under the first key, history emptied
    e.__init__()
    assert fernet(key0).decrypt(e.encrypt_sensitive_data("c"))[:4] == struct.pack("I", 1)
    assert e.decrypt_sensitive_data(t1000) is None


def test_history_trimmed_at_eleventh_rotation():
    e = secret.SecurityEngine()
    kept = {}
    for n in range(1, 11000):
        token = e.encrypt_sensitive_data("")
        if n in (1, 5999, 6000):
            kept[n] = token
    assert len(referents(e)[0]) == 10  # key_history after ten rotations
    assert all(e.decrypt_sensitive_data(t) == "" for t in kept.values())
    e.encrypt_sensitive_data("")  # the 11,000th: keys of rotations 7 to 11 stay
    assert len(referents(e)[0]) == 5
    assert [e.decrypt_sensitive_data(kept[n]) for n in (1, 5999, 6000)] == [None, None, ""]


def test_second_engine_shares_first_key_only():
    a, b = secret.SecurityEngine(), secret.SecurityEngine()
    early = a.encrypt_sensitive_data("early")
    assert b.decrypt_sensitive_data(early) == "early"
    for _ in range(999):
        late = a.encrypt_sensitive_data("late")
    assert a.decrypt_sensitive_data(late) == "late"
    assert b.decrypt_sensitive_data(late) is None


@pytest.mark.parametrize("token", [
    None, 42, b"", "", b"random bytes" * 5, "not a token", [b"x"],
    Fernet(Fernet.generate_key()).encrypt(b"\x01\x00\x00\x00other key"),
    # right key, plaintext that is not UTF-8 after the count
    fernet(master_key_for(secret.master_seed_codes)).encrypt(b"\x01\x00\x00\x00\xff\xfe"),
], ids=["None", "int", "empty-bytes", "empty-str", "random-bytes", "not-a-token", "list", "other-key",
        "not-utf8"])
def test_decrypt_never_raises(token):
    assert secret.SecurityEngine().decrypt_sensitive_data(token) is None


def test_decrypt_tampered_token():
    e = secret.SecurityEngine()
    token = bytearray(e.encrypt_sensitive_data("data"))
    token[40] ^= 1
    assert e.decrypt_sensitive_data(bytes(token)) is None


@pytest.mark.parametrize("data, exc", [(b"bytes", AttributeError), (None, AttributeError), (7, AttributeError),
                                       ("\ud800", UnicodeEncodeError)])
def test_encrypt_refusals_still_count(data, exc):
    e = secret.SecurityEngine()
    with pytest.raises(exc):
        e.encrypt_sensitive_data(data)
    token = e.encrypt_sensitive_data("next")
    assert fernet(master_key_for(secret.master_seed_codes)).decrypt(token)[:4] == struct.pack("I", 2)


def test_method_arity():
    e = secret.SecurityEngine()
    for call in (lambda: e.encrypt_sensitive_data(), lambda: e.encrypt_sensitive_data("a", "b"),
                 lambda: e.encrypt_sensitive_data(data="a"), lambda: e.decrypt_sensitive_data(),
                 lambda: e.decrypt_sensitive_data(b"", b"")):
        with pytest.raises(TypeError, match="argument"):
            call()


def test_interrupt_is_not_swallowed(monkeypatch):
    class Interrupting:
        def __init__(self, key):
            pass

        def decrypt(self, token):
            raise KeyboardInterrupt

    e = secret.SecurityEngine()
    monkeypatch.setattr(secret, "Fernet", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        e.decrypt_sensitive_data(b"x")


# ---------------------------------------------------------------- KeyVault --

PASSWORD = "PlanetFrostyLanterns8150"


@pytest.fixture
def vault(sleeps):
    v = secret.KeyVault()
    assert v.unlock_vault(PASSWORD) is True
    return v


def vault_encode(text):
    key = hashlib.sha384("".join(map(chr, secret.vault_seed_codes)).encode()).digest()
    return "".join(chr(ord(c) ^ key[i % 48]) for i, c in enumerate(text))


def test_new_vault_is_locked():
    v = secret.KeyVault()
    for call in (lambda: v.store_secret("plate", "hello"), lambda: v.retrieve_secret("plate")):
        with pytest.raises(ValueError, match="^Vault is locked$"):
            call()


@pytest.mark.parametrize("key, value", [("plate", "hello"), ("empty", ""), ("hangul", "서울 12가 3456"),
                                        ("long", "0123456789" * 12), ("ctl", "\x00\x7f\u0100\U0010ffff"),
                                        (None, "under None")])
def test_store_and_retrieve(vault, key, value):
    vault.store_secret(key, value)
    assert vault.retrieve_secret(key) == value
    stored = referents(vault)[0]
    assert stored == {key: vault_encode(value)}
    assert vault.retrieve_secret("never stored") is None


def test_store_overwrites_and_keywords(vault):
    vault.store_secret("k", "first")
    vault.store_secret(value="second", key="k")
    assert vault.retrieve_secret("k") == "second"


def test_lock_relock_reopen(vault, sleeps):
    vault.store_secret("plate", "hello")
    assert vault.unlock_vault("wrong") is False
    with pytest.raises(ValueError, match="Vault is locked"):
        vault.retrieve_secret("plate")
    assert vault.unlock_vault("") is False
    assert vault.unlock_vault(PASSWORD) is True
    assert vault.retrieve_secret("plate") == "hello"
    assert sleeps == [0.1] * 4  # fixture's unlock plus these three
    vault.__init__()
    with pytest.raises(ValueError, match="Vault is locked"):
        vault.retrieve_secret("plate")
    assert vault.unlock_vault(PASSWORD) and vault.retrieve_secret("plate") is None


@pytest.mark.parametrize("password, exc", [(None, AttributeError), ("\udc80", UnicodeEncodeError)])
def test_unlock_refusals_before_sleep(vault, sleeps, password, exc):
    sleeps.clear()
    with pytest.raises(exc):
        vault.unlock_vault(password)
    assert sleeps == []
    vault.store_secret("still", "open")  # flag unchanged


def test_vault_password_setting_read_at_unlock(sleeps, monkeypatch):
    v = secret.KeyVault()
    monkeypatch.setattr(secret, "vault_password", "nouvelle clé".encode())
    assert v.unlock_vault(PASSWORD) is False
    assert v.unlock_vault("nouvelle clé") is True


def test_unlock_sleeps_through_time_imported_at_the_call(monkeypatch, sleeps):
    # the module attribute `time` plays no part in the wait
    monkeypatch.setattr(secret, "time", types.SimpleNamespace(time=lambda: 0.0))
    assert secret.KeyVault().unlock_vault("x") is False
    assert sleeps == [0.1]


@pytest.mark.parametrize("call, name, got", [
    (lambda v: v.unlock_vault(b"pw"), "master_password", "bytes"),
    (lambda v: v.store_secret(1, "v"), "key", "int"),
    (lambda v: v.store_secret("k", b"v"), "value", "bytes"),
    (lambda v: v.retrieve_secret(type("S", (str,), {})("k")), "key", "S"),
])
def test_vault_argument_types(call, name, got):
    v = secret.KeyVault()  # locked: the type test comes first
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        call(v)


def test_vault_value_none_stores_nothing(vault):
    with pytest.raises(TypeError):
        vault.store_secret("k", None)
    assert vault.retrieve_secret("k") is None


def test_vault_arity(vault):
    for call, msg in [(lambda: vault.store_secret("k"), "missing 1 required positional argument: 'value'"),
                      (lambda: vault.store_secret("k", "v", "x"), "takes 3 positional arguments but 4"),
                      (lambda: vault.store_secret("k", key="j"), "multiple values for argument 'key'"),
                      (lambda: vault.store_secret("k", val="v"), "unexpected keyword argument 'val'"),
                      (lambda: vault.retrieve_secret(key="k"), "takes no keyword arguments")]:
        with pytest.raises(TypeError, match=msg):
            call()


def test_secret_comparisons_use_compare_digest(sleeps, monkeypatch):
    calls = []

    def compare_digest(a, b):
        calls.append((a, b))
        return hmac.compare_digest(a, b)

    monkeypatch.setattr(secret, "hmac", types.SimpleNamespace(new=hmac.new, compare_digest=compare_digest))
    secret.KeyVault().unlock_vault("wrong")
    assert calls == [(hashlib.sha512(b"wrong").hexdigest(), hashlib.sha512(secret.vault_password).hexdigest())]
    calls.clear()
    t = secret.TokenEngine()
    token = t.generate_auth_token("u", "p")
    assert t.validate_auth_token(token)
    assert calls == [(token.split(".")[2], token.split(".")[2])]


# ------------------------------------------------------------- TokenEngine --


def split_token(token):
    header, payload, sig = token.split(".")
    return header, base64.b64decode(payload, validate=True).decode(), sig


def signature_of(token, key=None):
    header, payload, _ = token.split(".")
    key = secret.token_signing_key if key is None else key
    return hmac.new(key, f"{header}.{payload}".encode(), hashlib.sha256).hexdigest()


@pytest.mark.parametrize("username, written", [
    ("alice", "alice"), ("a.b.c", "a.b.c"), ('say "hi"', 'say \\"hi\\"'), ("back\\slash", "back\\\\slash"),
    ("tab\tnl\n\x01", "tab\\tnl\\n\\u0001"), ("김철수 \u2028\x7f", "김철수 \u2028\x7f"), ("", ""), (None, "None"),
])
def test_token_format(clock, username, written):
    clock.t = 1_700_000_123.9
    t = secret.TokenEngine()
    token = t.generate_auth_token(username, "ignored")
    header, payload, sig = split_token(token)
    assert header == HEADER and len(header) == 36
    assert payload == '{"user":"' + written + '","exp":1700003723}'
    assert json.loads(payload) == {"user": "None" if username is None else username, "exp": 1700003723}
    assert len(sig) == 64 and sig == signature_of(token)
    assert t.validate_auth_token(token) is True
    assert referents(t)[0] == {username: token}


def test_tokens_verify_across_engines_and_keys(monkeypatch):
    a, b = secret.TokenEngine(), secret.TokenEngine()
    token = a.generate_auth_token("bob", "pw")
    assert b.validate_auth_token(token) is True
    monkeypatch.setattr(secret, "token_signing_key", os.urandom(20))
    assert a.validate_auth_token(token) is False
    fresh = a.generate_auth_token("bob", "pw")
    assert token.split(".")[2] != fresh.split(".")[2] and a.validate_auth_token(fresh)
    assert fresh.split(".")[2] == signature_of(fresh)


def test_any_changed_character_fails():
    t = secret.TokenEngine()
    token = t.generate_auth_token("plate-reader", "pw")
    for i, ch in enumerate(token):
        for repl in {"A", "a", "0", "."} - {ch}:
            assert t.validate_auth_token(token[:i] + repl + token[i + 1:]) is False, (i, repl)


@pytest.mark.parametrize("mangle", [
    lambda tok: None, lambda tok: "", lambda tok: ".".join(tok.split(".")[:2]), lambda tok: tok + ".x",
    lambda tok: tok + ".", lambda tok: tok.upper(), lambda tok: tok[:-64] + tok[-64:].upper(),
    lambda tok: tok[:-1] + "é", lambda tok: tok[:-2],
])
def test_malformed_tokens_are_refused(mangle):
    t = secret.TokenEngine()
    assert t.validate_auth_token(mangle(t.generate_auth_token("u", "p"))) is False


@pytest.mark.parametrize("payload", [b"not json", b"[1, 2]", b'{"exp": "9999999999"}', b'{"user": "x"}',
                                     b'{"exp": true}', b"\xff\xfe", b'{"exp": 9999999999.5}'])
def test_signed_but_unusable_payloads(payload):
    body = f"{HEADER}.{base64.b64encode(payload).decode()}"
    token = f"{body}.{hmac.new(secret.token_signing_key, body.encode(), hashlib.sha256).hexdigest()}"
    assert secret.TokenEngine().validate_auth_token(token) is (payload == b'{"exp": 9999999999.5}')


def test_expiry(clock):
    t = secret.TokenEngine()
    token = t.generate_auth_token("u", "p")
    clock.t += 3599.5
    assert t.validate_auth_token(token) is True
    clock.t += 0.5  # now equals the expiry: no longer greater
    assert t.validate_auth_token(token) is False


def test_reissue_replaces_active_token(clock):
    t = secret.TokenEngine()
    first = t.generate_auth_token("u", "p")
    clock.t += 1
    second = t.generate_auth_token("u", "other")
    assert first != second and referents(t)[0] == {"u": second}
    assert t.validate_auth_token(first) and t.validate_auth_token(second)


def test_cleanup_at_most_once_an_hour(clock):
    t = secret.TokenEngine()
    start = clock.t
    clock.t = start + 3600
    token = t.generate_auth_token("u", "p")
    assert t.validate_auth_token(token) and referents(t)[0] == {"u": token}  # exactly an hour: no cleanup
    clock.t = start + 3600.5
    assert t.validate_auth_token("bad") is False and referents(t)[0] == {"u": token}  # refused: no cleanup
    assert t.validate_auth_token(token) and referents(t)[0] == {}
    again = t.generate_auth_token("v", "p")
    clock.t = start + 7199
    assert t.validate_auth_token(again) and referents(t)[0] == {"v": again}
    assert referents(t)[1] == []


@pytest.mark.parametrize("call, name, got", [
    (lambda t: t.generate_auth_token(b"u", "p"), "username", "bytes"),
    (lambda t: t.generate_auth_token("u", 5), "password", "int"),
    (lambda t: t.validate_auth_token(b"a.b.c"), "token", "bytes"),
])
def test_token_argument_types(call, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        call(secret.TokenEngine())


def test_token_user_not_encodable_records_nothing():
    t = secret.TokenEngine()
    with pytest.raises(UnicodeEncodeError):
        t.generate_auth_token("\ud800", "p")
    assert referents(t)[0] == {}
    assert secret.TokenEngine().generate_auth_token(password=None, username="kw")


def test_token_arity():
    t = secret.TokenEngine()
    for call in (lambda: t.generate_auth_token("u"), lambda: t.generate_auth_token("u", "p", "x"),
                 lambda: t.generate_auth_token("u", "p", user="x"), lambda: t.validate_auth_token(),
                 lambda: t.validate_auth_token(token="x")):
        with pytest.raises(TypeError):
            call()
