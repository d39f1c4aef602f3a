"""Encipher the deployment settings into a C++ header.

usage: gen_settings.py SETTINGS.json OUT.hpp [TESSALY_DIR]

TESSALY_DIR, when given, is searched first for ``velkaron_tessaly`` (the
build passes the stand-in's folder); the rest of the path is the running
interpreter's own, so a build environment's packages stay importable.

Draws fresh run-time key sequences, derives the run-time key exactly as the
provisioning module rebuilds it (see ``runtime_key``), and enciphers each
setting with ``velkaron_tessaly.encrypt_string`` under that key. The header
holds only the sequences and the enciphered entries: no plain setting.
"""

import hashlib
import json
import secrets
import sys

# Positions of the settings in the module's embedded list; 2 and 3 are fillers.
POSITIONS = {0: "model_key_first", 1: "model_key_second", 4: "base_url", 5: "v2_marker"}
ENTRY_COUNT = 6
MASK32 = 0xFFFFFFFF


def fx5(seq):
    """First half of the key string: 16 bytes mixed from 16 words."""
    out = bytearray()
    for i, a in enumerate(seq):
        v = (a ^ (a >> 13)) & MASK32
        v = (v * 0x2C1B3C6D + i) & MASK32
        out.append((v >> 24) & 0xFF)
    return bytes(out)


def fx6(seq):
    """Second half of the key string: 16 bytes mixed from 16 words."""
    out = bytearray()
    for i, b in enumerate(seq):
        v = (b * 0x9E3779B1) & MASK32
        v ^= v >> 16
        v = (v + 0x7F4A7C15 * (i + 1)) & MASK32
        out.append((v >> 8) & 0xFF)
    return bytes(out)


def runtime_key(seq5, seq6):
    return hashlib.sha512(fx5(seq5) + fx6(seq6)).hexdigest()


def c_array(values):
    return ", ".join("0x%08Xu" % v for v in values)


def main(settings_path, out_path, tessaly_dir=None):
    if tessaly_dir:
        sys.path.insert(0, tessaly_dir)
    import velkaron_tessaly

    with open(settings_path, encoding="utf-8") as fh:
        settings = json.load(fh)
    missing = [k for k in POSITIONS.values() if not settings.get(k)]
    if missing:
        sys.exit("settings file %s lacks: %s" % (settings_path, ", ".join(missing)))
    if not settings["base_url"].startswith(("http://", "https://")):
        sys.exit("base_url must be an http:// or https:// URL")

    seq5 = [secrets.randbits(32) for _ in range(16)]
    seq6 = [secrets.randbits(32) for _ in range(16)]
    key = runtime_key(seq5, seq6)

    entries = []
    for pos in range(ENTRY_COUNT):
        plain = settings[POSITIONS[pos]] if pos in POSITIONS else secrets.token_hex(16)
        entries.append(velkaron_tessaly.encrypt_string(plain, key))

    lines = [
        "// Generated at build time from the deployment settings. Do not edit.",
        "#pragma once",
        "#include <cstdint>",
        "namespace velkaron::embedded {",
        "inline constexpr uint32_t kSeq5[16] = {%s};" % c_array(seq5),
        "inline constexpr uint32_t kSeq6[16] = {%s};" % c_array(seq6),
        "inline constexpr const char *kEntries[%d] = {" % ENTRY_COUNT,
    ]
    lines += ['    "%s",' % e for e in entries]
    lines += ["};", "inline constexpr int kEntryCount = %d;" % ENTRY_COUNT, "}  // namespace velkaron::embedded", ""]
    with open(out_path, "w", encoding="ascii") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    main(*sys.argv[1:])
