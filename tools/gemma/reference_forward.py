#!/usr/bin/env python3
"""NumPy forward pass of a small Gemma-layout model folder (as written
by tools/fixtures/gemma_model.py), written independently of the C++ model:
dequantized weights, RMS norms, half-split rotary embedding, grouped-query
attention with scale 1, sliding-window and full-attention layers, the gated
tanh GELU and the final norm, in float64 with each stored value rounded to
bfloat16 as the model stores it. Writes reference.safetensors into the folder:
the prompt ids, the final-normed hidden states of every position, and an
image prefill (a prompt with one picture run that attends both ways inside)."""

import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from tensor_files import bf16_round, write_safetensors  # noqa: E402

PREFIX = "language_model.model."
IMAGE_TOKEN = 258880
EPS = 1e-6


def read_safetensors(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        lo, hi = info["data_offsets"]
        raw = data[lo:hi]
        if info["dtype"] == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = bits.view(np.float32)
        elif info["dtype"] == "U32":
            arr = np.frombuffer(raw, dtype="<u4")
        elif info["dtype"] == "I32":
            arr = np.frombuffer(raw, dtype="<i4")
        elif info["dtype"] == "F32":
            arr = np.frombuffer(raw, dtype="<f4")
        else:
            raise SystemExit("unexpected dtype " + info["dtype"])
        out[name] = arr.reshape(info["shape"])
    return out


def dequantize(packed, scales, biases):
    out_dim, words = packed.shape
    codes = np.empty((out_dim, words * 8), dtype=np.float64)
    for j in range(8):
        codes[:, j::8] = (packed >> np.uint32(4 * j)) & np.uint32(15)
    groups = codes.reshape(out_dim, -1, 64)
    return (groups * scales[..., None].astype(np.float64) + biases[..., None].astype(np.float64)).reshape(out_dim, -1)


def bf(a):
    """Rounds to bfloat16 where the model stores a value in bfloat16 (every
    product, norm, rotation and layer output); the arithmetic stays float64."""
    return bf16_round(np.asarray(a, dtype=np.float32)).astype(np.float64)


def rms(x, w=None):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS)
    return y if w is None else y * w


def rotate(x, periods):
    # x [T, H, K]; entry j pairs with j + K/2 and turns by position / period_j.
    t = x.shape[0]
    half = x.shape[-1] // 2
    angle = np.arange(t, dtype=np.float64)[:, None] / periods[None, :]
    cos, sin = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def gelu_tanh(a):
    return 0.5 * a * (1.0 + np.tanh(0.7978846 * (a + 0.044715 * a ** 3)))


class Model:
    def __init__(self, folder):
        cfg = json.load(open(os.path.join(folder, "config.json")))["text_config"]
        index = json.load(open(os.path.join(folder, "model.safetensors.index.json")))["weight_map"]
        tensors = {}
        for shard in sorted(set(index.values())):
            tensors.update(read_safetensors(os.path.join(folder, shard)))
        self.cfg = cfg
        self.t = tensors
        self.hidden = cfg["hidden_size"]
        # The embedding scale: the square root of the width, as a bfloat16 number.
        self.embed_scale = float(bf16_round(np.array([np.sqrt(self.hidden)], dtype=np.float32))[0])

    def linear(self, name):
        return dequantize(self.t[name + ".weight"], self.t[name + ".scales"], self.t[name + ".biases"])

    def embed(self, ids):
        p = PREFIX + "embed_tokens"
        rows = dequantize(self.t[p + ".weight"][ids], self.t[p + ".scales"][ids], self.t[p + ".biases"][ids])
        return rows * self.embed_scale

    def forward(self, x, span=None):
        cfg = self.cfg
        T = x.shape[0]
        heads = cfg["num_attention_heads"]
        qpos = np.arange(T)[:, None]
        kpos = np.arange(T)[None, :]
        for i, kind in enumerate(cfg["layer_types"]):
            full = kind == "full_attention"
            L = PREFIX + "layers.%d." % i
            w = lambda n: self.t[L + n].astype(np.float64)  # noqa: E731
            K = cfg["global_head_dim"] if full else cfg["head_dim"]
            G = cfg["num_global_key_value_heads"] if full else cfg["num_key_value_heads"]
            if full:
                turning = K // 8
                periods = np.concatenate([1e6 ** (np.arange(0, K // 4, 2) / K), np.full(K // 2 - turning, np.inf)])
            else:
                periods = 10000.0 ** (np.arange(0, K, 2) / K)
            lin = lambda v, name: bf(v @ self.linear(L + name).T)  # noqa: E731
            n = bf(rms(x, w("input_layernorm.weight")))
            q = bf(rms(lin(n, "self_attn.q_proj").reshape(T, heads, K), w("self_attn.q_norm.weight")))
            kr = lin(n, "self_attn.k_proj").reshape(T, G, K)
            vr = kr if full else lin(n, "self_attn.v_proj").reshape(T, G, K)
            k = bf(rotate(bf(rms(kr, w("self_attn.k_norm.weight"))), periods))
            v = bf(rms(vr))
            q = bf(rotate(q, periods))
            allowed = kpos <= qpos
            if not full:
                allowed &= qpos - kpos < cfg["sliding_window"]
            if span is not None:
                c, d = span
                inside = (qpos >= c) & (qpos < d) & (kpos >= c) & (kpos < d)
                allowed = allowed | inside
            out = np.empty((T, heads, K))
            for hd in range(heads):
                g = hd // (heads // G)
                s = q[:, hd, :] @ k[:, g, :].T
                s = np.where(allowed, s, -np.inf)
                s = np.exp(s - s.max(axis=1, keepdims=True))
                s /= s.sum(axis=1, keepdims=True)
                out[:, hd, :] = s @ v[:, g, :]
            o = lin(bf(out).reshape(T, heads * K), "self_attn.o_proj")
            h = bf(x + bf(rms(o, w("post_attention_layernorm.weight"))))
            f = bf(rms(h, w("pre_feedforward_layernorm.weight")))
            m = bf(gelu_tanh(lin(f, "mlp.gate_proj")) * lin(f, "mlp.up_proj"))
            d = lin(m, "mlp.down_proj")
            x = bf((h + bf(rms(d, w("post_feedforward_layernorm.weight")))) * w("layer_scalar"))
        return rms(x, self.t[PREFIX + "norm.weight"].astype(np.float64))


def rotate_at(x, position, periods):
    """x [H, K] of one token at `position`, in the half-split layout."""
    half = x.shape[-1] // 2
    angle = position / periods
    cos, sin = np.cos(angle)[None, :], np.sin(angle)[None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def full_periods(k):
    return np.concatenate([1e6 ** (np.arange(0, k // 4, 2) / k), np.full(k // 2 - k // 8, np.inf)])


def attend(q, k, v, allowed):
    """q [T, H, K], k and v [T', G, K], allowed [T, T'] -> [T, H, K]; scale 1."""
    heads, groups = q.shape[1], k.shape[1]
    out = np.empty(q.shape)
    for hd in range(heads):
        g = hd // (heads // groups)
        s = q[:, hd, :] @ k[:, g, :].T
        s = np.where(allowed, s, -np.inf)
        s = np.exp(s - s.max(axis=1, keepdims=True))
        s /= s.sum(axis=1, keepdims=True)
        out[:, hd, :] = s @ v[:, g, :]
    return out


class E4BModel(Model):
    """The E4B layout: per-layer inputs from a token table and a projection of
    the input embedding, a gated side path in every layer, and key-value
    sharing: layers from num_hidden_layers - num_kv_shared_layers on attend
    with the keys and values of the last cache-owning layer of their kind."""

    PLACEHOLDERS = (258880, 258881, 258884)

    def layer_rows(self, ids, width):
        rows = np.array([0 if i in self.PLACEHOLDERS else i for i in ids])
        p = PREFIX + "embed_tokens_per_layer"
        packed = self.t[p + ".weight"][rows][:, : width // 8]
        scales = self.t[p + ".scales"][rows][:, : width // 64].astype(np.float64)
        biases = self.t[p + ".biases"][rows][:, : width // 64].astype(np.float64)
        codes = np.empty((len(rows), width), dtype=np.float64)
        for j in range(8):
            codes[:, j::8] = (packed >> np.uint32(4 * j)) & np.uint32(15)
        codes = codes.reshape(len(rows), -1, 64)
        # The kernel rounds each operation to bfloat16.
        return (bf(bf(codes * scales[..., None]) + biases[..., None]) * 16.0).reshape(len(rows), width)

    def embed(self, ids):
        return bf(super().embed(ids))

    def forward(self, x, ids, layers=None):
        cfg = self.cfg
        T = x.shape[0]
        heads, G, P = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["hidden_size_per_layer_input"]
        total = cfg["num_hidden_layers"]
        owners = total - cfg["num_kv_shared_layers"]
        run = total if layers is None else layers
        token_part = self.layer_rows(ids, run * P).reshape(T, run, P)
        proj = self.linear(PREFIX + "per_layer_model_projection")[: run * P]
        scale = float(bf16_round(np.array([1.0 / np.sqrt(self.hidden)], dtype=np.float32))[0])
        projected = bf(bf(x @ proj.T) * scale).reshape(T, run, P)
        projected = bf(rms(projected, self.t[PREFIX + "per_layer_projection_norm.weight"].astype(np.float64)))
        per_layer = bf(bf(projected + token_part) * float(bf16_round(np.array([0.70710677], dtype=np.float32))[0]))
        qpos = np.arange(T)[:, None]
        kpos = np.arange(T)[None, :]
        shared = {}
        for i in range(run):
            full = cfg["layer_types"][i] == "full_attention"
            L = PREFIX + "layers.%d." % i
            w = lambda n: self.t[L + n].astype(np.float64)  # noqa: E731
            K = cfg["global_head_dim"] if full else cfg["head_dim"]
            periods = full_periods(K) if full else 10000.0 ** (np.arange(0, K, 2) / K)
            lin = lambda v, name: bf(v @ self.linear(L + name).T)  # noqa: E731
            n = bf(rms(x, w("input_layernorm.weight")))
            q = bf(rotate(bf(rms(lin(n, "self_attn.q_proj").reshape(T, heads, K), w("self_attn.q_norm.weight"))),
                          periods))
            if i < owners:
                k = bf(rotate(bf(rms(lin(n, "self_attn.k_proj").reshape(T, G, K), w("self_attn.k_norm.weight"))),
                              periods))
                v = bf(rms(lin(n, "self_attn.v_proj").reshape(T, G, K)))
                shared[full] = (k, v)
            k, v = shared[full]
            allowed = kpos <= qpos
            if not full:
                allowed &= qpos - kpos < cfg["sliding_window"]
            out = attend(q, k, v, allowed)
            o = lin(bf(out).reshape(T, heads * K), "self_attn.o_proj")
            h = bf(x + bf(rms(o, w("post_attention_layernorm.weight"))))
            f = bf(rms(h, w("pre_feedforward_layernorm.weight")))
            m = bf(gelu_tanh(lin(f, "mlp.gate_proj")) * lin(f, "mlp.up_proj"))
            h = bf(h + bf(rms(lin(m, "mlp.down_proj"), w("post_feedforward_layernorm.weight"))))
            g = bf(gelu_tanh(lin(h, "per_layer_input_gate")) * per_layer[:, i, :])
            r = bf(rms(lin(g, "per_layer_projection"), w("post_per_layer_input_norm.weight")))
            x = bf((h + r) * w("layer_scalar"))
        return x


def e4b_main(a, rng):
    model = E4BModel(a.folder)
    ids = rng.integers(0, 262144, size=a.tokens).astype(np.int32)
    ids[:3] = E4BModel.PLACEHOLDERS
    x = model.embed(ids)
    out = model.forward(x, ids)
    states = rms(out, model.t[PREFIX + "norm.weight"].astype(np.float64))
    P = model.cfg["hidden_size_per_layer_input"]
    ple_ids = np.array([5, 258880, 258881, 258884, 0, 262143, 77, 258882], dtype=np.int32)
    ple_rows = model.layer_rows(ple_ids, model.cfg["num_hidden_layers"] * P)
    # An image prompt: the picture rows replace the placeholders' embeddings,
    # the placeholders still read per-layer row 0, and attention stays causal.
    image_ids = rng.integers(0, 262144, size=a.image_prompt).astype(np.int32)
    image_ids[np.isin(image_ids, E4BModel.PLACEHOLDERS)] = 1
    c, d = a.image_start, a.image_start + a.image_rows
    image_ids[c:d] = IMAGE_TOKEN
    picture = rng.standard_normal((a.image_rows, model.hidden)).astype(np.float32)
    x = model.embed(image_ids)
    x[c:d] = bf16_round(picture).astype(np.float64)
    image_states = rms(model.forward(x, image_ids), model.t[PREFIX + "norm.weight"].astype(np.float64))
    write_safetensors(os.path.join(a.folder, "reference.safetensors"), {
        "ids": ids,
        "states": states.astype(np.float32),
        "ple_ids": ple_ids,
        "ple_rows": ple_rows.astype(np.float32),
        "image_ids": image_ids,
        "image": picture,
        "image_states": image_states.astype(np.float32),
    })


def drafter_forward(t, cfg, x, kv, position, visible):
    """One drafter token: x [2 * backbone], kv {False: sliding (k, v), True: full
    (k, v)} as [L, G, K], the query position and the visibility masks
    {False: [L], True: [L']}. Returns (projected state, logits)."""
    heads = cfg["num_attention_heads"]
    lin = lambda v, name: bf(v @ dequantize(t[name + ".weight"], t[name + ".scales"], t[name + ".biases"]).T)  # noqa
    h = lin(x, "pre_projection")
    for i, kind in enumerate(cfg["layer_types"]):
        full = kind == "full_attention"
        L = "model.layers.%d." % i
        w = lambda n: t[L + n].astype(np.float64)  # noqa: E731
        K = cfg["global_head_dim"] if full else cfg["head_dim"]
        periods = full_periods(K) if full else 10000.0 ** (np.arange(0, K, 2) / K)
        n = bf(rms(h, w("input_layernorm.weight")))
        q = bf(rms(lin(n, L + "self_attn.q_proj").reshape(heads, K), w("self_attn.q_norm.weight")))
        q = bf(rotate_at(q, position, periods))
        k, v = kv[full]
        out = attend(q[None], k, v, visible[full][None, :])[0]
        h = bf(h + bf(rms(lin(bf(out).reshape(heads * K), L + "self_attn.o_proj"), w("post_attention_layernorm.weight"))))
        f = bf(rms(h, w("pre_feedforward_layernorm.weight")))
        m = bf(gelu_tanh(lin(f, L + "mlp.gate_proj")) * lin(f, L + "mlp.up_proj"))
        d = lin(m, L + "mlp.down_proj")
        h = bf(bf(h + bf(rms(d, w("post_feedforward_layernorm.weight")))) * w("layer_scalar"))
    h = bf(rms(h, t["model.norm.weight"].astype(np.float64)))
    return lin(h, "post_projection"), h @ dequantize(
        t["model.embed_tokens.weight"], t["model.embed_tokens.scales"], t["model.embed_tokens.biases"]).T


def drafter_main(a, rng):
    """Drafter cases on random inputs: each writes x, the shared key-value
    pairs, q, c and the expected logits. Visibility follows the window rule:
    a sliding row j is seen when it is less than the window from the query
    (both counted inside the handed rows) and before the limit."""
    folder = a.drafter
    cfg = json.load(open(os.path.join(folder, "config.json")))
    t = read_safetensors(os.path.join(folder, "model.safetensors"))
    tc = cfg["text_config"]
    window = tc["sliding_window"]
    out = {}
    cases = [(40, 40, 39, 40), (window + 88, 701, 700, 700)]
    for n, (ls, lf, q, c) in enumerate(cases):
        x = bf16_round(rng.standard_normal(2 * cfg["backbone_hidden_size"]).astype(np.float32))
        sk = bf16_round(0.25 * rng.standard_normal((ls, tc["num_key_value_heads"], tc["head_dim"])).astype(np.float32))
        sv = bf16_round(rng.standard_normal((ls, tc["num_key_value_heads"], tc["head_dim"])).astype(np.float32))
        fk = bf16_round(0.25 * rng.standard_normal((lf, 1, tc["global_head_dim"])).astype(np.float32))
        fv = bf16_round(rng.standard_normal((lf, 1, tc["global_head_dim"])).astype(np.float32))
        qs, cs = min(q, ls), min(c, ls)
        j = np.arange(ls)
        sliding = (np.abs(qs - j) < window) & (j < cs)
        full = np.arange(lf) < c
        kv = {False: (sk.astype(np.float64), sv.astype(np.float64)), True: (fk.astype(np.float64), fv.astype(np.float64))}
        state, logits = drafter_forward(t, tc, x.astype(np.float64), kv, q, {False: sliding, True: full})
        # Keys and values as the drafter takes them: [1, heads, rows, dim].
        out.update({
            "x%d" % n: x, "q%d" % n: np.array([q], dtype=np.int32), "c%d" % n: np.array([c], dtype=np.int32),
            "sliding_keys%d" % n: sk.transpose(1, 0, 2)[None], "sliding_values%d" % n: sv.transpose(1, 0, 2)[None],
            "full_keys%d" % n: fk.transpose(1, 0, 2)[None], "full_values%d" % n: fv.transpose(1, 0, 2)[None],
            "logits%d" % n: logits.astype(np.float32), "state%d" % n: state.astype(np.float32),
        })
    write_safetensors(os.path.join(folder, "reference.safetensors"), out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("folder")
    p.add_argument("--drafter", help="drafter folder: write its reference cases there instead")
    p.add_argument("--tokens", type=int, default=700)
    p.add_argument("--image-prompt", type=int, default=40)
    p.add_argument("--image-start", type=int, default=10)
    p.add_argument("--image-rows", type=int, default=16)
    p.add_argument("--seed", type=int, default=77)
    a = p.parse_args()
    rng = np.random.default_rng(a.seed)
    if a.drafter:
        drafter_main(a, rng)
        return
    if json.load(open(os.path.join(a.folder, "config.json")))["text_config"].get("hidden_size_per_layer_input", 0):
        e4b_main(a, rng)
        return
    model = Model(a.folder)
    ids = rng.integers(0, 262144, size=a.tokens).astype(np.int32)
    ids[ids == IMAGE_TOKEN] = 1
    states = model.forward(model.embed(ids))

    image_ids = rng.integers(0, 262144, size=a.image_prompt).astype(np.int32)
    image_ids[image_ids == IMAGE_TOKEN] = 1
    c, d = a.image_start, a.image_start + a.image_rows
    image_ids[c:d] = IMAGE_TOKEN
    picture = rng.standard_normal((a.image_rows, model.hidden)).astype(np.float32)
    x = model.embed(image_ids)
    # The picture rows enter as bfloat16, like the model's own embeddings.
    x[c:d] = bf16_round(picture).astype(np.float64)
    image_states = model.forward(x, span=(c, d))

    write_safetensors(os.path.join(a.folder, "reference.safetensors"), {
        "ids": ids,
        "states": states.astype(np.float32),
        "image_ids": image_ids,
        "image": picture,
        "image_states": image_states.astype(np.float32),
    }, {"image_start": str(c), "image_end": str(d)})


if __name__ == "__main__":
    main()
