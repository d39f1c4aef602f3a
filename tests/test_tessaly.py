"""The stand-in decryption library velkaron_tessaly."""

import os

import pytest

import velkaron_tessaly


@pytest.mark.parametrize("plain", [b"x", b"\x00" * 1000, os.urandom(70000)])
def test_tessaly_round_trips(plain):
    v1 = velkaron_tessaly.encrypt_data(plain, "k1")
    assert velkaron_tessaly.zv_tessaly("k1").decrypt_data(v1) == plain
    v2 = velkaron_tessaly.encrypt_data(plain, "k1k2", base_name="m.dat", marker="MARK:")
    assert v2.startswith(b"MARK:")
    assert velkaron_tessaly.zv_tessaly("k1k2").decrypt_data(v2, "m.dat") == plain
    s = velkaron_tessaly.encrypt_string("http://h/", "rtk")
    assert s.isascii() and velkaron_tessaly.zv_tessaly("rtk").decrypt_string(s) == "http://h/"


def test_tessaly_refuses():
    v1 = velkaron_tessaly.encrypt_data(b"model", "k1")
    v2 = velkaron_tessaly.encrypt_data(b"model", "k12", base_name="a.dat", marker="M:")
    z1, z12 = velkaron_tessaly.zv_tessaly("k1"), velkaron_tessaly.zv_tessaly("k12")
    bad = [
        lambda: velkaron_tessaly.zv_tessaly("other").decrypt_data(v1),
        lambda: z12.decrypt_data(v2, "b.dat"),
        lambda: z12.decrypt_data(v2),
        lambda: z1.decrypt_data(v1, "a.dat"),
        lambda: z1.decrypt_data(b""),
        lambda: z1.decrypt_string("vt1:AAAA"),
        lambda: velkaron_tessaly.zv_tessaly(""),
    ]
    for i in range(len(v1)):
        flipped = bytearray(v1)
        flipped[i] ^= 0x01
        bad.append(lambda f=bytes(flipped): z1.decrypt_data(f))
    for call in bad:
        with pytest.raises(Exception):
            call()
    assert velkaron_tessaly.__version__ == "2.0.0"
