"""morvane: kernel methods and least squares on dense matrices.

The native core lives in ``morvane.corvalin``; importing either loads no NumPy.
"""

from ._version import __version__ as __version__
