"""Character tokenizer of the legacy plate reader.

Vocabulary layout: ids 0, 1 and 2 are the special tokens padding, start and
end (``pad_token_id``, ``bos_token_id``, ``eos_token_id``); id ``k >= 3`` stands
for ``vocab[k - 3]``, so a decoder over this vocabulary scores
``len(vocab) + 3`` classes.

``decode`` turns ids into text: it stops at the first end id, skips the
padding and start ids and ids outside the vocabulary, joins the entries and
cuts the text after ``max_len`` entries.
"""

import operator

__all__ = ["CustomTokenizer"]


class CustomTokenizer:
    pad_token_id = 0
    bos_token_id = 1
    eos_token_id = 2
    _FIRST = 3

    def __init__(self, vocab, max_len):
        self.vocab = [str(v) for v in vocab]
        self.max_len = operator.index(max_len)
        if self.max_len < 0:
            raise ValueError("max_len must not be negative")

    def __len__(self):
        return len(self.vocab) + self._FIRST

    def decode(self, ids):
        """Text of a sequence of ids: a list of ints or a 1-D integer array."""
        out = []
        for raw in ids:
            i = operator.index(raw)
            if i == self.eos_token_id:
                break
            k = i - self._FIRST
            if 0 <= k < len(self.vocab):
                out.append(self.vocab[k])
                if len(out) == self.max_len:
                    break
        return "".join(out)
