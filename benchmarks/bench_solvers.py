"""Speed and memory of corvalin's Python functions against SciPy and NumPy, in one run.

Run with `./dev bench`, or `./dev run python3.15 benchmarks/bench_solvers.py [--output FILE]`.
Every comparison alternates the two sides, the one that goes first changing from sample
to sample (ours then peer, peer then ours, ...), so that the drift of a shared machine
reaches both and neither always runs right after the other; it reports medians, and the
spread of the ratio: how far apart the medians of the first, second and last third of the
samples lie, relative to the median of all. A ratio below 1 means corvalin is faster.
Five parts:

- per call: at n = 1, 4 and 8, each function against SciPy's raw wrapper of the LAPACK
  routines it calls (workspace sizes and the norm that dgecon needs are found once,
  outside the timing), with get_blas_info against ilaver as the floor of a call;
- large problems: each solver against the SciPy or NumPy function a user would call
  instead;
- conversions: full_to_rfp, from a C-ordered and from a Fortran-ordered array, and
  rfp_to_full, at n = 1000 to 4096, against SciPy's dtrttf and dtfttr on Fortran-ordered
  arrays; every call makes a fresh result, as users get it;
- memory order: each function that takes a matrix, called with a Fortran-ordered one
  against the same call with a C-ordered one;
- memory: the peak resident memory that solve_cholesky adds at n = 8000, against
  scipy.linalg.cho_factor and cho_solve, in units of n^2 doubles;
- with --baseline MODULE_FILE only: each function at n = 1 against the same function of
  another build of the module (say, of an earlier commit), loaded beside this one: what a
  change costs per call, where nothing but the bindings' own work is timed.
"""

import argparse
import ctypes
import datetime
import functools
import importlib.util
import json
import os
import statistics
import timeit

import numpy as np
import scipy.linalg
import scipy.linalg.lapack as raw
import threadpoolctl

from morvane import corvalin

PER_CALL_SIZES = (1, 4, 8)
PER_CALL_SAMPLES = 41
CALLS_PER_SAMPLE = 2000
# Large problems: enough samples for a stable median, within about this many seconds.
LARGE_BUDGET_SECONDS = 2.0
LARGE_SAMPLES = (7, 51)
CONVERSION_SIZES = (1000, 1500, 2048, 2500, 3000, 4096)
SAME_CALL_C = "same call, C order"
MEMORY_N = 8000
MEMORY_REPEATS = 3


def interleaved(ours, peer, samples, calls=1):
    """Median seconds per call of each side, the median of their per-sample ratios, and the
    spread of those ratios (spread_of_thirds)."""
    timers = timeit.Timer(ours), timeit.Timer(peer)
    ours_times, peer_times = [], []
    for sample in range(samples):
        first = sample % 2
        times = [0.0, 0.0]
        for side in (first, 1 - first):
            times[side] = timers[side].timeit(calls) / calls
        ours_times.append(times[0])
        peer_times.append(times[1])
    ratios = [o / p for o, p in zip(ours_times, peer_times)]
    return (
        statistics.median(ours_times),
        statistics.median(peer_times),
        statistics.median(ratios),
        spread_of_thirds(ratios),
    )


def spread_of_thirds(values):
    """(largest - smallest) / median(values) of the medians of the three consecutive thirds
    of `values`: a large one says the machine changed while they were measured."""
    third = len(values) // 3
    if third == 0:
        return 0.0
    parts = values[:third], values[third : 2 * third], values[2 * third :]
    medians = [statistics.median(part) for part in parts]
    return (max(medians) - min(medians)) / statistics.median(values)


def spd(rng, n):
    """Symmetric with off-diagonal entries in [-1, 1] and n + 1 on the diagonal: positive
    definite by diagonal dominance, and cheap to make at any n."""
    a = rng.uniform(-1.0, 1.0, (n, n))
    a += a.T
    a *= 0.5
    a[np.diag_indices(n)] = n + 1.0
    return a


def per_call_cases(rng, n):
    """(function, peer, m, ours, peer_call) for each function at order n; least squares
    with m = 2n. Each side is one Python function, so that both pay the same frame. SciPy
    gets Fortran-ordered arrays, so that its wrappers copy only where they always do."""
    K = spd(rng, n)
    K_f = np.asfortranarray(K)
    y = rng.standard_normal(n)
    packed = corvalin.full_to_rfp(K, uplo="L")
    # cho_solve_rfp leaves the factor in its argument; the factor of the identity is the
    # identity, so every call solves the same system.
    identity = corvalin.full_to_rfp(np.eye(n), uplo="L")

    def ours_cholesky():
        corvalin.solve_cholesky(K, y)

    def raw_cholesky():
        c, _ = raw.dpotrf(K_f)
        raw.dpotrs(c, y)

    def ours_rfp_solve():
        corvalin.cho_solve_rfp(identity, y)

    def raw_rfp_solve():
        c, _ = raw.dpftrf(n, identity)
        raw.dpftrs(n, c, y)

    def ours_full_to_rfp():
        corvalin.full_to_rfp(K)

    def raw_full_to_rfp():
        raw.dtrttf(K_f)

    def ours_rfp_to_full():
        corvalin.rfp_to_full(packed, n)

    def raw_rfp_to_full():
        raw.dtfttr(n, packed)

    yield "solve_cholesky", "dpotrf+dpotrs", n, ours_cholesky, raw_cholesky
    yield "cho_solve_rfp", "dpftrf+dpftrs", n, ours_rfp_solve, raw_rfp_solve
    yield "full_to_rfp", "dtrttf", n, ours_full_to_rfp, raw_full_to_rfp
    yield "rfp_to_full", "dtfttr", n, ours_rfp_to_full, raw_rfp_to_full
    yield from least_squares_per_call_cases(rng, 2 * n, n)
    yield from condition_per_call_cases(rng, n)

    def ours_floor():
        corvalin.get_blas_info()

    def raw_floor():
        raw.ilaver()

    yield "get_blas_info", "ilaver", n, ours_floor, raw_floor


def least_squares_per_call_cases(rng, m, n):
    A = rng.standard_normal((m, n))
    A_f = np.asfortranarray(A)
    y = rng.standard_normal(m)
    gels_lwork = int(raw.dgels_lwork(m, n, 1)[0])
    gelsd_work, gelsd_iwork, _ = raw.dgelsd_lwork(m, n, 1, -1.0)
    gelsd_lwork = int(gelsd_work)

    def ours_qr():
        corvalin.solve_qr(A, y)

    def raw_qr():
        raw.dgels(A_f, y, lwork=gels_lwork)

    def ours_svd():
        corvalin.solve_svd(A, y)

    def raw_svd():
        raw.dgelsd(A_f, y, gelsd_lwork, gelsd_iwork, 0.0)

    yield "solve_qr", "dgels", m, ours_qr, raw_qr
    yield "solve_svd", "dgelsd", m, ours_svd, raw_svd


def condition_per_call_cases(rng, n):
    A = rng.standard_normal((n, n)) + n * np.eye(n)
    A_f = np.asfortranarray(A)
    norm = float(np.linalg.norm(A, 1))

    def ours_condition():
        corvalin.condition_number_ge(A)

    def raw_condition():
        lu, _, _ = raw.dgetrf(A_f)
        raw.dgecon(lu, norm)

    yield "condition_number_ge", "dgetrf+dgecon", n, ours_condition, raw_condition


def baseline_module(path):
    """The module built at `path`, imported under a name of its own: its entry point is
    found by the file name's `corvalin`, and pybind11 keeps modules apart by that name."""
    spec = importlib.util.spec_from_file_location("baseline.corvalin", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def baseline_cases():
    """(function, arguments) of every function at n = 1 (least squares with m = 2)."""
    K, y = np.array([[2.0]]), np.ones(1)
    A, b = np.array([[1.0], [2.0]]), np.ones(2)
    return [
        ("solve_cholesky", (K, y)),
        ("cho_solve_rfp", (np.ones(1), y)),
        ("full_to_rfp", (K,)),
        ("rfp_to_full", (np.ones(1), 1)),
        ("solve_qr", (A, b)),
        ("solve_svd", (A, b)),
        ("condition_number_ge", (K,)),
        ("get_blas_info", ()),
    ]


def measure_against_baseline(baseline):
    rows = []
    for function, arguments in baseline_cases():
        ours = functools.partial(getattr(corvalin, function), *arguments)
        peer = functools.partial(getattr(baseline, function), *arguments)
        timing = interleaved(ours, peer, PER_CALL_SAMPLES, CALLS_PER_SAMPLE)
        rows.append(
            record(function, "baseline build", 1, 1, PER_CALL_SAMPLES, CALLS_PER_SAMPLE, *timing)
        )
        print_row(rows[-1], "us", 1e6)
    return rows


def large_cases(rng):
    """(function, peer, m, n, ours, peer_call) for problems where LAPACK's work dominates.
    Each case is measured before the next one is made; the cases of one size are made by a
    function of their own, so that their calls hold that size's arrays."""
    for n in (100, 400, 1000, 2000):
        yield from large_spd_cases(rng, n)
    for m, n in ((1000, 20), (5000, 200), (200, 2000)):
        yield from large_least_squares_cases(rng, m, n)


def large_spd_cases(rng, n):
    K, y = spd(rng, n), rng.standard_normal(n)
    packed = corvalin.full_to_rfp(K, uplo="L")

    def regularized_solve():
        scipy.linalg.solve(K + 0.1 * np.eye(n), y, assume_a="pos")

    yield (
        "solve_cholesky",
        "scipy.linalg.solve(pos)",
        n,
        n,
        lambda: corvalin.solve_cholesky(K, y, 0.1),
        regularized_solve,
    )
    yield (
        "cho_solve_rfp",
        "scipy.linalg.solve(pos)",
        n,
        n,
        lambda: corvalin.cho_solve_rfp(packed.copy(), y, 0.1),
        regularized_solve,
    )
    yield (
        "condition_number_ge",
        "numpy.linalg.cond(inf)",
        n,
        n,
        lambda: corvalin.condition_number_ge(K),
        lambda: np.linalg.cond(K, np.inf),
    )


def large_least_squares_cases(rng, m, n):
    A, y = rng.standard_normal((m, n)), rng.standard_normal(m)
    yield (
        "solve_qr",
        "numpy.linalg.lstsq",
        m,
        n,
        lambda: corvalin.solve_qr(A, y),
        lambda: np.linalg.lstsq(A, y),
    )
    yield (
        "solve_svd",
        "numpy.linalg.lstsq",
        m,
        n,
        lambda: corvalin.solve_svd(A, y),
        lambda: np.linalg.lstsq(A, y),
    )


def conversion_cases(rng):
    """(function, peer, m, n, ours, peer_call) for the conversions at large n: full_to_rfp
    from either memory order and rfp_to_full, against SciPy's wrappers on Fortran-ordered
    arrays, their own order, in which they copy nothing on the way in. The module's uplo
    names the triangle of the caller's indexing, which for the arrays of the kernels
    (column-major, the transpose) is the other one: uplo="L" makes the arrangement of
    dtrttf's uplo="U". dtfttr fills only that triangle; rfp_to_full fills both."""
    for n in CONVERSION_SIZES:
        yield from conversion_cases_of_order(rng, n)


def conversion_cases_of_order(rng, n):
    K = spd(rng, n)
    K_f = np.asfortranarray(K)
    packed, info = raw.dtrttf(K_f, uplo="U")
    assert info == 0
    for order, A in (("C", K), ("F", K_f)):
        expect_equal(corvalin.full_to_rfp(A, uplo="L"), packed)
        yield (
            f"full_to_rfp, {order} order",
            "dtrttf",
            n,
            n,
            functools.partial(corvalin.full_to_rfp, A, uplo="L"),
            lambda: raw.dtrttf(K_f, uplo="U"),
        )
    expect_equal(
        np.triu(corvalin.rfp_to_full(packed, n, uplo="L")),
        np.triu(raw.dtfttr(n, packed, uplo="U")[0]),
    )
    yield (
        "rfp_to_full",
        "dtfttr",
        n,
        n,
        lambda: corvalin.rfp_to_full(packed, n, uplo="L"),
        lambda: raw.dtfttr(n, packed, uplo="U"),
    )


def order_cases(rng):
    """(function, peer, m, n, ours, peer_call) with ours the function called with
    Fortran-ordered arrays and the peer the same call with C-ordered ones. The other two
    functions take one-dimensional arrays only, which are of both orders at once."""
    for n in (1024, 2048):
        yield from square_order_cases(rng, n)
    for function, (m, n) in (("solve_qr", (4096, 1024)), ("solve_svd", (2048, 512))):
        A, y = rng.standard_normal((m, n)), rng.standard_normal(m)
        solve = getattr(corvalin, function)
        yield (
            function,
            SAME_CALL_C,
            m,
            n,
            functools.partial(solve, np.asfortranarray(A), y),
            functools.partial(solve, A, y),
        )


def square_order_cases(rng, n):
    K, y = spd(rng, n), rng.standard_normal(n)
    K_f = np.asfortranarray(K)
    yield (
        "solve_cholesky",
        SAME_CALL_C,
        n,
        n,
        lambda: corvalin.solve_cholesky(K_f, y, 0.1),
        lambda: corvalin.solve_cholesky(K, y, 0.1),
    )
    for uplo in "LU":
        yield (
            f"full_to_rfp, uplo={uplo}",
            SAME_CALL_C,
            n,
            n,
            functools.partial(corvalin.full_to_rfp, K_f, uplo),
            functools.partial(corvalin.full_to_rfp, K, uplo),
        )
    A = rng.standard_normal((n, n))
    A_f = np.asfortranarray(A)
    yield (
        "condition_number_ge",
        SAME_CALL_C,
        n,
        n,
        lambda: corvalin.condition_number_ge(A_f),
        lambda: corvalin.condition_number_ge(A),
    )


def expect_equal(ours, theirs):
    """Both sides of a comparison do the same work only if they give the same result."""
    if not np.array_equal(ours, theirs):
        raise RuntimeError("the two sides of a comparison disagree")


def large_sample_count(ours, peer):
    """Odd, so that the median is one measured sample; the first calls only warm up."""
    ours(), peer()
    seconds = timeit.Timer(ours).timeit(1) + timeit.Timer(peer).timeit(1)
    low, high = LARGE_SAMPLES
    return max(low, min(high, int(LARGE_BUDGET_SECONDS / seconds))) | 1


def measure_per_call(rng):
    rows = []
    for n in PER_CALL_SIZES:
        for function, peer_name, m, ours, peer in per_call_cases(rng, n):
            timing = interleaved(ours, peer, PER_CALL_SAMPLES, CALLS_PER_SAMPLE)
            rows.append(
                record(function, peer_name, m, n, PER_CALL_SAMPLES, CALLS_PER_SAMPLE, *timing)
            )
            print_row(rows[-1], "us", 1e6)
    return rows


def measure_large(cases):
    """Each case of `cases` (function, peer, m, n, ours, peer_call), one call a sample."""
    rows = []
    for function, peer_name, m, n, ours, peer in cases:
        samples = large_sample_count(ours, peer)
        rows.append(
            record(function, peer_name, m, n, samples, 1, *interleaved(ours, peer, samples))
        )
        print_row(rows[-1], "ms", 1e3)
    return rows


def record(function, peer, m, n, samples, calls, ours_s, peer_s, ratio, spread):
    return {
        "function": function,
        "peer": peer,
        "m": m,
        "n": n,
        "samples": samples,
        "calls_per_sample": calls,
        "ours_s": ours_s,
        "peer_s": peer_s,
        "ratio": ratio,
        "spread": spread,
    }


def print_header(unit):
    print(
        f"{'function':<25}{'peer':<25}{'m':>6}{'n':>6}{'ours ' + unit:>11}"
        f"{'peer ' + unit:>11}{'ratio':>8}{'spread':>8}"
    )


def print_row(row, unit, scale):
    print(
        f"{row['function']:<25}{row['peer']:<25}{row['m']:>6}{row['n']:>6}"
        f"{row['ours_s'] * scale:>11.3f}{row['peer_s'] * scale:>11.3f}{row['ratio']:>8.3f}"
        f"{row['spread']:>8.3f}",
        flush=True,
    )


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_extra_bytes(call):
    """Resident memory that `call` adds at its peak: writing 5 to clear_refs resets the
    high-water mark VmHWM to the current resident size."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = status_kib("VmRSS")
    call()
    return (status_kib("VmHWM") - before) * 1024


def measure_memory(rng):
    n = MEMORY_N
    K, y = spd(rng, n), rng.standard_normal(n)
    matrix_bytes = 8 * n * n

    def ours():
        corvalin.solve_cholesky(K, y)

    def peer():
        scipy.linalg.cho_solve(scipy.linalg.cho_factor(K), y)

    ours_extra, peer_extra = [], []
    for _ in range(MEMORY_REPEATS):
        ours_extra.append(peak_extra_bytes(ours) / matrix_bytes)
        peer_extra.append(peak_extra_bytes(peer) / matrix_bytes)
    result = {
        "function": "solve_cholesky",
        "peer": "scipy.linalg.cho_factor+cho_solve",
        "n": n,
        "repeats": MEMORY_REPEATS,
        "ours_n2_doubles": statistics.median(ours_extra),
        "peer_n2_doubles": statistics.median(peer_extra),
        "ours_each": ours_extra,
        "peer_each": peer_extra,
    }
    print(
        f"peak extra resident memory at n = {n}, in n^2 doubles: solve_cholesky "
        f"{result['ours_n2_doubles']:.3f}, cho_factor+cho_solve {result['peer_n2_doubles']:.3f}"
    )
    return result


def openblas():
    """The loaded OpenBLAS's build string and openblas_get_parallel() (0 sequential, 1
    pthreads, 2 OpenMP): dlopen by soname returns the library already in the process."""
    library = ctypes.CDLL("libopenblas.so.0")
    library.openblas_get_config.restype = ctypes.c_char_p
    return library.openblas_get_config().decode(), library.openblas_get_parallel()


def cpu_model():
    """The CPU as /proc/cpuinfo names it, with its family and model numbers, which tell
    generations apart where a virtual machine shows only a brand."""
    fields = {}
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if not line.strip():
                break
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return (
        f"{fields.get('model name', 'unknown')} (family {fields.get('cpu family', '?')}, "
        f"model {fields.get('model', '?')})"
    )


def load_average():
    """The load average of the last minute: how busy the machine was beside the benchmark."""
    return os.getloadavg()[0]


def environment():
    config, parallel = openblas()
    blas = [
        {key: info.get(key) for key in ("internal_api", "version", "num_threads", "filepath")}
        for info in threadpoolctl.threadpool_info()
    ]
    return {
        "benchmark": "bench_solvers",
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "cpu": cpu_model(),
        "cpu_count": os.cpu_count(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "openblas_config": config,
        "openblas_parallel": parallel,
        "thread_pools": blas,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", help="write the results to this JSON file")
    parser.add_argument(
        "--skip-memory",
        action="store_true",
        help=f"leave out the n = {MEMORY_N} memory measurement",
    )
    parser.add_argument(
        "--baseline",
        metavar="MODULE_FILE",
        help="also time each function at n = 1 against this build's",
    )
    parser.add_argument("--only-baseline", action="store_true", help="time only against --baseline")
    options = parser.parse_args()

    rng = np.random.default_rng(0)
    results = environment()
    load_at_start = load_average()
    print(f"CPU: {results['cpu']}")
    print(
        f"BLAS: {corvalin.get_blas_info()}, numpy {np.__version__}, scipy {scipy.__version__}, "
        f"threads: {[(p['internal_api'], p['num_threads']) for p in results['thread_pools']]}"
    )
    print(f"OpenBLAS {results['openblas_config']}, parallel {results['openblas_parallel']}")
    if options.baseline:
        print(
            f"\nper call, against the build {options.baseline} "
            f"({PER_CALL_SAMPLES} samples of {CALLS_PER_SAMPLE} calls, {cpu_model()})"
        )
        print_header("us")
        results["against_baseline"] = measure_against_baseline(baseline_module(options.baseline))
    if not options.only_baseline:
        print(
            f"\nper call, against SciPy's raw wrappers "
            f"({PER_CALL_SAMPLES} samples of {CALLS_PER_SAMPLE} calls)"
        )
        print_header("us")
        results["per_call"] = measure_per_call(rng)
        print("\nlarge problems, against SciPy and NumPy")
        print_header("ms")
        results["large"] = measure_large(large_cases(rng))
        print("\nconversions, a fresh result each call, against SciPy on Fortran-ordered arrays")
        print_header("ms")
        results["conversions"] = measure_large(conversion_cases(rng))
        print("\nFortran-ordered arguments, against the same call with C-ordered ones")
        print_header("ms")
        results["orders"] = measure_large(order_cases(rng))
    if not options.skip_memory and not options.only_baseline:
        print()
        results["memory"] = measure_memory(rng)
    results["load_average"] = [load_at_start, load_average()]
    print(f"load average {load_at_start:.2f} at the start, {load_average():.2f} at the end")
    if options.output:
        with open(options.output, "w") as out:
            json.dump(results, out, indent=1)
            out.write("\n")


if __name__ == "__main__":
    main()
