"""Stand-in for the model-file decryption library.

Model files and settings are sealed with AES-256-GCM under a key derived from a
key text, so a wrong key, a changed byte or (version 2) a wrong file name is
refused rather than decrypted into garbage.

Model file layout (all integers big-endian)::

    prefix | ciphertext+tag | nonce (12) | len(prefix) (u32) | b"VT" | version (1 byte)

Version 1 has an empty prefix. Version 2 begins with the deployment's content
marker (the prefix) and binds the file's base name: the associated data is
``base_name.encode() + b"\\0" + prefix``. Version-1 content is read with
``decrypt_data(content)``, version-2 content with ``decrypt_data(content, base_name)``.

Settings are text: ``"vt1:" + urlsafe_b64(nonce + ciphertext+tag)``.
"""

import base64
import hashlib
import os
import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

__version__ = "2.0.0"
__all__ = ["zv_tessaly", "encrypt_data", "encrypt_string", "TessalyError"]

_NONCE = 12
_TRAILER = struct.Struct(">I2sB")
_MAGIC = b"VT"
_STRING_PREFIX = "vt1:"


class TessalyError(ValueError):
    """Content that cannot be opened with the given key (or name)."""


def _derive(key):
    if not isinstance(key, str):
        raise TypeError("key must be str, not %s" % type(key).__name__)
    if not key:
        raise TessalyError("empty key")
    return hashlib.sha256(b"velkaron-tessaly\0" + key.encode("utf-8")).digest()


def _aad(base_name, prefix):
    return base_name.encode("utf-8") + b"\0" + prefix


def encrypt_data(plain, key, base_name=None, marker=None):
    """Seal ``plain`` (bytes) as a model file.

    Without ``base_name`` the result is version 1. With ``base_name`` and
    ``marker`` (text) it is version 2: it begins with the marker's UTF-8 bytes
    and opens only under the same base name.
    """
    aes = AESGCM(_derive(key))
    nonce = os.urandom(_NONCE)
    if base_name is None:
        prefix, version, aad = b"", 1, None
    else:
        if not marker:
            raise ValueError("version-2 content needs a non-empty marker")
        prefix, version = marker.encode("utf-8"), 2
        aad = _aad(base_name, prefix)
    sealed = aes.encrypt(nonce, bytes(plain), aad)
    return prefix + sealed + nonce + _TRAILER.pack(len(prefix), _MAGIC, version)


def encrypt_string(plain, key):
    """Seal a setting text; the result is ASCII text for ``decrypt_string``."""
    aes = AESGCM(_derive(key))
    nonce = os.urandom(_NONCE)
    sealed = aes.encrypt(nonce, plain.encode("utf-8"), b"setting")
    return _STRING_PREFIX + base64.urlsafe_b64encode(nonce + sealed).decode("ascii")


class zv_tessaly:
    """Opens model files and settings sealed under one key text."""

    __slots__ = ("_key",)

    def __init__(self, key):
        self._key = _derive(key)

    def __repr__(self):
        return "<zv_tessaly>"

    def decrypt_data(self, content, base_name=None):
        content = bytes(content)
        if len(content) < _TRAILER.size + _NONCE + 16:
            raise TessalyError("content too short")
        prefix_len, magic, version = _TRAILER.unpack(content[-_TRAILER.size:])
        if magic != _MAGIC or version not in (1, 2):
            raise TessalyError("not a sealed model file")
        body = content[:-_TRAILER.size]
        nonce = body[-_NONCE:]
        if prefix_len > len(body) - _NONCE:
            raise TessalyError("corrupt content")
        prefix, sealed = body[:prefix_len], body[prefix_len:-_NONCE]
        if version == 1:
            if base_name is not None or prefix_len:
                raise TessalyError("version-1 content takes no base name")
            aad = None
        else:
            if base_name is None:
                raise TessalyError("version-2 content needs its base name")
            aad = _aad(str(base_name), prefix)
        try:
            return AESGCM(self._key).decrypt(nonce, sealed, aad)
        except InvalidTag:
            raise TessalyError("authentication failed") from None

    def decrypt_string(self, text):
        if not isinstance(text, str) or not text.startswith(_STRING_PREFIX):
            raise TessalyError("not a sealed setting")
        try:
            raw = base64.urlsafe_b64decode(text[len(_STRING_PREFIX):].encode("ascii"))
            return AESGCM(self._key).decrypt(raw[:_NONCE], raw[_NONCE:], b"setting").decode("utf-8")
        except (InvalidTag, ValueError):
            raise TessalyError("authentication failed") from None
