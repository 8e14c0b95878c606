# SPDX-License-Identifier: BSD-3-Clause
"""The package's version: the project's release (project() in CMakeLists.txt;
a test keeps the two equal), also read by pyproject.toml."""

__version__ = "1.0.0"
