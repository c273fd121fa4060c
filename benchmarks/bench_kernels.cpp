// Each exported kernel of mrv_math against the raw LAPACK calls it makes, on the same
// buffers in the same process: what the kernel itself adds to LAPACK's time. Some kernels
// have further references: the raw calls as a caller who keeps K must make them (on a
// copy, the copy timed), the raw calls followed by a straight streamed copy of as many
// bytes as the restore of K moves (the floor of a restore on the calling thread), or a
// plain memory copy of the bytes a conversion moves (its floor).
//
// usage: bench_kernels [--output FILE.json] [--max-n N] [--kernel NAME] [--sizes N,N,...]
//                      [--smoke 1]
//
// --sizes replaces each kernel's own orders (up to --max-n) with the ones listed.
//
// Every round times each side once, the order rotated from round to round (kernel, raw,
// copy; raw, copy, kernel; ...), so that neither side always runs first after the other
// and the drift of a shared machine reaches all; the table gives medians over the rounds.
// Whatever a call overwrites is reset before it, outside the timed region. The spread of
// a cell is how far apart the medians of the first, second and last third of its rounds
// lie, relative to the median of all: a large one says the machine changed under the run.
// --smoke times one round of each kernel at the smallest size, which only checks that
// the two sides agree.
#include <morvane/mrv_math.hpp>
#include "lapack.hpp"
#include "ordered_kernels.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
int openblas_get_num_threads(void);
int openblas_get_parallel(void);
char* openblas_get_config(void);
}

namespace {

namespace lapack = mrv::math::lapack;
using Buffer = std::vector<double>;

// Powers of two, where the copies' tiles meet cache-set conflicts, and sizes between them.
constexpr int sizes[] = {256, 512, 1000, 1024, 1025, 2048, 3000, 4096};
// The conversions also where their copies meet memory and on both sides of the orders from
// which they run in parallel (n = 504 where the team leaves OpenBLAS's workers their cores,
// about 2897, 2^23 elements, where it does not) and of where streamed stores start (4 MiB).
constexpr int conversion_sizes[] = {256,  500,  508,  512,  720,  728,  1000, 1024,
                                    1025, 1500, 2048, 2500, 2896, 2904, 3000, 4096};
// One call of a least-squares driver takes too long beyond these for enough rounds.
constexpr int least_squares_sizes[] = {256, 512, 1000, 1024, 1025, 2048};
// Enough rounds for a stable median, within about this much time per kernel and size.
constexpr double budget_ms = 2000.0;
// Both sides make the same LAPACK calls on the same numbers; anything more than rounding
// means the benchmark compares different work.
constexpr double agreement_tolerance = 1e-12;

void expect_success(int info, std::string_view routine) {
    if (info != 0) {
        throw std::runtime_error(std::format("{} failed, info={}", routine, info));
    }
}

std::size_t elements(int rows, int columns) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
}

Buffer uniform_values(std::size_t count, std::mt19937_64& engine) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Buffer values(count);
    std::ranges::generate(values, [&] { return value(engine); });
    return values;
}

/// Symmetric, entries in [-1, 1] off the diagonal and n on it: diagonally dominant, so
/// positive definite, and made in O(n^2) where a product A A^T would take O(n^3).
Buffer spd_matrix(int n, std::mt19937_64& engine) {
    Buffer K = uniform_values(elements(n, n), engine);
    const auto order = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < order; ++j) {
        K[j + j * order] = n;
        for (std::size_t i = j + 1; i < order; ++i) {
            K[j + i * order] = K[i + j * order];
        }
    }
    return K;
}

Buffer plus_diagonal(Buffer K, int n, double shift) {
    const auto order = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < order; ++j) {
        K[j + j * order] += shift;
    }
    return K;
}

Buffer column_major(const Buffer& row_major, int m, int n) {
    const auto rows = static_cast<std::size_t>(m);
    const auto columns = static_cast<std::size_t>(n);
    Buffer copy(row_major.size());
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j) {
            copy[i + j * rows] = row_major[i * columns + j];
        }
    }
    return copy;
}

std::size_t rfp_length(int n) { return elements(n, n + 1) / 2; }

Buffer rfp_of(const Buffer& full, int n, char uplo) {
    Buffer packed(rfp_length(n));
    expect_success(lapack::trttf('N', uplo, n, full.data(), n, packed.data()), "DTRTTF");
    return packed;
}

double relative_difference(std::span<const double> a, std::span<const double> b) {
    double difference = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = std::max(difference, std::abs(a[i] - b[i]));
        scale = std::max(scale, std::abs(b[i]));
    }
    return scale > 0.0 ? difference / scale : difference;
}

/// One kernel at one size, the raw LAPACK calls it makes, and its further references, if
/// any (numbered from 0, in the order of Benchmark::references). The prepare steps are not
/// timed; the kernel and the raw side keep their own outputs so that the two can be
/// compared.
class Comparison {
public:
    virtual ~Comparison() = default;
    virtual void prepare_kernel() {}
    virtual void run_kernel() = 0;
    virtual void prepare_raw() {}
    virtual void run_raw() = 0;
    virtual void prepare_reference(std::size_t /*reference*/) {}
    virtual void run_reference(std::size_t /*reference*/) {}
    /// Relative difference between the last outputs of the kernel and the raw side.
    [[nodiscard]] virtual double disagreement() const = 0;
};

/// Side 0 is the kernel, side 1 the raw calls, side 2 + r further reference r.
void prepare(Comparison& comparison, std::size_t side) {
    if (side == 0) {
        comparison.prepare_kernel();
    } else if (side == 1) {
        comparison.prepare_raw();
    } else {
        comparison.prepare_reference(side - 2);
    }
}

void run(Comparison& comparison, std::size_t side) {
    if (side == 0) {
        comparison.run_kernel();
    } else if (side == 1) {
        comparison.run_raw();
    } else {
        comparison.run_reference(side - 2);
    }
}

/// dst[0, count) = src[0, count) with non-temporal stores for the cache lines of dst that
/// it fills wholly, plain ones for the rest; a fence must follow before the data is read.
void stream_bytes(const double* src, std::size_t count, double* dst) {
    constexpr std::size_t line = 64 / sizeof(double);
    std::size_t i = 0;
    for (; i < count && reinterpret_cast<std::uintptr_t>(dst + i) % 64 != 0; ++i) {
        dst[i] = src[i];
    }
    for (; i + line <= count; i += line) {
        for (std::size_t k = 0; k < line; k += 2) {
            _mm_stream_pd(dst + i + k, _mm_loadu_pd(src + i + k));
        }
    }
    for (; i < count; ++i) {
        dst[i] = src[i];
    }
}

/// dst[0, count) = src[0, count), as memcpy does it: the floor of a copy of those bytes.
void copy_bytes(const double* src, std::size_t count, double* dst) {
    std::memcpy(dst, src, count * sizeof(double));
}

/// The frame of the two Cholesky comparisons: both sides solve in place in one buffer,
/// the kernel from the matrix as the caller gives it, the raw side from the regularised
/// matrix that the kernel makes for itself.
class InPlaceSolve : public Comparison {
public:
    void prepare_kernel() final { std::ranges::copy(kernel_matrix_, work_.begin()); }
    void prepare_raw() final {
        std::ranges::copy(raw_matrix_, work_.begin());
        std::ranges::copy(y_, raw_alpha_.begin());
    }
    [[nodiscard]] double disagreement() const final {
        return relative_difference(kernel_alpha_, raw_alpha_);
    }

protected:
    static constexpr double regularize = 1.0;

    InPlaceSolve(int n, Buffer kernel_matrix, Buffer raw_matrix, std::mt19937_64& engine)
        : n_(n),
          kernel_matrix_(std::move(kernel_matrix)),
          raw_matrix_(std::move(raw_matrix)),
          y_(uniform_values(static_cast<std::size_t>(n), engine)),
          work_(kernel_matrix_.size()),
          kernel_alpha_(y_.size()),
          raw_alpha_(y_.size()) {}

    int n_;
    Buffer kernel_matrix_, raw_matrix_, y_, work_, kernel_alpha_, raw_alpha_;
};

class SolveCholesky final : public InPlaceSolve {
public:
    SolveCholesky(int n, std::mt19937_64& engine)
        : SolveCholesky(n, spd_matrix(n, engine), engine) {}

    void run_kernel() override {
        mrv::math::solve_cholesky(work_.data(), y_.data(), n_, kernel_alpha_.data(), regularize);
    }
    void run_raw() override { factorise_and_solve(work_, raw_alpha_); }
    void prepare_reference(std::size_t reference) override {
        std::ranges::copy(reference == keeping_K ? kernel_matrix_ : raw_matrix_, work_.begin());
        std::ranges::copy(y_, copy_alpha_.begin());
    }
    void run_reference(std::size_t reference) override {
        if (reference == keeping_K) {
            // A caller of LAPACK who keeps K: K as the caller holds it, copied (the copy
            // timed) into a buffer kept from call to call, regularised and factorised there.
            copy_bytes(work_.data(), work_.size(), copy_.data());
            const auto order = static_cast<std::size_t>(n_);
            for (std::size_t i = 0; i < order; ++i) {
                copy_[i * (order + 1)] += regularize;
            }
            factorise_and_solve(copy_, copy_alpha_);
        } else {
            // The floor of any restore on the calling thread: the raw calls, then as many
            // bytes as the restore moves, copied straight (no transposition) from the strict
            // lower triangle into the strict upper one, past the caches (column n - 1 - c's
            // part below the diagonal is as long as column c's above it).
            factorise_and_solve(work_, copy_alpha_);
            const auto order = static_cast<std::size_t>(n_);
            for (std::size_t c = 1; c < order; ++c) {
                const std::size_t source = order - 1 - c;
                stream_bytes(&work_[source + 1 + source * order], c, &work_[c * order]);
            }
            _mm_sfence();
        }
    }

private:
    SolveCholesky(int n, const Buffer& K, std::mt19937_64& engine)
        : InPlaceSolve(n, K, plus_diagonal(K, n, regularize), engine),
          copy_(K.size()),
          copy_alpha_(y_.size()) {}

    void factorise_and_solve(Buffer& matrix, Buffer& alpha) const {
        expect_success(lapack::potrf('U', n_, matrix.data(), n_), "DPOTRF");
        expect_success(lapack::potrs('U', n_, 1, matrix.data(), n_, alpha.data(), n_), "DPOTRS");
    }

    static constexpr std::size_t keeping_K = 0;
    Buffer copy_, copy_alpha_;
};

/// The next use of K after solve_cholesky: DPOTRF on the K that the kernel has put back,
/// its upper triangle written past the caches, against DPOTRF on K as a plain copy leaves
/// it. Both sides factorise the same regularised matrix, each in a buffer of its own.
class NextFactorisation final : public Comparison {
public:
    NextFactorisation(int n, std::mt19937_64& engine)
        : n_(n),
          K_(plus_diagonal(spd_matrix(n, engine), n, 1.0)),
          y_(uniform_values(static_cast<std::size_t>(n), engine)),
          alpha_(y_.size()),
          kernel_factor_(K_.size()),
          raw_factor_(K_.size()) {}

    void prepare_kernel() override {
        std::ranges::copy(K_, kernel_factor_.begin());
        mrv::math::solve_cholesky(kernel_factor_.data(), y_.data(), n_, alpha_.data(), 0.0);
    }
    void run_kernel() override { factorise(kernel_factor_); }
    void prepare_raw() override { std::ranges::copy(K_, raw_factor_.begin()); }
    void run_raw() override { factorise(raw_factor_); }
    [[nodiscard]] double disagreement() const override {
        return relative_difference(kernel_factor_, raw_factor_);
    }

private:
    void factorise(Buffer& matrix) const {
        expect_success(lapack::potrf('U', n_, matrix.data(), n_), "DPOTRF");
    }

    int n_;
    Buffer K_, y_, alpha_, kernel_factor_, raw_factor_;
};

class SolveCholeskyRfp final : public InPlaceSolve {
public:
    SolveCholeskyRfp(int n, std::mt19937_64& engine)
        : SolveCholeskyRfp(n, spd_matrix(n, engine), engine) {}

    void run_kernel() override {
        mrv::math::solve_cholesky_rfp(work_.data(), y_.data(), n_, kernel_alpha_.data(), regularize,
                                      'U', 'N');
    }
    void run_raw() override {
        expect_success(lapack::pftrf('N', 'U', n_, work_.data()), "DPFTRF");
        expect_success(lapack::pftrs('N', 'U', n_, 1, work_.data(), raw_alpha_.data(), n_),
                       "DPFTRS");
    }

private:
    SolveCholeskyRfp(int n, const Buffer& K, std::mt19937_64& engine)
        : InPlaceSolve(n, rfp_of(K, n, 'U'), rfp_of(plus_diagonal(K, n, regularize), n, 'U'),
                       engine) {}
};

// 'L' is the letter the module passes for its default uplo; neither side overwrites A. The
// kernel reads A in `order`: column-major as DTRTTF does, or row-major, as it reads a
// Fortran-ordered array from Python, transposing what DTRTTF copies straight and the other
// way round (A is symmetric, so both give DTRTTF's result).
template <mrv::math::detail::matrix_order order>
class FullToRfp final : public Comparison {
public:
    FullToRfp(int n, std::mt19937_64& engine)
        : n_(n),
          A_(spd_matrix(n, engine)),
          kernel_packed_(rfp_length(n)),
          raw_packed_(kernel_packed_.size()),
          floor_packed_(kernel_packed_.size()) {}

    void run_kernel() override {
        expect_success(mrv::math::detail::full_to_rfp(order, 'N', 'L', n_, A_.data(), n_,
                                                      kernel_packed_.data()),
                       "full_to_rfp");
    }
    void run_raw() override {
        expect_success(lapack::trttf('N', 'L', n_, A_.data(), n_, raw_packed_.data()), "DTRTTF");
    }
    // The floor: a copy of as many bytes as the conversion reads and writes.
    void run_reference(std::size_t /*reference*/) override {
        copy_bytes(A_.data(), floor_packed_.size(), floor_packed_.data());
    }
    [[nodiscard]] double disagreement() const override {
        return relative_difference(kernel_packed_, raw_packed_);
    }

private:
    int n_;
    Buffer A_, kernel_packed_, raw_packed_, floor_packed_;
};

// The kernel unpacks and mirrors the triangle; DTFTTR only unpacks, so only the unpacked
// triangle is compared.
class RfpToFull final : public Comparison {
public:
    RfpToFull(int n, std::mt19937_64& engine)
        : n_(n),
          packed_(rfp_of(spd_matrix(n, engine), n, 'L')),
          kernel_A_(elements(n, n)),
          raw_A_(kernel_A_.size()),
          floor_A_(kernel_A_.size()) {}

    void run_kernel() override {
        expect_success(mrv::math::rfp_to_full('N', 'L', n_, packed_.data(), kernel_A_.data(), n_),
                       "rfp_to_full");
    }
    void run_raw() override {
        expect_success(lapack::tfttr('N', 'L', n_, packed_.data(), raw_A_.data(), n_), "DTFTTR");
    }
    // The floor: the packed array copied twice over into the whole of an n x n block, as
    // many bytes as the conversion reads and writes.
    void run_reference(std::size_t /*reference*/) override {
        copy_bytes(packed_.data(), packed_.size(), floor_A_.data());
        copy_bytes(packed_.data(), floor_A_.size() - packed_.size(),
                   floor_A_.data() + packed_.size());
    }
    [[nodiscard]] double disagreement() const override {
        const auto order = static_cast<std::size_t>(n_);
        double worst = 0.0;
        for (std::size_t j = 0; j < order; ++j) {
            const std::size_t first = j + j * order;
            const std::size_t length = order - j;
            worst = std::max(
                worst, relative_difference({&kernel_A_[first], length}, {&raw_A_[first], length}));
        }
        return worst;
    }

private:
    int n_;
    Buffer packed_, kernel_A_, raw_A_, floor_A_;
};

/// The shared frame of the two least-squares comparisons: the kernel reads the row-major
/// A and copies it itself; the raw side runs its driver on a fresh column-major copy.
class LeastSquares : public Comparison {
public:
    LeastSquares(int m, int n, std::mt19937_64& engine)
        : m_(m),
          n_(n),
          A_(uniform_values(elements(m, n), engine)),
          A_columns_(column_major(A_, m, n)),
          y_(uniform_values(static_cast<std::size_t>(m), engine)),
          a_(A_.size()),
          ldb_(std::max(m, n)),
          b_(static_cast<std::size_t>(ldb_)),
          kernel_x_(static_cast<std::size_t>(n)) {}

    void prepare_raw() final {
        std::ranges::copy(A_columns_, a_.begin());
        std::ranges::copy(y_, b_.begin());
    }
    [[nodiscard]] double disagreement() const final {
        return relative_difference(kernel_x_, std::span(b_).first(kernel_x_.size()));
    }

protected:
    int m_, n_;
    Buffer A_, A_columns_, y_, a_;
    int ldb_;
    Buffer b_, kernel_x_;
};

class SolveQr final : public LeastSquares {
public:
    SolveQr(int n, std::mt19937_64& engine) : LeastSquares(2 * n, n, engine) {
        work_.resize(static_cast<std::size_t>(query()));
    }

    void run_kernel() override {
        mrv::math::solve_qr(A_.data(), y_.data(), m_, n_, kernel_x_.data());
    }
    void run_raw() override {
        // The same query as in the constructor, so work_ has the length it reports.
        const int lwork = query();
        expect_success(
            lapack::gels('N', m_, n_, 1, a_.data(), m_, b_.data(), ldb_, work_.data(), lwork),
            "DGELS");
    }

private:
    int query() {
        double optimal = 0.0;
        expect_success(lapack::gels('N', m_, n_, 1, a_.data(), m_, b_.data(), ldb_, &optimal, -1),
                       "DGELS");
        return static_cast<int>(optimal);
    }

    Buffer work_;
};

class SolveSvd final : public LeastSquares {
public:
    SolveSvd(int n, std::mt19937_64& engine)
        : LeastSquares(2 * n, n, engine), singular_values_(static_cast<std::size_t>(n)) {
        const Workspace size = query();
        work_.resize(static_cast<std::size_t>(size.work));
        iwork_.resize(static_cast<std::size_t>(size.iwork));
    }

    void run_kernel() override {
        mrv::math::solve_svd(A_.data(), y_.data(), m_, n_, kernel_x_.data(), rcond);
    }
    void run_raw() override {
        const Workspace size = query();
        int rank = 0;
        expect_success(
            lapack::gelsd(m_, n_, 1, a_.data(), m_, b_.data(), ldb_, singular_values_.data(), rcond,
                          &rank, work_.data(), size.work, iwork_.data()),
            "DGELSD");
    }

private:
    static constexpr double rcond = 0.0;  // the module's default
    struct Workspace {
        int work;
        int iwork;
    };

    Workspace query() {
        double optimal = 0.0;
        int optimal_iwork = 0;
        int rank = 0;
        expect_success(
            lapack::gelsd(m_, n_, 1, a_.data(), m_, b_.data(), ldb_, singular_values_.data(), rcond,
                          &rank, &optimal, -1, &optimal_iwork),
            "DGELSD");
        return {static_cast<int>(optimal), optimal_iwork};
    }

    Buffer singular_values_, work_;
    std::vector<int> iwork_;
};

class ConditionNumber final : public Comparison {
public:
    ConditionNumber(int n, std::mt19937_64& engine)
        : n_(n),
          A_(uniform_values(elements(n, n), engine)),
          lu_(A_.size()),
          norm_work_(static_cast<std::size_t>(n)),
          work_(4 * static_cast<std::size_t>(n)),
          pivots_(static_cast<std::size_t>(n)),
          iwork_(static_cast<std::size_t>(n)) {}

    void run_kernel() override {
        kernel_condition_ = mrv::math::condition_number_ge(A_.data(), n_);
    }
    void prepare_raw() override { std::ranges::copy(A_, lu_.begin()); }
    void run_raw() override {
        const double norm = lapack::lange('1', n_, n_, lu_.data(), n_, norm_work_.data());
        expect_success(lapack::getrf(n_, n_, lu_.data(), n_, pivots_.data()), "DGETRF");
        double rcond = 0.0;
        expect_success(
            lapack::gecon('1', n_, lu_.data(), n_, norm, &rcond, work_.data(), iwork_.data()),
            "DGECON");
        raw_condition_ = 1.0 / rcond;
    }
    [[nodiscard]] double disagreement() const override {
        return std::abs(kernel_condition_ - raw_condition_) / raw_condition_;
    }

private:
    int n_;
    Buffer A_, lu_, norm_work_, work_;
    std::vector<int> pivots_, iwork_;
    double kernel_condition_ = 0.0;
    double raw_condition_ = 0.0;
};

struct Benchmark {
    std::string_view kernel;
    std::string_view raw;
    std::vector<std::string_view> references;  // beyond the raw calls
    int rows_per_column;                       // m = rows_per_column * n
    std::span<const int> sizes;
    std::function<std::unique_ptr<Comparison>(int, std::mt19937_64&)> make;
};

template <class C>
std::unique_ptr<Comparison> make(int n, std::mt19937_64& engine) {
    return std::make_unique<C>(n, engine);
}

const Benchmark benchmarks[] = {
    {"solve_cholesky",
     "DPOTRF+DPOTRS",
     {"copy of K + DPOTRF+DPOTRS", "DPOTRF+DPOTRS + streamed copy of a triangle"},
     1,
     sizes,
     make<SolveCholesky>},
    {"DPOTRF after solve_cholesky", "DPOTRF after a copy", {}, 1, sizes, make<NextFactorisation>},
    {"solve_cholesky_rfp", "DPFTRF+DPFTRS", {}, 1, sizes, make<SolveCholeskyRfp>},
    {"full_to_rfp",
     "DTRTTF",
     {"copy of its bytes"},
     1,
     conversion_sizes,
     make<FullToRfp<mrv::math::detail::matrix_order::column_major>>},
    {"full_to_rfp, row-major A",
     "DTRTTF",
     {"copy of its bytes"},
     1,
     conversion_sizes,
     make<FullToRfp<mrv::math::detail::matrix_order::row_major>>},
    {"rfp_to_full", "DTFTTR", {"copy of its bytes"}, 1, conversion_sizes, make<RfpToFull>},
    {"solve_qr", "DGELS", {}, 2, least_squares_sizes, make<SolveQr>},
    {"solve_svd", "DGELSD", {}, 2, least_squares_sizes, make<SolveSvd>},
    {"condition_number_ge", "DLANGE+DGETRF+DGECON", {}, 1, sizes, make<ConditionNumber>},
};

/// The kernel against one of its references at one size.
struct Measurement {
    std::string_view kernel;
    std::string_view reference;
    int m;
    int n;
    int rounds;
    double kernel_ms;
    double reference_ms;
    double ratio;     // median over the rounds of kernel / reference
    double extra_ms;  // median over the rounds of kernel - reference
    double spread;    // of the ratio's medians over the thirds of the rounds, relative to it
};

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::ranges::nth_element(values, middle);
    return *middle;
}

/// (largest - smallest) / median(values) of the medians of the three consecutive thirds.
double spread_of_thirds(const std::vector<double>& values) {
    const std::size_t third = values.size() / 3;
    if (third == 0) {
        return 0.0;
    }
    std::vector<double> medians;
    for (std::size_t part = 0; part < 3; ++part) {
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>(part * third);
        const auto end = part == 2 ? values.end() : begin + static_cast<std::ptrdiff_t>(third);
        medians.push_back(median({begin, end}));
    }
    const auto [low, high] = std::ranges::minmax(medians);
    return (high - low) / median(values);
}

template <class Call>
double milliseconds(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

/// The time of each side in one round; the round starts at side `first` and goes on in
/// order, wrapping around.
std::vector<double> time_round(Comparison& comparison, std::size_t sides, std::size_t first) {
    std::vector<double> times(sides);
    for (std::size_t k = 0; k < sides; ++k) {
        const std::size_t side = (first + k) % sides;
        prepare(comparison, side);
        times[side] = milliseconds([&] { run(comparison, side); });
    }
    return times;
}

/// An odd count, so that the median is one measured round, and at least 9, so that each
/// third has a median of its own.
int round_count(const std::vector<double>& warm_up) {
    constexpr int min_rounds = 9;
    constexpr int max_rounds = 301;
    const double estimate = budget_ms / std::accumulate(warm_up.begin(), warm_up.end(), 0.0);
    return std::clamp(static_cast<int>(estimate), min_rounds, max_rounds) | 1;
}

void check_agreement(const Benchmark& benchmark, int n, const Comparison& comparison) {
    if (!(comparison.disagreement() <= agreement_tolerance)) {
        throw std::runtime_error(std::format("{} and {} disagree at n = {}: {}", benchmark.kernel,
                                             benchmark.raw, n, comparison.disagreement()));
    }
}

/// One Measurement per reference, the raw calls first, then Benchmark::references: medians
/// over the rounds' times.
std::vector<Measurement> summarise(const Benchmark& benchmark, int n,
                                   const std::vector<std::vector<double>>& rounds) {
    std::vector<Measurement> measurements;
    const auto of_side = [&](auto value) {
        std::vector<double> values;
        values.reserve(rounds.size());
        for (const std::vector<double>& times : rounds) {
            values.push_back(value(times));
        }
        return values;
    };
    const std::vector<double> kernel_ms = of_side([](const auto& times) { return times[0]; });
    for (std::size_t side = 1; side < rounds.front().size(); ++side) {
        const std::vector<double> ratios =
            of_side([side](const auto& times) { return times[0] / times[side]; });
        measurements.push_back(
            {benchmark.kernel, side == 1 ? benchmark.raw : benchmark.references[side - 2],
             benchmark.rows_per_column * n, n, static_cast<int>(rounds.size()), median(kernel_ms),
             median(of_side([side](const auto& times) { return times[side]; })), median(ratios),
             median(of_side([side](const auto& times) { return times[0] - times[side]; })),
             spread_of_thirds(ratios)});
    }
    return measurements;
}

/// The kernel against each of its references at order n. With `smoke`, the first round
/// alone, which only checks that the kernel and the raw calls agree.
std::vector<Measurement> measure(const Benchmark& benchmark, int n, std::mt19937_64& engine,
                                 bool smoke) {
    const std::unique_ptr<Comparison> comparison = benchmark.make(n, engine);
    const std::size_t sides = 2 + benchmark.references.size();
    // The first round pays for first touches and for waking OpenBLAS's threads; the second,
    // in another order, sets the number of rounds.
    std::vector<std::vector<double>> rounds{time_round(*comparison, sides, 0)};
    check_agreement(benchmark, n, *comparison);
    if (smoke) {
        return summarise(benchmark, n, rounds);
    }
    const int count = round_count(time_round(*comparison, sides, 1));
    rounds.clear();
    for (int round = 0; round < count; ++round) {
        rounds.push_back(time_round(*comparison, sides, static_cast<std::size_t>(round) % sides));
    }
    check_agreement(benchmark, n, *comparison);
    return summarise(benchmark, n, rounds);
}

void print_header() {
    std::printf("%-28s %-44s %6s %6s %6s %11s %11s %7s %10s %7s\n", "kernel", "reference", "m", "n",
                "rounds", "kernel ms", "ref ms", "ratio", "extra ms", "spread");
}

void print_row(const Measurement& r) {
    std::printf("%-28s %-44s %6d %6d %6d %11.4f %11.4f %7.3f %10.4f %7.3f\n",
                std::string(r.kernel).c_str(), std::string(r.reference).c_str(), r.m, r.n, r.rounds,
                r.kernel_ms, r.reference_ms, r.ratio, r.extra_ms, r.spread);
    std::fflush(stdout);
}

std::string utc_now() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return std::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

/// The CPU as /proc/cpuinfo names it: its model name, and its family and model numbers,
/// which tell generations apart where a virtual machine shows only a brand.
std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, name = "unknown", family = "?", model = "?";
    while (std::getline(cpuinfo, line) && !line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::size_t start = line.find_first_not_of(' ', colon + 1);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        if (key == "model name") {
            name = value;
        } else if (key == "cpu family") {
            family = value;
        } else if (key == "model") {
            model = value;
        }
    }
    return std::format("{} (family {}, model {})", name, family, model);
}

/// The load average of the last minute: how busy the machine was beside this benchmark.
double load_average() {
    std::ifstream loadavg("/proc/loadavg");
    double load = -1.0;
    loadavg >> load;
    return load;
}

struct RunInfo {
    std::string date;
    std::string cpu;
    double load_at_start;
    double load_at_end;
};

void write_results(const std::string& path, const RunInfo& info,
                   const std::vector<Measurement>& results) {
    std::ofstream out(path);
    out << "{\n  \"benchmark\": \"bench_kernels\",\n";
    out << std::format("  \"date\": \"{}\",\n", info.date);
    out << std::format("  \"cpu\": \"{}\",\n", info.cpu);
    out << std::format("  \"load_average\": [{:.2f}, {:.2f}],\n", info.load_at_start,
                       info.load_at_end);
    out << std::format("  \"hardware_threads\": {},\n", std::thread::hardware_concurrency());
    out << std::format("  \"openblas_threads\": {},\n", openblas_get_num_threads());
    out << std::format("  \"openblas_config\": \"{}\",\n", openblas_get_config());
    out << std::format("  \"openblas_parallel\": {},\n", openblas_get_parallel());
    out << "  \"results\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Measurement& r = results[i];
        out << (i == 0 ? "\n" : ",\n")
            << std::format(
                   "    {{\"kernel\": \"{}\", \"raw\": \"{}\", \"m\": {}, \"n\": {}, "
                   "\"rounds\": {}, \"kernel_ms\": {:.6g}, \"raw_ms\": {:.6g}, "
                   "\"ratio\": {:.6g}, \"extra_ms\": {:.6g}, \"spread\": {:.4g}}}",
                   r.kernel, r.reference, r.m, r.n, r.rounds, r.kernel_ms, r.reference_ms, r.ratio,
                   r.extra_ms, r.spread);
    }
    out << "\n  ]\n}\n";
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

struct Options {
    std::string output;
    int max_n = sizes[std::size(sizes) - 1];
    std::string kernel;       // empty: every kernel
    std::vector<int> orders;  // empty: each kernel's own
    bool smoke = false;
};

/// "1000,1024,1025" as {1000, 1024, 1025}.
std::vector<int> order_list(std::string_view text) {
    std::vector<int> list;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        list.push_back(std::stoi(std::string(text.substr(start, comma - start))));
        start = comma + 1;
    }
    return list;
}

Options parse_options(std::span<char*> arguments) {
    if (arguments.size() % 2 != 0) {
        throw std::invalid_argument(
            "usage: bench_kernels [--output FILE.json] [--max-n N] [--kernel NAME] "
            "[--sizes N,N,...] [--smoke 1]");
    }
    Options options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string_view name = arguments[i];
        if (name == "--output") {
            options.output = arguments[i + 1];
        } else if (name == "--max-n") {
            options.max_n = std::stoi(arguments[i + 1]);
        } else if (name == "--kernel") {
            options.kernel = arguments[i + 1];
        } else if (name == "--sizes") {
            options.orders = order_list(arguments[i + 1]);
        } else if (name == "--smoke") {
            options.smoke = std::stoi(arguments[i + 1]) != 0;
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    return options;
}

std::vector<Measurement> measure_all(const Options& options) {
    std::mt19937_64 engine(20240917);
    std::vector<Measurement> results;
    for (const Benchmark& benchmark : benchmarks) {
        if (!options.kernel.empty() && benchmark.kernel != options.kernel) {
            continue;
        }
        for (const int n :
             options.orders.empty() ? benchmark.sizes : std::span<const int>(options.orders)) {
            if (n > options.max_n) {
                break;
            }
            for (const Measurement& measurement : measure(benchmark, n, engine, options.smoke)) {
                results.push_back(measurement);
                print_row(measurement);
            }
            if (options.smoke) {
                break;
            }
        }
    }
    return results;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(std::span(argv + 1, argv + argc));
        RunInfo info{utc_now(), cpu_model(), load_average(), 0.0};
        // openblas_get_parallel: 0 sequential, 1 pthreads, 2 OpenMP.
        std::printf("CPU %s; OpenBLAS %s, parallel %d, threads: %d, hardware threads: %u\n",
                    info.cpu.c_str(), openblas_get_config(), openblas_get_parallel(),
                    openblas_get_num_threads(), std::thread::hardware_concurrency());
        print_header();
        const std::vector<Measurement> results = measure_all(options);
        info.load_at_end = load_average();
        std::printf("load average %.2f at the start, %.2f at the end\n", info.load_at_start,
                    info.load_at_end);
        if (!options.output.empty()) {
            write_results(options.output, info, results);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_kernels: %s\n", error.what());
        return 1;
    }
    return 0;
}
