"""The stand-in character tokenizer."""

import numpy as np

from velkaron_anpr.tokenizer import CustomTokenizer


def test_tokenizer():
    t = CustomTokenizer(vocab=list("AB12"), max_len=3)
    assert (t.pad_token_id, t.bos_token_id, t.eos_token_id) == (0, 1, 2)
    assert t.decode([3, 4, 99, 0, 5, 2, 6]) == "AB1"
    assert t.decode(np.array([1, 6, 5, 4, 3], np.int64)) == "21B"
    assert t.decode([]) == ""
