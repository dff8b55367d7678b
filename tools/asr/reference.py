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
