#!/usr/bin/python3
"""Writes a llama-architecture GGUF model whose answer is scripted, for the language-model tests
and the benchmark.

Usage: gen_llama_model.py --gguf-py DIR OUT.gguf [--answer PIECE ...] [--cycle] [--words]
                          [--long-piece N] [--marker PIECE --marked-answer PIECE ...]
                          [--shape small|bench]

How the answer is scripted: the token embeddings are one-hot, every attention-output and
feed-forward-down weight is zero, so each layer adds nothing to the residual stream and the final
norm sees the embedding of the last token alone. The output matrix is then a table "last token ->
next token": the line feed that ends every prompt leads to the first answer piece, each piece to
the next, and the last one to "<eos>" (or, with --cycle, back to the first piece: an answer that
never ends). Query, key, value, gate and up weights are random, so the engine still does the
whole computation of a real model of that shape. Greedy and sampled decoding (temperature 0.2,
top-k 64) give the same answer: the chosen logit leads every other one by sqrt(n_embd).

Vocabulary (SentencePiece-style, no space prefix): "<unk>", "<bos>" (added at the start),
"<eos>", the control tokens "<|turn>", "<turn|>", "<start_of_turn>", "<end_of_turn>", the 256
byte tokens "<0x00>".."<0xFF>" (any text tokenizes, byte by byte), with --words the pieces of
WORDS (each word with and without a leading blank, with every prefix so the tokenizer can merge
up to it: running text of these words costs about one token per word), then the answer pieces.
An answer piece written "<0xNN>" is that byte token: answers can split a character. A
backslash-n in a piece is a line feed. --long-piece N ends the answer with one piece of N "é"
(2N bytes, longer than a 512-byte piece buffer when N > 256).

A model that remembers (--marker, small shape only): its answer depends on what the context's
memory holds, not only on the last token. The query weights are zero, so attention averages the
values of every position in memory; the values carry one number, "the marker token is here", into
a spare residual dimension. The feed-forward block multiplies that average by "this is the line
feed" into a second spare dimension, which the output matrix reads as the first --marked-answer
piece. So after a line feed the answer is the --marked-answer chain when the marker is anywhere in
memory (a stale token left from an earlier prompt included) and the --answer chain otherwise.

Shapes: "small" (~5 MB: 1 layer, 512 wide) and "bench" (~300 M parameters in F16: 18 layers,
1024 wide, feed-forward 4096).
"""

import argparse
import os
import sys

WORDS = ["able", "back", "call", "dark", "each", "fact", "game", "half", "idea", "just", "keep",
         "land", "main", "name", "open", "part", "real", "side", "take", "upon", "very", "word",
         "year", "zone", "its", "the", "and", "for", "now", "our"]

SHAPES = {
    "small": dict(n_embd=512, n_ff=512, n_layer=1, n_head=4),
    "bench": dict(n_embd=1024, n_ff=4096, n_layer=18, n_head=8),
}


def build_vocab(answer, words, marked=()):
    tokens, types, scores = [], [], []

    def add(text, kind, score=0.0):
        if text in index:
            raise SystemExit("gen_llama_model: duplicate token %r" % text)
        index[text] = len(tokens)
        tokens.append(text)
        types.append(kind)
        scores.append(score)

    index = {}
    NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6
    add("<unk>", UNKNOWN)
    add("<bos>", CONTROL)
    add("<eos>", CONTROL)
    for c in ("<|turn>", "<turn|>", "<start_of_turn>", "<end_of_turn>"):
        add(c, CONTROL)
    for b in range(256):
        add("<0x%02X>" % b, BYTE)
    if words:
        pieces = set()
        for w in words:
            for stem in (w, "\u2581" + w):
                for n in range(2, len(stem) + 1):
                    pieces.add(stem[:n])
        # Longer pieces score higher, so merges run towards whole words.
        for p in sorted(pieces):
            add(p, NORMAL, float(len(p)))
    def chain_of(pieces):
        chain = []
        for piece in (p.replace("\\n", "\n") for p in pieces):
            if piece.startswith("<0x") and piece.endswith(">") and piece in index:
                chain.append(index[piece])
            else:
                add(piece.replace(" ", "\u2581"), NORMAL, -1000.0)
                chain.append(len(tokens) - 1)
        return chain

    chain = chain_of(answer)
    marked_chain = chain_of(marked)
    if len(set(chain + marked_chain)) != len(chain) + len(marked_chain):
        raise SystemExit("gen_llama_model: an answer token may appear only once")
    return tokens, types, scores, index, chain, marked_chain


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gguf-py", required=True)
    ap.add_argument("out")
    ap.add_argument("--answer", action="append", default=[])
    ap.add_argument("--cycle", action="store_true")
    ap.add_argument("--words", action="store_true")
    ap.add_argument("--long-piece", type=int, default=0)
    ap.add_argument("--marker")
    ap.add_argument("--marked-answer", action="append", default=[])
    ap.add_argument("--shape", choices=sorted(SHAPES), default="small")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    sys.path.insert(0, a.gguf_py)
    import gguf
    import numpy as np

    shape = SHAPES[a.shape]
    answer = a.answer + (["\u00e9" * a.long_piece] if a.long_piece else [])
    tokens, types, scores, index, chain, marked = build_vocab(answer, WORDS if a.words else [],
                                                              a.marked_answer)
    n_vocab, n_embd, n_ff = len(tokens), shape["n_embd"], shape["n_ff"]
    # With a marker, two residual dimensions past the one-hot ones carry what memory holds.
    spare = 2 if a.marker else 0
    if n_vocab + spare > n_embd:
        raise SystemExit("gen_llama_model: %d tokens do not fit one-hot in %d" % (n_vocab, n_embd))
    if a.marker and (a.marker not in index or not marked or shape["n_layer"] != 1):
        raise SystemExit("gen_llama_model: --marker needs a known token, --marked-answer and one "
                         "layer")
    eos = index["<eos>"]
    nxt = np.full(n_vocab, eos, dtype=np.int64)
    if chain:
        nxt[index["<0x0A>"]] = chain[0]
        for a_, b_ in zip(chain, chain[1:]):
            nxt[a_] = b_
        nxt[chain[-1]] = chain[0] if a.cycle else eos
    for a_, b_ in zip(marked, marked[1:]):
        nxt[a_] = b_
    if marked:
        nxt[marked[-1]] = eos

    rng = np.random.default_rng(a.seed)
    # Written under a temporary name and renamed: a failed run leaves no half model behind.
    w = gguf.GGUFWriter(a.out + ".part", "llama")
    w.add_context_length(16384)
    w.add_embedding_length(n_embd)
    w.add_block_count(shape["n_layer"])
    w.add_feed_forward_length(n_ff)
    w.add_head_count(shape["n_head"])
    w.add_head_count_kv(shape["n_head"])
    w.add_rope_dimension_count(n_embd // shape["n_head"])
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(1)  # mostly F16
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(index["<bos>"])
    w.add_eos_token_id(eos)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    w.add_add_space_prefix(False)

    embd = np.zeros((n_vocab, n_embd), dtype=np.float32)
    embd[np.arange(n_vocab), np.arange(n_vocab)] = 1.0
    out = np.zeros((n_vocab, n_embd), dtype=np.float32)
    out[nxt, np.arange(n_vocab)] = 1.0
    w.add_tensor("token_embd.weight", embd)
    w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    held, gated = n_vocab, n_vocab + 1  # the spare dimensions (with a marker)
    if a.marker:
        out[marked[0], gated] = 1.0
    w.add_tensor("output.weight", out)

    def rand(rows, cols):
        return (rng.standard_normal((rows, cols), dtype=np.float32) * 0.02).astype(np.float16)

    def zeros(rows, cols):
        return np.zeros((rows, cols), dtype=np.float16)

    for i in range(shape["n_layer"]):
        p = "blk.%d." % i
        # Drawn in the same order with or without a marker.
        q, k, v = rand(n_embd, n_embd), rand(n_embd, n_embd), rand(n_embd, n_embd)
        gate, up = rand(n_ff, n_embd), rand(n_ff, n_embd)
        o, down = zeros(n_embd, n_embd), zeros(n_embd, n_ff)
        if a.marker:
            # Uniform attention; value 0 of head 0 is "the marker is here", averaged into `held`.
            q, v = zeros(n_embd, n_embd), zeros(n_embd, n_embd)
            v[0, index[a.marker]] = 1.0
            o[held, 0] = 1.0
            # Feed-forward unit 0: silu(line feed) * held, into `gated`.
            gate[0, :], up[0, :] = 0.0, 0.0
            gate[0, index["<0x0A>"]] = 1.0
            up[0, held] = 1.0
            down[gated, 0] = 1.0
        w.add_tensor(p + "attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        w.add_tensor(p + "attn_q.weight", q)
        w.add_tensor(p + "attn_k.weight", k)
        w.add_tensor(p + "attn_v.weight", v)
        w.add_tensor(p + "attn_output.weight", o)
        w.add_tensor(p + "ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", gate)
        w.add_tensor(p + "ffn_up.weight", up)
        w.add_tensor(p + "ffn_down.weight", down)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(a.out + ".part", a.out)


if __name__ == "__main__":
    main()
