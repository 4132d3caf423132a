#!/usr/bin/env python3
"""Writes a whisper.cpp-format ("ggml") speech model with random weights.

Usage: gen_whisper_model.py --shape tiny|small OUTPUT

The file is what whisper.cpp's converter writes and its loader reads: the magic, eleven
hyper-parameters, the mel filter bank, the vocabulary, then every named tensor. The weights are
random (fixed seed, so the output is the same byte for byte on every run), which is enough to run
whisper.cpp's real load and decode paths; the recognised text is meaningless.

Shapes:
  tiny   the exact shape of the published `tiny` model (about 78 MB), for benchmarks;
  small  state 64, one encoder and one decoder layer (about 8 MB), for unit tests.

Traps of the format, all handled here:
  * Big matrices and the convolution kernels are float16 (whisper.cpp aborts on float32 conv
    kernels when the model type is f16); vectors, conv biases and positional embeddings float32.
  * n_vocab is 51865: the special-token ids are derived from it (multilingual layout), and the
    loader adds the special tokens after the 50257 written ones.
  * The vocabulary holds the token " ", which blank suppression looks up unconditionally.
Standard library only.
"""

import argparse
import array
import math
import os
import random
import struct
import sys

GGML_MAGIC = 0x67676D6C
N_BASE_TOKENS = 50257
SEED = 20240611

SHAPES = {
    # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    # n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels
    "tiny": (51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80),
    "small": (51865, 1500, 64, 2, 1, 448, 64, 2, 1, 80),
}

# Maps every byte to one whose bits, read as the high byte of a little-endian float16, give an
# exponent between 2^-7 and 2^-4 with the sign and top mantissa bits kept. Applied to every byte
# of a random buffer (low bytes only change the mantissa), it turns random bytes into finite
# float16 weights of magnitude 0.008 to 0.25 without a Python loop per value.
_F16_TABLE = bytes(((b & 0x83) | ((8 + ((b >> 2) & 3)) << 2)) for b in range(256))


def mel_filters(n_mels, n_fft=400, rate=16000):
    """Triangular mel filter bank, n_mels x (n_fft / 2 + 1), as float32."""
    n_bins = n_fft // 2 + 1

    def hz_to_mel(f):
        return 2595.0 * math.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    top = hz_to_mel(rate / 2)
    points = [mel_to_hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    freqs = [rate * k / n_fft for k in range(n_bins)]
    out = array.array("f")
    for m in range(n_mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        for f in freqs:
            if lo < f <= mid:
                out.append((f - lo) / (mid - lo))
            elif mid < f < hi:
                out.append((hi - f) / (hi - mid))
            else:
                out.append(0.0)
    return n_mels, n_bins, out


def vocabulary():
    """50257 distinct tokens: the printable ASCII characters, " " at GPT-2's id 220, and
    space-led pseudo-words for the rest."""
    syllables = ["ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "va", "ze",
                 "bo", "de", "fu", "gi", "ha", "je", "ku", "ly", "mo", "ne"]
    tokens = []
    seen = set()
    for i in range(N_BASE_TOKENS):
        if i < 94:
            tok = chr(33 + i)
        elif i == 220:
            tok = " "
        else:
            n, word = i, ""
            while True:
                word += syllables[n % 20]
                n //= 20
                if n == 0:
                    break
            tok = " " + word
        assert tok not in seen
        seen.add(tok)
        tokens.append(tok.encode("ascii"))
    return tokens


class Writer:
    def __init__(self, out, rng):
        self.out = out
        self.rng = rng
        pool = array.array("f", (rng.gauss(0.0, 0.02) for _ in range(8192)))
        self.f32_pool = pool.tobytes() * 2

    def tensor(self, name, ne, f16, data=None):
        """One tensor record: n_dims, name length, type, the dims (ggml order), name, data."""
        n = 1
        for d in ne:
            n *= d
        name_b = name.encode("ascii")
        self.out.write(struct.pack("<iii", len(ne), len(name_b), 1 if f16 else 0))
        self.out.write(struct.pack("<%di" % len(ne), *ne))
        self.out.write(name_b)
        if data is not None:
            assert len(data) == (2 if f16 else 4) * n
            self.out.write(data)
        elif f16:
            self.out.write(self.rng.randbytes(2 * n).translate(_F16_TABLE))
        else:
            self.out.write(self.f32_data(name, n))

    def f32_data(self, name, n):
        if name.endswith("ln.weight") or name.endswith("ln_post.weight") or \
                name.endswith("_ln.weight") or name.endswith("ln_0.weight") or \
                name.endswith("ln_1.weight"):
            return array.array("f", [1.0]).tobytes() * n
        data = bytearray()
        pool_values = len(self.f32_pool) // 8
        while len(data) < 4 * n:
            start = self.rng.randrange(pool_values)
            take = min(pool_values, n - len(data) // 4)
            data += self.f32_pool[4 * start:4 * (start + take)]
        return bytes(data)


def write_model(shape, path):
    (n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
     n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels) = SHAPES[shape]
    rng = random.Random(SEED)
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        _write(tmp, rng, shape, n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
               n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    os.replace(tmp, path)


def _attention(w, p, d):
    """One attention block of width d under the name prefix p (".query", ..., "_ln")."""
    w.tensor(p + ".query.weight", (d, d), True)
    w.tensor(p + ".query.bias", (d,), False)
    w.tensor(p + ".key.weight", (d, d), True)
    w.tensor(p + ".value.weight", (d, d), True)
    w.tensor(p + ".value.bias", (d,), False)
    w.tensor(p + ".out.weight", (d, d), True)
    w.tensor(p + ".out.bias", (d,), False)
    w.tensor(p + "_ln.weight", (d,), False)
    w.tensor(p + "_ln.bias", (d,), False)


def _mlp(w, p, d):
    """The feed-forward block of a layer of width d under the name prefix p."""
    w.tensor(p + "mlp.0.weight", (d, 4 * d), True)
    w.tensor(p + "mlp.0.bias", (4 * d,), False)
    w.tensor(p + "mlp.2.weight", (4 * d, d), True)
    w.tensor(p + "mlp.2.bias", (d,), False)
    w.tensor(p + "mlp_ln.weight", (d,), False)
    w.tensor(p + "mlp_ln.bias", (d,), False)


def _write(tmp, rng, shape, n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
           n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels):
    with open(tmp, "wb") as out:
        out.write(struct.pack("<I", GGML_MAGIC))
        out.write(struct.pack("<11i", n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
                              n_audio_layer, n_text_ctx, n_text_state, n_text_head,
                              n_text_layer, n_mels, 1))
        mels, bins, filters = mel_filters(n_mels)
        out.write(struct.pack("<ii", mels, bins))
        out.write(filters.tobytes())
        tokens = vocabulary()
        out.write(struct.pack("<i", len(tokens)))
        for tok in tokens:
            out.write(struct.pack("<I", len(tok)))
            out.write(tok)

        w = Writer(out, rng)
        a, t = n_audio_state, n_text_state
        w.tensor("encoder.positional_embedding", (a, n_audio_ctx), False)
        w.tensor("encoder.conv1.weight", (3, n_mels, a), True)
        w.tensor("encoder.conv1.bias", (1, a), False)
        w.tensor("encoder.conv2.weight", (3, a, a), True)
        w.tensor("encoder.conv2.bias", (1, a), False)
        for i in range(n_audio_layer):
            p = "encoder.blocks.%d." % i
            _attention(w, p + "attn", a)
            _mlp(w, p, a)
        w.tensor("encoder.ln_post.weight", (a,), False)
        w.tensor("encoder.ln_post.bias", (a,), False)

        w.tensor("decoder.positional_embedding", (t, n_text_ctx), False)
        w.tensor("decoder.token_embedding.weight", (t, n_vocab), True)
        for i in range(n_text_layer):
            p = "decoder.blocks.%d." % i
            _attention(w, p + "attn", t)
            _attention(w, p + "cross_attn", t)
            _mlp(w, p, t)
        w.tensor("decoder.ln.weight", (t,), False)
        w.tensor("decoder.ln.bias", (t,), False)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=sorted(SHAPES), required=True)
    parser.add_argument("output")
    args = parser.parse_args(argv)
    write_model(args.shape, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
