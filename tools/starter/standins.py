#!/usr/bin/env python3
"""Writes the starter's inert stand-ins for the slots no package registry carries
a model for. Each passes its production loader unchanged and does nothing:

  recognizer DIR     the speech recognizer at the production widths of the small
                     model (8-bit decoder): every weight is zero except the token
                     rows, which are constant, <|im_end|> highest, so every
                     transcription ends at once with no text. The weight file is
                     sparse: its zero runs take no disk.
  speech DIR         a Pocket models folder and voices: the text tokens mark the
                     conditioning, the flow model raises its end-of-speech logit
                     after 1.4 frames a text token, and the decoder writes zeros:
                     silence about as long as the sentence would take to say (1.4 frames of
                     80 ms a token, after the second the engine's onset gate drops).
  sound-events FILE  the sound-event model (15,600 samples in, 521 scores out)
                     whose every score is sigmoid(-30), about 1e-13.
  class-map FILE     a 521-class map naming the classes the companion reacts to.
"""

import json
import os
import struct
import subprocess
import sys
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
from tensor_files import bf16_bits  # noqa: E402

# ---- speech recognizer ----------------------------------------------------------

VOCAB = 151936
END_TOKEN = 151645  # <|im_end|>
ENCODER = {"d_model": 896, "heads": 14, "ffn_dim": 3584, "output_dim": 1024, "layers": 18, "stem_channels": 480}
DECODER = {"hidden_size": 1024, "mlp_size": 3072, "layers": 28}
HEAD_DIM = 128
Q_WIDTH = 16 * HEAD_DIM
KV_WIDTH = 8 * HEAD_DIM
GROUP = 64


class SparseTensors:
    """Tensors by name: (dtype, shape, bytes or None for zeros)."""

    SIZES = {"F32": 4, "BF16": 2, "U32": 4}

    def __init__(self):
        self.items = {}

    def zeros(self, name, dtype, shape):
        self.items[name] = (dtype, list(shape), None)

    def bf16(self, name, values):
        values = np.asarray(values, np.float32)
        self.items[name] = ("BF16", list(values.shape), bf16_bits(values).astype("<u2").tobytes())

    def write(self, path):
        header, offset = {}, 0
        for name in sorted(self.items):
            dtype, shape, _ = self.items[name]
            size = int(np.prod(shape)) * self.SIZES[dtype]
            header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
            offset += size
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text)
            base = f.tell()
            for name in sorted(self.items):
                data = self.items[name][2]
                if data is not None:
                    f.seek(base + header[name]["data_offsets"][0])
                    f.write(data)
            f.truncate(base + offset)


def recognizer(folder):
    os.makedirs(folder, exist_ok=True)
    t = SparseTensors()
    e = ENCODER
    d, stem, ffn = e["d_model"], e["stem_channels"], e["ffn_dim"]
    a = "audio_tower."
    t.zeros(a + "conv2d1.weight", "BF16", (stem, 3, 3, 1))
    for i in (1, 2, 3):
        if i > 1:
            t.zeros(a + "conv2d%d.weight" % i, "BF16", (stem, 3, 3, stem))
        t.zeros(a + "conv2d%d.bias" % i, "BF16", (stem,))
    t.zeros(a + "conv_out.weight", "BF16", (d, stem * 16))
    for name in ("ln_post.weight", "ln_post.bias", "proj1.bias"):
        t.zeros(a + name, "BF16", (d,))
    t.zeros(a + "proj1.weight", "BF16", (d, d))
    t.zeros(a + "proj2.weight", "BF16", (e["output_dim"], d))
    t.zeros(a + "proj2.bias", "BF16", (e["output_dim"],))
    for i in range(e["layers"]):
        p = a + "layers.%d." % i
        for norm in ("self_attn_layer_norm", "final_layer_norm"):
            t.zeros(p + norm + ".weight", "BF16", (d,))
            t.zeros(p + norm + ".bias", "BF16", (d,))
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            t.zeros(p + "self_attn." + proj + ".weight", "BF16", (d, d))
            t.zeros(p + "self_attn." + proj + ".bias", "BF16", (d,))
        t.zeros(p + "fc1.weight", "BF16", (ffn, d))
        t.zeros(p + "fc1.bias", "BF16", (ffn,))
        t.zeros(p + "fc2.weight", "BF16", (d, ffn))
        t.zeros(p + "fc2.bias", "BF16", (d,))

    h, m = DECODER["hidden_size"], DECODER["mlp_size"]

    def linear(name, out_dim, in_dim):
        t.zeros(name + ".weight", "U32", (out_dim, in_dim // 4))
        t.zeros(name + ".scales", "BF16", (out_dim, in_dim // GROUP))
        t.zeros(name + ".biases", "BF16", (out_dim, in_dim // GROUP))

    # Codes and scales zero, so each token row is its group bias: a constant row.
    # With every layer zero the last hidden state is the last token's row, and the
    # tied head scores each token by its own constant: the end token wins.
    linear("model.embed_tokens", VOCAB, h)
    rows = np.full((VOCAB, h // GROUP), 0.01, np.float32)
    rows[END_TOKEN] = 0.5
    t.bf16("model.embed_tokens.biases", rows)
    t.bf16("model.norm.weight", np.ones(h, np.float32))
    for i in range(DECODER["layers"]):
        p = "model.layers.%d." % i
        linear(p + "self_attn.q_proj", Q_WIDTH, h)
        linear(p + "self_attn.k_proj", KV_WIDTH, h)
        linear(p + "self_attn.v_proj", KV_WIDTH, h)
        linear(p + "self_attn.o_proj", h, Q_WIDTH)
        linear(p + "mlp.gate_proj", m, h)
        linear(p + "mlp.up_proj", m, h)
        linear(p + "mlp.down_proj", h, m)
        for n in ("input_layernorm", "post_attention_layernorm"):
            t.zeros(p + n + ".weight", "BF16", (h,))
        t.zeros(p + "self_attn.q_norm.weight", "BF16", (HEAD_DIM,))
        t.zeros(p + "self_attn.k_norm.weight", "BF16", (HEAD_DIM,))
    t.write(os.path.join(folder, "model.safetensors"))

    from asr_model import write_tokenizer  # the recognizer's tokenizer layout, with its special tokens
    write_tokenizer(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"encoder": ENCODER, "decoder": DECODER}, f, indent=1)


# ---- speech synthesis -------------------------------------------------------------

F = TensorProto.FLOAT
I64 = TensorProto.INT64
# About the pace of speech in this tokenizer's short pieces (some 1.6 characters).
FRAMES_PER_TOKEN = 1.4
# The engine's onset gate drops a silent start until it gives up after a second
# (12.5 frames of 80 ms); the end-of-speech threshold is -4. So the logit is
# frames - 1.4 * tokens - 17, and what is heard lasts about 1.4 frames a token.
EOS_OFFSET = 17.0
LATENT = 32
CONDITIONING = 1024
STATE = 64
SAMPLES_PER_FRAME = 1920


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_value"))


def save(nodes, name, inputs, outputs, folder):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=10)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name + ".onnx"))


def speech(folder, corpus):
    models = os.path.join(folder, "models")
    voices = os.path.join(folder, "voices")
    os.makedirs(models, exist_ok=True)
    os.makedirs(voices, exist_ok=True)
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(models, "tokenizer"),
                    "--model_type=unigram", "--vocab_size=384", "--character_coverage=1.0", "--byte_fallback=true",
                    "--num_threads=1", "--random_seed=17", "--shuffle_input_sentence=false", "--pad_id=0",
                    "--unk_id=1", "--bos_id=2", "--eos_id=3", "--minloglevel=2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(os.path.join(models, "tokenizer.vocab"))

    # Every text token embeds as a one in column 0; voice frames embed as zeros.
    table = np.zeros((384, CONDITIONING), np.float32)
    table[:, 0] = 1.0
    save([const("table", table), const("flat", np.array([-1], np.int64)),
          helper.make_node("Reshape", ["ids", "flat"], ["ids1"]),
          helper.make_node("Gather", ["table", "ids1"], ["embeddings"], axis=0)],
         "text_conditioner", [helper.make_tensor_value_info("ids", I64, [1, "n"])],
         [helper.make_tensor_value_info("embeddings", F, ["n", CONDITIONING])], models)

    save([const("project", np.zeros((1, CONDITIONING), np.float32)),
          const("perm_shape", np.array([1, -1, 1], np.int64)),
          helper.make_node("AveragePool", ["audio"], ["pooled"], kernel_shape=[960], strides=[960]),
          helper.make_node("Reshape", ["pooled", "perm_shape"], ["frames"]),
          helper.make_node("MatMul", ["frames", "project"], ["embedding"])],
         "mimi_encoder", [helper.make_tensor_value_info("audio", F, [1, 1, "n"])],
         [helper.make_tensor_value_info("embedding", F, [1, "f", CONDITIONING])], models)

    # state_0 counts [text tokens, generated frames]; a frame is a latent row that
    # is not the NaN start marker.
    for soura in (False, True):
        nodes = [const("axes1", np.array([1], np.int64)), const("col0", np.array([0], np.int64)),
                 const("col1", np.array([1], np.int64)), const("two", np.array([2], np.int64)),
                 const("per_token", np.array([float(FRAMES_PER_TOKEN)], np.float32)),
                 const("offset", np.array([EOS_OFFSET], np.float32)), const("eos_shape", np.array([1, 1], np.int64)),
                 const("row_shape", np.array([1, 2], np.int64)),
                 const("h", np.zeros((1, STATE), np.float32)),
                 const("pad", np.zeros((1, STATE - 2), np.float32)),
                 helper.make_node("Slice", ["conditioning", "col0", "col1", "two"], ["marks"]),
                 helper.make_node("ReduceSum", ["marks"], ["text_now"], keepdims=0),
                 helper.make_node("Slice", ["latents", "col0", "col1", "two"], ["first"]),
                 helper.make_node("IsNaN", ["first"], ["missing"]),
                 helper.make_node("Not", ["missing"], ["present"]),
                 helper.make_node("Cast", ["present"], ["present_f"], to=F),
                 helper.make_node("ReduceSum", ["present_f"], ["frames_now"], keepdims=0),
                 helper.make_node("Reshape", ["text_now", "axes1"], ["text1"]),
                 helper.make_node("Reshape", ["frames_now", "axes1"], ["frames1"]),
                 helper.make_node("Concat", ["text1", "frames1"], ["now"], axis=0),
                 helper.make_node("Reshape", ["now", "row_shape"], ["now_row"]),
                 helper.make_node("Slice", ["state_0", "col0", "two", "axes1"], ["before"]),
                 helper.make_node("Add", ["before", "now_row"], ["counts"]),
                 helper.make_node("Concat", ["counts", "pad"], ["out_state_0"], axis=1),
                 helper.make_node("Slice", ["counts", "col0", "col1", "axes1"], ["tokens"]),
                 helper.make_node("Slice", ["counts", "col1", "two", "axes1"], ["frames"]),
                 helper.make_node("Mul", ["tokens", "per_token"], ["due"]),
                 helper.make_node("Sub", ["frames", "due"], ["late"]),
                 helper.make_node("Sub", ["late", "offset"], ["eos"]),
                 helper.make_node("Shape", ["latents"], ["shape"]),
                 helper.make_node("Slice", ["shape", "col1", "two"], ["steps"]),
                 helper.make_node("Add", ["state_1", "steps"], ["out_state_1"])]
        inputs = [helper.make_tensor_value_info("latents", F, [1, "s", LATENT]),
                  helper.make_tensor_value_info("conditioning", F, [1, "t", CONDITIONING]),
                  helper.make_tensor_value_info("state_0", F, [1, STATE]),
                  helper.make_tensor_value_info("state_1", I64, [1])]
        if soura:
            inputs.append(helper.make_tensor_value_info("soura_shift", F, [1, 1, CONDITIONING]))
        outputs = [helper.make_tensor_value_info("h", F, [1, STATE]), helper.make_tensor_value_info("eos", F, [1, 1]),
                   helper.make_tensor_value_info("out_state_0", F, [1, STATE]),
                   helper.make_tensor_value_info("out_state_1", I64, [1])]
        save(nodes, "flow_lm_main_int8_soura" if soura else "flow_lm_main_int8", inputs, outputs, models)

    save([const("wc", np.zeros((STATE, LATENT), np.float32)), helper.make_node("MatMul", ["c", "wc"], ["q"]),
          helper.make_node("Identity", ["q"], ["v"]),
          helper.make_node("Add", ["s", "t"], ["unused_st"]), helper.make_node("Identity", ["x"], ["unused_x"])],
         "flow_lm_flow_int8",
         [helper.make_tensor_value_info("c", F, [1, STATE]), helper.make_tensor_value_info("s", F, [1, 1]),
          helper.make_tensor_value_info("t", F, [1, 1]), helper.make_tensor_value_info("x", F, [1, LATENT])],
         [helper.make_tensor_value_info("v", F, [1, LATENT])], models)

    save([const("w", np.zeros((LATENT, SAMPLES_PER_FRAME), np.float32)),
          const("pcm_shape", np.array([1, 1, -1], np.int64)),
          helper.make_node("MatMul", ["latents", "w"], ["frames"]),
          helper.make_node("Reshape", ["frames", "pcm_shape"], ["pcm"]),
          helper.make_node("Identity", ["state_0"], ["out_state_0"])],
         "mimi_decoder_delta_convtr_int8",
         [helper.make_tensor_value_info("latents", F, [1, "n", LATENT]),
          helper.make_tensor_value_info("state_0", F, [1, 1, SAMPLES_PER_FRAME])],
         [helper.make_tensor_value_info("pcm", F, [1, 1, "m"]),
          helper.make_tensor_value_info("out_state_0", F, [1, 1, SAMPLES_PER_FRAME])], models)

    np.save(os.path.join(models, "bos_before_voice.npy"), np.zeros((1, 2, CONDITIONING), np.float32))
    np.save(os.path.join(models, "soura_vectors.npy"), np.zeros((6, CONDITIONING), np.float32))
    for name in ("quorin-d-neutral.wav", "quorin-manifest-sentence-natural.wav"):
        with wave.open(os.path.join(voices, name), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(24000)
            w.writeframes(bytes(2 * 24000))


# ---- sound events -----------------------------------------------------------------

CLASSES = 521
# The classes the companion reacts to; a real model brings its own class map.
NAMED = ["Speech", "Music", "Bark", "Meow", "Whistling", "Whistle", "Finger snapping", "Clapping", "Applause",
         "Burping, eructation", "Fart", "Siren"]


def sound_events(path):
    from tflite_model import write_model
    write_model(path, np.zeros(CLASSES, np.float32), np.full(CLASSES, -30.0, np.float32))


def class_map(path):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("index,mid,display_name\n")
        for i in range(CLASSES):
            f.write('%d,/m/starter%d,"%s"\n' % (i, i, NAMED[i // 7] if i % 7 == 0 and i // 7 < len(NAMED) else "Class %d" % i))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "recognizer":
        recognizer(out)
    elif kind == "speech":
        speech(out, sys.argv[3] if len(sys.argv) > 3 else os.path.join(HERE, "..", "fixtures", "spm_corpus.txt"))
    elif kind == "sound-events":
        sound_events(out)
    elif kind == "class-map":
        class_map(out)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
