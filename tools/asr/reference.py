"""NumPy reference of the speech recognizer's front end and audio encoder,
written from the model's description, independent of the C++ code."""

import math

import numpy as np

MEL_BANDS = 128
HOP = 160
WINDOW = 400
FFT = 512


def mel_filterbank():
    m = np.arange(MEL_BANDS + 2, dtype=np.float64) * 45.24564 / 129.0
    hz = np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * (math.log(6.4) / 27.0)))
    g = np.arange(FFT // 2 + 1, dtype=np.float64) * 16000.0 / FFT
    fb = np.zeros((FFT // 2 + 1, MEL_BANDS))
    for k in range(MEL_BANDS):
        rise = (g - hz[k]) / (hz[k + 1] - hz[k])
        fall = (hz[k + 2] - g) / (hz[k + 2] - hz[k + 1])
        fb[:, k] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (hz[k + 2] - hz[k])
    return fb


def log_mel(x):
    """x: float32 PCM -> [128, n // 160] features (band-major)."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    frames = n // HOP
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(WINDOW) / WINDOW))
    power = np.zeros((frames + 1, FFT // 2 + 1))
    for t in range(frames + 1):
        p = np.arange(WINDOW) + HOP * t - 200
        p = np.where(p < 0, np.minimum(n - 1, -p), p)
        p = np.where(p >= n, np.maximum(0, 2 * (n - 1) - p), p)
        buf = np.zeros(FFT)
        buf[:WINDOW] = x[p] * window
        spec = np.fft.rfft(buf)
        # Four times the plain DFT power: the packed transform doubles X_k.
        power[t] = 4.0 * np.abs(spec) ** 2
    mel = power @ mel_filterbank()
    mel = np.log10(np.clip(mel, 1e-10, None))
    mel = np.maximum(mel, mel.max() - 8.0)
    mel = mel * 0.25 + 1.0
    return mel[:frames].T.astype(np.float32)


def gelu(x):
    erf = np.vectorize(math.erf)
    return x * (1.0 + erf(x / math.sqrt(2.0))) / 2.0


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def conv2d(x, w, stride, pad):
    """x [N, H, W, C], w [O, KH, KW, C] -> [N, H', W', O]."""
    n, h, wd, c = x.shape
    o, kh, kw, _ = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
    ho = (h + 2 * pad - kh) // stride + 1
    wo = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((n, ho, wo, o))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride * ho:stride, j:j + stride * wo:stride, :]
            out += patch @ w[:, i, j, :].T
    return out


def encoder(t, features, d_model, heads, layers):
    """t: name -> float64 array (names after "audio_tower."); features [128, T]."""
    frames = features.shape[1]
    chunks = -(-frames // 100)
    length = min(frames, 100)
    padded = np.zeros((MEL_BANDS, chunks * length))
    padded[:, :frames] = features
    x = padded.reshape(MEL_BANDS, chunks, length).transpose(1, 0, 2)[..., None]
    for i in (1, 2, 3):
        x = gelu(conv2d(x, t[f"conv2d{i}.weight"], 2, 1) + t[f"conv2d{i}.bias"])
    # x [chunks, 16, P, C]; conv_out weight [d, C * 16] is channel-major.
    c = x.shape[3]
    w = t["conv_out.weight"].reshape(d_model, c, 16)
    x = np.einsum("nhpc,dch->npd", x, w)
    positions = x.shape[1]
    half = d_model // 2
    inv = np.exp(np.arange(half) * (-9.2103405 / (half - 1)))
    angle = np.arange(positions)[:, None] * inv[None, :]
    x = x + np.concatenate([np.sin(angle), np.cos(angle)], axis=1)[None]
    last = frames - (chunks - 1) * 100
    count = (chunks - 1) * positions + -(-last // 8)
    x = x.reshape(chunks * positions, d_model)[:count]
    window = 8 * positions
    win_id = np.arange(count) // window
    allowed = win_id[:, None] == win_id[None, :]
    head = d_model // heads
    for i in range(layers):
        p = f"layers.{i}."
        h = layer_norm(x, t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"])
        q = h @ t[p + "self_attn.q_proj.weight"].T + t[p + "self_attn.q_proj.bias"]
        k = h @ t[p + "self_attn.k_proj.weight"].T + t[p + "self_attn.k_proj.bias"]
        v = h @ t[p + "self_attn.v_proj.weight"].T + t[p + "self_attn.v_proj.bias"]
        out = np.zeros_like(x)
        for hd in range(heads):
            s = slice(hd * head, (hd + 1) * head)
            scores = q[:, s] @ k[:, s].T / math.sqrt(head)
            scores = np.where(allowed, scores, -np.inf)
            scores = np.exp(scores - scores.max(-1, keepdims=True))
            scores /= scores.sum(-1, keepdims=True)
            out[:, s] = scores @ v[:, s]
        x = x + out @ t[p + "self_attn.out_proj.weight"].T + t[p + "self_attn.out_proj.bias"]
        h = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"])
        x = x + gelu(h @ t[p + "fc1.weight"].T + t[p + "fc1.bias"]) @ t[p + "fc2.weight"].T + t[p + "fc2.bias"]
    x = layer_norm(x, t["ln_post.weight"], t["ln_post.bias"])
    x = gelu(x @ t["proj1.weight"].T + t["proj1.bias"]) @ t["proj2.weight"].T + t["proj2.bias"]
    return x.astype(np.float32)


# ---- text decoder -------------------------------------------------------------------
# Activations are bfloat16 at the points where the decoder stores them; the
# functions below say where each rounding falls.

GROUP = 64
VOCAB = 151936


def bf(x):
    """Round float32 values to bfloat16 (nearest even), kept as float32."""
    f = np.ascontiguousarray(x, dtype=np.float32)
    u = f.view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) << 16
    return r.astype(np.uint32).view(np.float32).reshape(f.shape)


class Quantized:
    """An 8-bit affine matrix: codes [out, in] and bfloat16 scales and biases [out, in/64]."""

    def __init__(self, packed, scales, biases):
        out_dim = packed.shape[0]
        self.codes = np.ascontiguousarray(packed).view(np.uint8).reshape(out_dim, -1).astype(np.float32)
        self.scales = scales.astype(np.float32)
        self.biases = biases.astype(np.float32)

    def rows_bf16(self, ids=None):
        """Dequantized in bfloat16 as the framework's CPU does: product rounded, then sum."""
        c = self.codes if ids is None else self.codes[ids]
        s = np.repeat(self.scales if ids is None else self.scales[ids], GROUP, axis=1)
        b = np.repeat(self.biases if ids is None else self.biases[ids], GROUP, axis=1)
        return bf(bf(s * c) + b)

    def kernel(self, x):
        """The decoder's own matrix-vector product: float accumulation per group."""
        x = np.asarray(x, dtype=np.float64)
        k = x.shape[-1]
        xg = x.reshape(k // GROUP, GROUP)
        # The float64 codes are made once: remaking the embedding's on every step
        # is most of a transcription's time.
        cg = getattr(self, "_codes64", None)
        if cg is None:
            cg = self.codes.reshape(self.codes.shape[0], k // GROUP, GROUP).astype(np.float64)
            self._codes64 = cg
        dots = np.einsum("rgk,gk->rg", cg, xg)
        return (dots * self.scales + xg.sum(1)[None, :] * self.biases).sum(1).astype(np.float32)

    def block(self, x):
        """x [n, in] times the matrix: each row accumulated in float, rounded once."""
        return np.stack([bf(self.kernel(row)) for row in np.asarray(x, np.float32)])


def rms_norm(x, w, eps=1e-6):
    x = np.asarray(x, np.float32)
    inv = (1.0 / np.sqrt((x.astype(np.float64) ** 2).mean(-1, keepdims=True) + eps)).astype(np.float32)
    return bf(bf(x * inv) * w)


def rope_tables(budget):
    inv = np.power(np.float32(1000000.0), np.arange(64, dtype=np.float32) * np.float32(-0.015625)).astype(np.float32)
    angle = (np.arange(budget, dtype=np.float32)[:, None] * inv[None, :]).astype(np.float32)
    return np.cos(angle.astype(np.float64)).astype(np.float32), np.sin(angle.astype(np.float64)).astype(np.float32)


def prepare_heads(token, qn, kn, cos, sin, position):
    """One token's 4096 projected values -> q [16, 128], k, v [8, 128]: per-head RMS
    norm and the half-rotation, rounded once at the end."""
    heads = token.reshape(32, 128).astype(np.float64)
    c, s = cos[position].astype(np.float64), sin[position].astype(np.float64)
    out = np.zeros_like(heads)
    for h in range(24):
        w = qn if h < 16 else kn
        inv = 1.0 / np.sqrt(np.float32((heads[h] ** 2).sum() / 128.0 + 1e-6))
        n = heads[h] * inv * w
        lo, hi = n[:64], n[64:]
        out[h, :64] = lo * c - hi * s
        out[h, 64:] = hi * c + lo * s
    out[24:] = heads[24:]
    out = bf(out.astype(np.float32))
    return out[:16], out[16:24], out[24:]


def attend(q, keys, values, scale=0.088388346):
    """q [16, 128]; keys, values [8, L, 128] -> [2048], softmax over all positions."""
    out = np.zeros((16, 128))
    for h in range(16):
        kv = h // 2
        sc = keys[kv].astype(np.float64) @ (q[h].astype(np.float64) * scale)
        p = np.exp(sc - sc.max())
        out[h] = (p / p.sum()) @ values[kv]
    return bf(out.reshape(-1).astype(np.float32))


class Decoder:
    def __init__(self, tensors, hidden, mlp, layers, budget):
        t = {k[len("model."):]: v for k, v in tensors.items() if k.startswith("model.")}

        def q(name):
            return Quantized(t[name + ".weight"], t[name + ".scales"], t[name + ".biases"])

        self.hidden, self.mlp, self.budget = hidden, mlp, budget
        self.embed = q("embed_tokens")
        self.norm = t["norm.weight"]
        self.cos, self.sin = rope_tables(budget)
        self.layers = []
        for i in range(layers):
            p = f"layers.{i}."
            qkv = [q(p + "self_attn." + n) for n in ("q_proj", "k_proj", "v_proj")]
            fused = Quantized.__new__(Quantized)
            fused.codes = np.concatenate([x.codes for x in qkv])
            fused.scales = np.concatenate([x.scales for x in qkv])
            fused.biases = np.concatenate([x.biases for x in qkv])
            self.layers.append({
                "qkv": fused, "o": q(p + "self_attn.o_proj"), "gate": q(p + "mlp.gate_proj"),
                "up": q(p + "mlp.up_proj"), "down": q(p + "mlp.down_proj"),
                "in_norm": t[p + "input_layernorm.weight"], "post_norm": t[p + "post_attention_layernorm.weight"],
                "q_norm": t[p + "self_attn.q_norm.weight"], "k_norm": t[p + "self_attn.k_norm.weight"]})
        self.keys = [np.zeros((8, 0, 128), np.float32) for _ in range(layers)]
        self.values = [np.zeros((8, 0, 128), np.float32) for _ in range(layers)]
        self.length = 0
        self.margins = []

    def embed_ids(self, ids):
        return self.embed.rows_bf16(np.asarray(ids))

    def prefill(self, x):
        """A block of n >= 2 embeddings through the block recipe: framework norm and
        attention, block products; returns the final-normed hidden states [n, hidden]."""
        n = x.shape[0]
        h = bf(x)
        for i, l in enumerate(self.layers):
            xn = rms_norm(h, l["in_norm"])
            qkv = l["qkv"].block(xn)
            qs, ks, vs = [], [], []
            for t in range(n):
                a, b, c = prepare_heads(qkv[t], l["q_norm"], l["k_norm"], self.cos, self.sin, self.length + t)
                qs.append(a), ks.append(b), vs.append(c)
            self.keys[i] = np.concatenate([self.keys[i], np.stack(ks, 1)], 1)
            self.values[i] = np.concatenate([self.values[i], np.stack(vs, 1)], 1)
            attn = np.stack([attend(qs[t], self.keys[i][:, :self.length + t + 1], self.values[i][:, :self.length + t + 1])
                             for t in range(n)])
            h1 = bf(h + l["o"].block(attn))
            x2 = rms_norm(h1, l["post_norm"])
            g = l["gate"].block(x2)
            u = l["up"].block(x2)
            s = bf(g * bf(1.0 / (1.0 + np.exp(-g.astype(np.float64))).astype(np.float32)))
            h = bf(h1 + l["down"].block(bf(s * u)))
        self.length += n
        return rms_norm(h, self.norm)

    def step(self, x):
        """One token through the fused single-token kernels; returns the final-normed hidden."""
        h = bf(x.reshape(-1))
        for i, l in enumerate(self.layers):
            qkv = bf(l["qkv"].kernel(rms_norm(h, l["in_norm"])))
            q, k, v = prepare_heads(qkv, l["q_norm"], l["k_norm"], self.cos, self.sin, self.length)
            self.keys[i] = np.concatenate([self.keys[i], k[:, None]], 1)
            self.values[i] = np.concatenate([self.values[i], v[:, None]], 1)
            attn = attend(q, self.keys[i], self.values[i])
            o = bf(l["o"].kernel(attn))
            e = bf(h + o)
            x2 = rms_norm(e, l["post_norm"])
            g = bf(l["gate"].kernel(x2)).astype(np.float64)
            u = bf(l["up"].kernel(x2)).astype(np.float64)
            act = bf((g / (1.0 + np.exp(-g)) * u).astype(np.float32))
            h = bf(e + bf(l["down"].kernel(act)))
        self.length += 1
        return rms_norm(h, self.norm)

    def plain_step(self, x):
        """One prompt token through the single-token kernels without generation; the
        input norm is the framework's, the query/key/value product a block product."""
        h = bf(x.reshape(-1))
        for i, l in enumerate(self.layers):
            qkv = l["qkv"].block(rms_norm(h, l["in_norm"])[None])[0]
            q, k, v = prepare_heads(qkv, l["q_norm"], l["k_norm"], self.cos, self.sin, self.length)
            self.keys[i] = np.concatenate([self.keys[i], k[:, None]], 1)
            self.values[i] = np.concatenate([self.values[i], v[:, None]], 1)
            attn = attend(q, self.keys[i], self.values[i])
            e = bf(h + bf(l["o"].kernel(attn)))
            x2 = rms_norm(e, l["post_norm"])
            g = bf(l["gate"].kernel(x2)).astype(np.float64)
            u = bf(l["up"].kernel(x2)).astype(np.float64)
            act = bf((g / (1.0 + np.exp(-g)) * u).astype(np.float32))
            h = bf(e + bf(l["down"].kernel(act)))
        self.length += 1
        return rms_norm(h, self.norm)

    def head(self, hidden, history, factor):
        """Penalised greedy choice: logits rounded to bfloat16, ties to the smaller id."""
        logits = bf(self.embed.kernel(hidden)).astype(np.float64)
        for t in set(history):
            logits[t] = logits[t] * factor if logits[t] < 0 else logits[t] / factor
        # The two largest values; a full sort of the vocabulary per step is slow.
        runner_up, top = np.partition(logits, -2)[-2:]
        # The lead over the runner-up in bfloat16 steps of the winning logit.
        step = 2.0 ** (np.floor(np.log2(max(abs(top), 1e-30))) - 7)
        self.margins.append((top - runner_up) / step)
        return int(np.argmax(logits))


def transcribe_tokens(tensors, dims, pcm, prefix_ids, suffix_ids, steps, penalty, budget):
    """Greedy tokens of the recognition pipeline on PCM: features, encoder, prefix
    block, audio-and-suffix block, then single-token steps with the penalty; and the
    smallest lead of a chosen token, in bfloat16 steps."""
    e, d = dims["encoder"], dims["decoder"]
    enc = {k[len("audio_tower."):]: v.astype(np.float64) for k, v in tensors.items() if k.startswith("audio_tower.")}
    audio = bf(encoder(enc, log_mel(pcm).astype(np.float64), e["d_model"], e["heads"], e["layers"]))
    dec = Decoder(tensors, d["hidden_size"], d["mlp_size"], d["layers"], budget)
    dec.prefill(dec.embed_ids(prefix_ids))
    hidden = dec.prefill(np.concatenate([audio, dec.embed_ids(suffix_ids)]))[-1]
    tokens = [dec.head(hidden, [], penalty)]
    while len(tokens) < steps and tokens[-1] != 151645:
        hidden = dec.step(dec.embed_ids([tokens[-1]]))
        tokens.append(dec.head(hidden, tokens, penalty))
    return tokens, min(dec.margins)


def prompt_steps_tokens(tensors, dims, prompt_ids, steps, penalty, budget):
    """Greedy penalised tokens after feeding a prompt one token at a time, and the
    smallest lead of a chosen token in bfloat16 steps."""
    d = dims["decoder"]
    dec = Decoder(tensors, d["hidden_size"], d["mlp_size"], d["layers"], budget)
    for t in prompt_ids:
        hidden = dec.plain_step(dec.embed_ids([t]))
    tokens = [dec.head(hidden, [], penalty)]
    while len(tokens) < steps and tokens[-1] != 151645:
        hidden = dec.step(dec.embed_ids([tokens[-1]]))
        tokens.append(dec.head(hidden, tokens, penalty))
    return tokens, min(dec.margins)
