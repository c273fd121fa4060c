"""RFP conversions at an order where n(n+1) overflows LAPACK's 32-bit integers.

About 17 GB of memory, so opt-in (./dev passes no such variable into its environment):
./dev run env MORVANE_HUGE_TESTS=1 python3.15 -m pytest tests/python/test_rfp_huge.py
"""

import os

import numpy as np
import pytest

from morvane import corvalin

pytestmark = pytest.mark.skipif(
    os.environ.get("MORVANE_HUGE_TESTS") != "1",
    reason="needs about 17 GB; set MORVANE_HUGE_TESTS=1",
)

N = 46341  # the smallest order with n(n+1) > 2**31 - 1


def test_full_to_rfp_packs_without_crashing() -> None:
    packed = corvalin.full_to_rfp(np.zeros((N, N)), uplo="L")
    assert packed.shape == (N * (N + 1) // 2,)


def test_rfp_to_full_finds_the_first_diagonal_element() -> None:
    # In the standard arrangement of odd order, K[0, 0] is at index n // 2 + 1.
    packed = np.zeros(N * (N + 1) // 2)
    packed[N // 2 + 1] = 5.0
    full = corvalin.rfp_to_full(packed, N, uplo="L")
    assert full[0, 0] == 5.0
    assert full[N - 1, N - 1] == 0.0
