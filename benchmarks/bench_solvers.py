"""Speed of corvalin's solvers against SciPy and NumPy, measured in the same run.

Run with `./dev run python3.15 benchmarks/bench_solvers.py`. Prints the best-of-N time of
each operation and its ratio to the peer (below 1: corvalin is faster).
"""

import time

import numpy as np
import scipy.linalg

from morvane import corvalin


def best_time(call, repeats):
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def spd(rng, n):
    a = rng.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


def cases(rng):
    for n in (100, 400, 1000, 2000):
        K, y = spd(rng, n), rng.standard_normal(n)
        packed = corvalin.full_to_rfp(K, uplo="L")
        yield (f"solve_cholesky n={n}", lambda: corvalin.solve_cholesky(K, y, 0.1),
               "scipy.linalg.solve(pos)",
               lambda: scipy.linalg.solve(K + 0.1 * np.eye(n), y, assume_a="pos"))
        yield (f"cho_solve_rfp n={n}", lambda: corvalin.cho_solve_rfp(packed.copy(), y, 0.1),
               "scipy.linalg.solve(pos)",
               lambda: scipy.linalg.solve(K + 0.1 * np.eye(n), y, assume_a="pos"))
        yield (f"condition_number_ge n={n}", lambda: corvalin.condition_number_ge(K),
               "numpy.linalg.cond(inf)", lambda: np.linalg.cond(K, np.inf))
    for m, n in ((1000, 20), (5000, 200), (200, 2000)):
        A, y = rng.standard_normal((m, n)), rng.standard_normal(m)
        yield (f"solve_qr {m}x{n}", lambda: corvalin.solve_qr(A, y),
               "numpy.linalg.lstsq", lambda: np.linalg.lstsq(A, y))
        yield (f"solve_svd {m}x{n}", lambda: corvalin.solve_svd(A, y),
               "numpy.linalg.lstsq", lambda: np.linalg.lstsq(A, y))


def main():
    rng = np.random.default_rng(0)
    print(f"BLAS: {corvalin.get_blas_info()}, numpy {np.__version__}, scipy {scipy.__version__}")
    print(f"{'operation':<28}{'ms':>10}  {'peer':<26}{'ms':>10}{'ratio':>8}")
    for name, ours, peer_name, peer in cases(rng):
        repeats = 15
        ours(), peer()  # warm-up
        ours_time, peer_time = best_time(ours, repeats), best_time(peer, repeats)
        print(f"{name:<28}{ours_time * 1e3:>10.3f}  {peer_name:<26}{peer_time * 1e3:>10.3f}"
              f"{ours_time / peer_time:>8.2f}")


if __name__ == "__main__":
    main()
