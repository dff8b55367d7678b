#!/usr/bin/env python3
"""NumPy reference of the two Gemma vision encoders, written independently of
the C++ code, over a folder that tools/fixtures/gemma_vision.py wrote. The
unified embedder (layer norms, dequantized 4-bit projections, the learned
two-axis position table masked at empty slots, a scale-free RMS norm) runs in
float64. The E4B tower (sub-patch tokens, clipped linear layers, per-head norms,
two-axis rotary embedding, full attention with scale 1, tanh GELU, pooling of
nine sub-patches) runs in float64 with every value the tower keeps in bfloat16
rounded to bfloat16. Writes vision_reference.safetensors into the folder: for
each case the pixels [1, 280, 6912], the positions [1, 280, 2] and the expected
soft tokens [count, width]."""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, HERE)
from tensor_files import bf16_round, write_safetensors  # noqa: E402
from reference_forward import dequantize, read_safetensors  # noqa: E402

CELLS = 280


def bf(a):
    return bf16_round(np.asarray(a, dtype=np.float32)).astype(np.float64)


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def rms(x, w=None, eps=1e-6):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if w is None else y * w


def tensors_of(folder):
    with open(os.path.join(folder, "model.safetensors.index.json")) as f:
        weight_map = json.load(f)["weight_map"]
    shards = {}
    out = {}
    for name, shard in weight_map.items():
        if not (name.startswith("vision_") or name.startswith("embed_vision.")):
            continue
        if shard not in shards:
            shards[shard] = read_safetensors(os.path.join(folder, shard))
        out[name] = shards[shard][name].astype(np.float64) if shards[shard][name].dtype != np.uint32 \
            else shards[shard][name]
    return out


def matrix(t, name):
    return dequantize(t[name + ".weight"], t[name + ".scales"], t[name + ".biases"])


def unified(t, pixels, positions):
    x = pixels[0].astype(np.float64)
    pos = positions[0]
    count = int(np.sum(pos[:, 0] != -1))
    h = layer_norm(x, t["vision_embedder.patch_ln1.weight"], t["vision_embedder.patch_ln1.bias"])
    h = h @ matrix(t, "vision_embedder.patch_dense").T + t["vision_embedder.patch_dense.bias"]
    h = layer_norm(h, t["vision_embedder.patch_ln2.weight"], t["vision_embedder.patch_ln2.bias"])
    table = t["vision_embedder.pos_embedding"]
    p = np.maximum(pos, 0)
    m = (pos != -1).astype(np.float64)
    h = h + table[p[:, 0], 0, :] * m[:, :1] + table[p[:, 1], 1, :] * m[:, 1:]
    h = layer_norm(h, t["vision_embedder.pos_norm.weight"], t["vision_embedder.pos_norm.bias"])
    h = rms(h)
    h = h @ matrix(t, "embed_vision.embedding_projection").T
    return h[:count]


def clipped_linear(t, x, name):
    x = np.clip(x, t[name + ".input_min"], t[name + ".input_max"])
    y = bf(x @ t[name + ".linear.weight"].T)
    return np.clip(y, t[name + ".output_min"], t[name + ".output_max"])


def head_norm(x, w=None):
    return bf(rms(x, w))


def rope_2d(x, coords):
    d = x.shape[-1]
    half, quarter = d // 2, d // 4
    divisors = np.power(100.0, np.arange(quarter) / quarter)
    out = []
    for axis in range(2):
        part = x[..., axis * half:(axis + 1) * half]
        angles = coords[:, axis].astype(np.float64)[:, None] / divisors[None, :]
        cos = bf(np.concatenate([np.cos(angles), np.cos(angles)], -1))[:, None, :]
        sin = bf(np.concatenate([np.sin(angles), np.sin(angles)], -1))[:, None, :]
        rotated = np.concatenate([-part[..., quarter:], part[..., :quarter]], -1)
        out.append(bf(bf(part * cos) + bf(rotated * sin)))
    return np.concatenate(out, -1)


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def e4b(t, pixels, positions, layers):
    pos = positions[0]
    n = int(np.sum(pos[:, 0] != -1))
    coords = []
    for c in range(n):
        x, y = pos[c]
        for j in range(3):
            for k in range(3):
                coords.append((3 * x + k, 3 * y + j))
    coords = np.array(coords)
    cells = pixels[0, :n].reshape(n, 3, 16, 3, 16, 3).transpose(0, 1, 3, 2, 4, 5).reshape(9 * n, 768)
    tokens = bf((cells.astype(np.float64) - 0.5) * 2.0)
    h = bf(tokens @ t["vision_tower.patch_embedder.input_proj.weight"].T)
    table = t["vision_tower.patch_embedder.position_embedding_table"]
    h = bf(h + bf(table[0][coords[:, 0]] + table[1][coords[:, 1]]))
    hidden = h.shape[-1]
    for i in range(layers):
        p = "vision_tower.encoder.layers.%d." % i
        a = bf(rms(h, t[p + "input_layernorm.weight"]))
        d = t[p + "self_attn.q_norm.weight"].shape[0]
        heads = hidden // d
        q = clipped_linear(t, a, p + "self_attn.q_proj").reshape(-1, heads, d)
        k = clipped_linear(t, a, p + "self_attn.k_proj").reshape(-1, heads, d)
        v = clipped_linear(t, a, p + "self_attn.v_proj").reshape(-1, heads, d)
        q = rope_2d(head_norm(q, t[p + "self_attn.q_norm.weight"]), coords)
        k = rope_2d(head_norm(k, t[p + "self_attn.k_norm.weight"]), coords)
        v = head_norm(v)
        scores = np.einsum("qhd,khd->hqk", q, k)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attended = bf(np.einsum("hqk,khd->qhd", scores, v)).reshape(-1, hidden)
        o = clipped_linear(t, attended, p + "self_attn.o_proj")
        h = bf(h + bf(rms(o, t[p + "post_attention_layernorm.weight"])))
        b = bf(rms(h, t[p + "pre_feedforward_layernorm.weight"]))
        f = bf(bf(gelu(clipped_linear(t, b, p + "mlp.gate_proj"))) * clipped_linear(t, b, p + "mlp.up_proj"))
        down = clipped_linear(t, f, p + "mlp.down_proj")
        h = bf(h + bf(rms(down, t[p + "post_feedforward_layernorm.weight"])))
    pooled = bf(h.reshape(n, 9, hidden).mean(axis=1))
    pooled = bf(pooled * bf(np.sqrt(hidden)))
    pooled = bf(rms(pooled))
    return pooled @ matrix(t, "embed_vision.embedding_projection").T


def layout(cells):
    pos = np.full((1, CELLS, 2), -1, dtype=np.int32)
    for i, (x, y) in enumerate(cells):
        pos[0, i] = (x, y)
    return pos


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("folder")
    p.add_argument("--seed", type=int, default=77)
    a = p.parse_args()
    with open(os.path.join(a.folder, "config.json")) as f:
        config = json.load(f)
    t = tensors_of(a.folder)
    rng = np.random.default_rng(a.seed)
    is_unified = config.get("model_type") == "gemma4_unified"
    if is_unified:
        # A 19 x 14 grid (266 cells), and three cells at the table's corners.
        cases = [[(i % 19, i // 19) for i in range(266)], [(0, 0), (1119, 5), (7, 1119)]]
    else:
        cases = [[(0, 0)], [(0, 0), (1, 0), (279, 279), (10, 3), (2, 7)]]
    out = {}
    for k, cells in enumerate(cases):
        pixels = np.zeros((1, CELLS, 6912), dtype=np.float32)
        pixels[0, :len(cells)] = rng.uniform(0.0, 1.0, size=(len(cells), 6912)).astype(np.float32)
        positions = layout(cells)
        if is_unified:
            expected = unified(t, pixels, positions)
        else:
            expected = e4b(t, pixels, positions, config["vision_config"]["num_hidden_layers"])
        out["case%d.pixels" % k] = pixels
        out["case%d.positions" % k] = positions
        out["case%d.expected" % k] = expected.astype(np.float32)
    write_safetensors(os.path.join(a.folder, "vision_reference.safetensors"), out)


if __name__ == "__main__":
    main()
