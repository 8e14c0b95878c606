# SPDX-License-Identifier: BSD-3-Clause
"""A PyTorch module as the suppressor's network.

SuppressorLstm reads the 8 frames of a block as a sequence of 514 features
(257 bins x magnitude and phase), runs a two-layer LSTM of 192 units whose
state is the library's recurrent state (hidden and cell, 2 x 192: layer x
unit), and maps every frame to 514 mask logits. Untrained, its output layer
starts at the transparent masks (weights 0, bias = transparent logits), so it
begins by giving the input back; train it as any LSTM and plug it in.

TorchNetwork adapts a module with the signature
    module(features [1, 2, 257, 8], (h [2, 1, 192], c [2, 1, 192]))
        -> (mask_logits [1, 2, 257, 8], (h, c))
to the package's network(features, hidden, cell) on float32 numpy arrays.

    PYTHONPATH=python /usr/bin/python3 python/examples/torch_network.py IN.wav OUT.wav
"""

import sys
import wave

import numpy as np

try:
    import torch
    from torch import nn
except ImportError:  # the package itself needs no torch
    sys.exit("this example needs PyTorch (Debian: python3-torch)")

import tavimor_nn
from tavimor_nn import networks

CHANNELS, BINS, FRAMES = 2, 257, 8
LAYERS, UNITS = 2, 192


class SuppressorLstm(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(CHANNELS * BINS, UNITS, num_layers=LAYERS)
        self.mask = nn.Linear(UNITS, CHANNELS * BINS)
        with torch.no_grad():
            transparent = networks.transparent(None, None, None)[0]  # [2, 257, 8], the same in every frame
            self.mask.weight.zero_()
            self.mask.bias.copy_(torch.from_numpy(transparent[:, :, 0].reshape(-1)))

    def forward(self, features, state):
        # [1, 2, 257, 8] -> a sequence of 8 frames of 514 features.
        frames = features.reshape(CHANNELS * BINS, FRAMES).t().unsqueeze(1)
        out, state = self.lstm(frames, state)
        logits = self.mask(out.squeeze(1)).t().reshape(1, CHANNELS, BINS, FRAMES)
        return logits, state


class TorchNetwork:
    """network(features, hidden, cell) around a module, without gradients."""

    def __init__(self, module):
        self.module = module.eval()

    def __call__(self, features, hidden, cell):
        with torch.no_grad():
            f = torch.from_numpy(features).reshape(1, CHANNELS, BINS, FRAMES)
            h = torch.from_numpy(hidden).reshape(LAYERS, 1, UNITS)
            c = torch.from_numpy(cell).reshape(LAYERS, 1, UNITS)
            logits, (h, c) = self.module(f, (h, c))
        return (logits.numpy().astype(np.float32), h.numpy().reshape(hidden.shape).astype(np.float32),
                c.numpy().reshape(cell.shape).astype(np.float32))


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: torch_network.py IN.wav OUT.wav")
    with wave.open(argv[0]) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int16)
    torch.manual_seed(0)
    with tavimor_nn.Suppressor(TorchNetwork(SuppressorLstm()), path="float") as s:
        out = s.process_stream(samples)
    with wave.open(argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(out.astype("<i2").tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
