#!/usr/bin/env python3
"""Converts the 16 kHz voice-activity ONNX model into the bundled weight blob
("a0"): 243,329 little-endian float32 values in the order the native model
reads them (the layout of tools/fixtures/silero_weights.py).

  silero_blob.py MODEL.onnx OUT.dat
"""

import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from silero_weights import LAYOUT, TOTAL  # noqa: E402


def convert(path):
    init = {i.name: numpy_helper.to_array(i).astype(np.float32)
            for i in onnx.load(path).graph.initializer}
    enc = "model.encoder.%d.reparam_conv."
    rnn = "model.decoder.rnn."
    w = {
        # Row 0 of the basis is the window itself; the native transform doubles
        # the magnitude, so it takes half of it.
        "window": init["model.stft.forward_basis_buffer"][0, 0, :] / 2.0,
        "lstm_w": np.concatenate([init[rnn + "weight_ih"], init[rnn + "weight_hh"]], axis=1),
        "lstm_b": init[rnn + "bias_ih"] + init[rnn + "bias_hh"],
        "out_w": init["model.decoder.decoder.2.weight"].reshape(-1),
        "out_b": init["model.decoder.decoder.2.bias"].reshape(-1),
    }
    for k in range(4):
        w["conv%d_w" % (k + 1)] = init[enc % k + "weight"]
        w["conv%d_b" % (k + 1)] = init[enc % k + "bias"]
    parts = []
    for name, shape in LAYOUT:
        if w[name].shape != shape:
            raise SystemExit("%s: %s has shape %s, expected %s" % (path, name, w[name].shape, shape))
        parts.append(w[name].reshape(-1))
    flat = np.concatenate(parts).astype("<f4")
    if flat.size != TOTAL or not np.all(np.isfinite(flat)):
        raise SystemExit("%s: not a voice-activity model of %d finite values" % (path, TOTAL))
    return flat


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    convert(sys.argv[1]).tofile(sys.argv[2])


if __name__ == "__main__":
    main()
