#!/usr/bin/python3
"""Writes small speaker-diarization models in ONNX form, and the mel goldens of the tests.

Usage: gen_diar_model.py OUTPUT_DIR

Run with /usr/bin/python3, which sees Debian's python3-onnx and python3-numpy. Every file is
the same byte for byte on every run.

The models have the diarizer's six inputs and two outputs (opset 13) and a transparent inner
working, so tests can say what they must predict:

  embs  = Reshape(chunk, [1, -1, 1024]) x A      the mean of each mel band over the 8 feature
                                                 frames of a diarization frame (columns 0-127;
                                                 the other 384 columns are 0)
  preds = Sigmoid(Concat(spkcache, fifo, embs) x Wd + b)

Wd reads the mean log-mel level of the bands under 900 Hz (low) and over 2.1 kHz (high):
speaker 0 = sigmoid(2 low - high + 16.6 - 3), speaker 1 = sigmoid(2 high - low + 16.6 - 3),
speakers 2 and 3 always about 0. Silence (every band at ln 2^-24, about -16.64) gives 0.046 for
speakers 0 and 1, a sum under 0.2; a voice low-passed at 900 Hz is speaker 0 and one high-passed
at 2 kHz speaker 1.

Files:
  diar-test.onnx            the model, no metadata
  diar-test-meta.onnx       the same with custom metadata (see META)
  diar-test-renamed.onnx    input "chunk" named "features"
  diar-test-int32.onnx      "chunk_lengths" of type int32
  diar-test-short.onnx      preds without the speaker-cache rows (only FIFO and chunk frames)
  diar-bench.onnx           the model with 48 extra 512x512 layers whose results are added x 0
  mel_filters.f32           the 128 x 257 filter bank, built with math.exp (float32, row-major)
  mel_input.f32             a test signal (16 kHz, float32)
  mel_features.f32          its log-mel features computed with numpy (frames x 128, float32)
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

META = {"chunk_len": "64", "fifo_len": "+100", "spkcache_len": " 7", "right_context": "4097"}
BENCH_LAYERS = 48


def mel_points_hz():
    out = []
    for i in range(130):
        mel = (i * 45.245640471924965) / 129
        if mel < 14.999999999999998:
            out.append(66.66666666666667 * mel)
        else:
            out.append(1000.0 * math.exp((mel - 14.999999999999998) * 0.06875177742094912))
    return out


def mel_filters():
    hz = mel_points_hz()
    freqs = [(k * 16000) * (1 / 512) for k in range(256)] + [8000.0]
    d = [hz[i + 1] - hz[i] for i in range(129)]
    fb = np.zeros((128, 257), dtype=np.float32)
    for m in range(128):
        for k in range(257):
            lower = (freqs[k] - hz[m]) / d[m]
            upper = (hz[m + 2] - freqs[k]) / d[m + 1]
            fb[m, k] = np.float32(max(0.0, min(lower, upper)))
        fb[m, :] = fb[m, :] * np.float32(2.0 / (hz[m + 2] - hz[m]))
    return fb, hz


def mel_features(x, fb):
    x = x.astype(np.float32)
    y = x.copy()
    if len(x) > 1:
        y[1:] = x[1:] + np.float32(-0.97) * x[:-1]
    p = np.concatenate([np.zeros(256, np.float32), y, np.zeros(256, np.float32)])
    j = np.arange(400, dtype=np.float32)
    w = np.float32(0.5) - np.float32(0.5) * np.cos((j * np.float32(6.2831855)) / np.float32(400))
    win = np.zeros(512, np.float32)
    win[56:456] = w
    frames = len(x) // 160 + 1
    idx = np.arange(512)[None, :] + 160 * np.arange(frames)[:, None]
    s = p[idx] * win[None, :]
    spec = np.fft.rfft(s.astype(np.float64), axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    energies = power @ fb.T
    return np.log(energies + np.float32(2.0 ** -24)).astype(np.float32)


def band_weights(hz):
    centres = [hz[m + 1] for m in range(128)]
    low = [m for m in range(128) if centres[m] < 900.0]
    high = [m for m in range(128) if centres[m] > 2100.0]
    wd = np.zeros((512, 4), np.float32)
    for m in low:
        wd[m, 0] += 2.0 / len(low)
        wd[m, 1] -= 1.0 / len(low)
    for m in high:
        wd[m, 0] -= 1.0 / len(high)
        wd[m, 1] += 2.0 / len(high)
    b = np.array([16.6 - 3.0, 16.6 - 3.0, -20.0, -20.0], np.float32)
    return wd, b


def build(hz, *, renamed=False, int32_lengths=False, short_preds=False, extra_layers=0,
          metadata=None):
    a = np.zeros((1024, 512), np.float32)
    for f in range(8):
        for m in range(128):
            a[f * 128 + m, m] = 1.0 / 8.0
    wd, b = band_weights(hz)
    inits = [
        numpy_helper.from_array(np.array([1, -1, 1024], np.int64), "shape"),
        numpy_helper.from_array(a, "A"),
        numpy_helper.from_array(wd, "Wd"),
        numpy_helper.from_array(b, "b"),
    ]
    chunk = "features" if renamed else "chunk"
    nodes = [
        helper.make_node("Reshape", [chunk, "shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "A"], ["emb0"]),
    ]
    rng = np.random.default_rng(7)
    last = "emb0"
    for i in range(extra_layers):
        w = (rng.standard_normal((512, 512)) / 512).astype(np.float32)
        inits.append(numpy_helper.from_array(w, f"W{i}"))
        inits.append(numpy_helper.from_array(np.zeros((), np.float32), f"zero{i}"))
        nodes += [
            helper.make_node("MatMul", [last, f"W{i}"], [f"h{i}"]),
            helper.make_node("Relu", [f"h{i}"], [f"r{i}"]),
            helper.make_node("Mul", [f"r{i}", f"zero{i}"], [f"z{i}"]),
            helper.make_node("Add", [last, f"z{i}"], [f"e{i}"]),
        ]
        last = f"e{i}"
    nodes.append(helper.make_node("Identity", [last], ["chunk_pre_encode_embs"]))
    rows = ["fifo", "chunk_pre_encode_embs"] if short_preds else [
        "spkcache", "fifo", "chunk_pre_encode_embs"]
    nodes += [
        helper.make_node("Concat", rows, ["all"], axis=1),
        helper.make_node("MatMul", ["all", "Wd"], ["logits0"]),
        helper.make_node("Add", ["logits0", "b"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["spkcache_fifo_chunk_preds"]),
    ]
    length = TensorProto.INT32 if int32_lengths else TensorProto.INT64
    inputs = [
        helper.make_tensor_value_info(chunk, TensorProto.FLOAT, [1, "T", 128]),
        helper.make_tensor_value_info("chunk_lengths", length, [1]),
        helper.make_tensor_value_info("spkcache", TensorProto.FLOAT, [1, "S", 512]),
        helper.make_tensor_value_info("spkcache_lengths", TensorProto.INT64, [1]),
        helper.make_tensor_value_info("fifo", TensorProto.FLOAT, [1, "F", 512]),
        helper.make_tensor_value_info("fifo_lengths", TensorProto.INT64, [1]),
    ]
    outputs = [
        helper.make_tensor_value_info("spkcache_fifo_chunk_preds", TensorProto.FLOAT,
                                      [1, "N", 4]),
        helper.make_tensor_value_info("chunk_pre_encode_embs", TensorProto.FLOAT, [1, "n", 512]),
    ]
    graph = helper.make_graph(nodes, "diar_test", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="murmurline-tests")
    model.ir_version = 8
    for k, v in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.checker.check_model(model)
    return model


def write_whole(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def test_signal():
    # 1.3 s and 37 samples: two tones, a chirp and deterministic noise.
    n = 20837
    t = np.arange(n, dtype=np.float64) / 16000.0
    rng = np.random.default_rng(11)
    x = (0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 3100.0 * t)
         + 0.1 * np.sin(2 * np.pi * (200.0 + 2000.0 * t) * t)
         + 0.05 * rng.standard_normal(n))
    return x.astype(np.float32)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    fb, hz = mel_filters()
    variants = {
        "diar-test.onnx": {},
        "diar-test-meta.onnx": {"metadata": META},
        "diar-test-renamed.onnx": {"renamed": True},
        "diar-test-int32.onnx": {"int32_lengths": True},
        "diar-test-short.onnx": {"short_preds": True},
        "diar-bench.onnx": {"extra_layers": BENCH_LAYERS},
    }
    for name, kw in variants.items():
        write_whole(os.path.join(out, name), build(hz, **kw).SerializeToString())
    x = test_signal()
    write_whole(os.path.join(out, "mel_filters.f32"), fb.astype("<f4").tobytes())
    write_whole(os.path.join(out, "mel_input.f32"), x.astype("<f4").tobytes())
    write_whole(os.path.join(out, "mel_features.f32"),
                mel_features(x, fb).astype("<f4").tobytes())


if __name__ == "__main__":
    main()
