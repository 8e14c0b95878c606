# SPDX-License-Identifier: BSD-3-Clause
"""Drive the tavimor_nn suppressor and detector libraries from numpy, with the
network as a Python callable. See the README for examples.

Suppressor  - libaudio_net_ns.so; network(features, hidden, cell)
Detector    - libppvpd.so; network(image) -> six output tensors; decode()
recording   - the tools' recordings (.npy streams and meta.json)
"""

from ._version import __version__
from ._library import ENV_LIB_DIR, LibraryError, find_library, private_copy, seed_rand
from .suppressor import BLOCK, LATENCY, FIXED, FLOAT, NetworkError, Suppressor
from .detector import Box, Detector, decode
from .recording import Recording, RecordingWriter, read_recording
from . import networks

__all__ = [
    "__version__", "BLOCK", "LATENCY", "FIXED", "FLOAT", "ENV_LIB_DIR",
    "Box", "Detector", "LibraryError", "NetworkError", "Recording", "RecordingWriter",
    "Suppressor", "decode", "find_library", "networks", "private_copy", "read_recording", "seed_rand",
]
