// Each exported kernel of mrv_math against the raw LAPACK calls it makes, on the same
// buffers in the same process: what the kernel itself adds to LAPACK's time.
//
// usage: bench_kernels [--output FILE.json] [--max-n N] [--kernel NAME]
//
// The two sides alternate (kernel, raw, kernel, raw, ...), so that the drift of a shared
// machine reaches both, and the table gives medians over the pairs. Whatever a call
// overwrites is reset before it, outside the timed region.
#include <morvane/mrv_math.hpp>
#include "lapack.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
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
// Enough pairs for a stable median, within about this much time per kernel and size.
constexpr double budget_ms = 2000.0;
constexpr int min_pairs = 9;
constexpr int max_pairs = 301;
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

/// One kernel at one size, and the raw LAPACK calls it makes. The prepare steps are not
/// timed; each side keeps its own output so that the two can be compared.
class Comparison {
public:
    virtual ~Comparison() = default;
    virtual void prepare_kernel() {}
    virtual void run_kernel() = 0;
    virtual void prepare_raw() {}
    virtual void run_raw() = 0;
    /// Relative difference between the last outputs of the two sides.
    [[nodiscard]] virtual double disagreement() const = 0;
};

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
    void run_raw() override {
        expect_success(lapack::potrf('U', n_, work_.data(), n_), "DPOTRF");
        expect_success(lapack::potrs('U', n_, 1, work_.data(), n_, raw_alpha_.data(), n_),
                       "DPOTRS");
    }

private:
    SolveCholesky(int n, const Buffer& K, std::mt19937_64& engine)
        : InPlaceSolve(n, K, plus_diagonal(K, n, regularize), engine) {}
};

/// The next use of K after solve_cholesky: DPOTRF on the K that the kernel has put back,
/// its upper triangle written past the caches, against DPOTRF on K as a plain copy leaves
/// it. Both sides factorise the same regularised matrix.
class NextFactorisation final : public Comparison {
public:
    NextFactorisation(int n, std::mt19937_64& engine)
        : n_(n),
          K_(plus_diagonal(spd_matrix(n, engine), n, 1.0)),
          y_(uniform_values(static_cast<std::size_t>(n), engine)),
          work_(K_.size()),
          alpha_(y_.size()),
          kernel_factor_(K_.size()) {}

    void prepare_kernel() override {
        std::ranges::copy(K_, work_.begin());
        mrv::math::solve_cholesky(work_.data(), y_.data(), n_, alpha_.data(), 0.0);
    }
    void run_kernel() override { factorise(); }
    void prepare_raw() override {
        std::ranges::copy(work_, kernel_factor_.begin());
        std::ranges::copy(K_, work_.begin());
    }
    void run_raw() override { factorise(); }
    [[nodiscard]] double disagreement() const override {
        return relative_difference(kernel_factor_, work_);
    }

private:
    void factorise() { expect_success(lapack::potrf('U', n_, work_.data(), n_), "DPOTRF"); }

    int n_;
    Buffer K_, y_, work_, alpha_, kernel_factor_;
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

// 'L' is the letter the module passes for its default uplo; neither side overwrites A.
class FullToRfp final : public Comparison {
public:
    FullToRfp(int n, std::mt19937_64& engine)
        : n_(n),
          A_(spd_matrix(n, engine)),
          kernel_packed_(rfp_length(n)),
          raw_packed_(kernel_packed_.size()) {}

    void run_kernel() override {
        expect_success(mrv::math::full_to_rfp('N', 'L', n_, A_.data(), n_, kernel_packed_.data()),
                       "full_to_rfp");
    }
    void run_raw() override {
        expect_success(lapack::trttf('N', 'L', n_, A_.data(), n_, raw_packed_.data()), "DTRTTF");
    }
    [[nodiscard]] double disagreement() const override {
        return relative_difference(kernel_packed_, raw_packed_);
    }

private:
    int n_;
    Buffer A_, kernel_packed_, raw_packed_;
};

// The kernel unpacks and mirrors the triangle; DTFTTR only unpacks, so only the unpacked
// triangle is compared.
class RfpToFull final : public Comparison {
public:
    RfpToFull(int n, std::mt19937_64& engine)
        : n_(n),
          packed_(rfp_of(spd_matrix(n, engine), n, 'L')),
          kernel_A_(elements(n, n)),
          raw_A_(kernel_A_.size()) {}

    void run_kernel() override {
        expect_success(mrv::math::rfp_to_full('N', 'L', n_, packed_.data(), kernel_A_.data(), n_),
                       "rfp_to_full");
    }
    void run_raw() override {
        expect_success(lapack::tfttr('N', 'L', n_, packed_.data(), raw_A_.data(), n_), "DTFTTR");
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
    Buffer packed_, kernel_A_, raw_A_;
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
    int rows_per_column;  // m = rows_per_column * n
    int max_n;            // larger sizes take too long for enough pairs
    std::function<std::unique_ptr<Comparison>(int, std::mt19937_64&)> make;
};

template <class C>
std::unique_ptr<Comparison> make(int n, std::mt19937_64& engine) {
    return std::make_unique<C>(n, engine);
}

const Benchmark benchmarks[] = {
    {"solve_cholesky", "DPOTRF+DPOTRS", 1, 4096, make<SolveCholesky>},
    {"DPOTRF after solve_cholesky", "DPOTRF after a copy", 1, 4096, make<NextFactorisation>},
    {"solve_cholesky_rfp", "DPFTRF+DPFTRS", 1, 4096, make<SolveCholeskyRfp>},
    {"full_to_rfp", "DTRTTF", 1, 4096, make<FullToRfp>},
    {"rfp_to_full", "DTFTTR", 1, 4096, make<RfpToFull>},
    {"solve_qr", "DGELS", 2, 2048, make<SolveQr>},
    {"solve_svd", "DGELSD", 2, 2048, make<SolveSvd>},
    {"condition_number_ge", "DLANGE+DGETRF+DGECON", 1, 4096, make<ConditionNumber>},
};

struct Measurement {
    std::string_view kernel;
    std::string_view raw;
    int m;
    int n;
    int pairs;
    double kernel_ms;
    double raw_ms;
    double ratio;     // median over the pairs of kernel / raw
    double extra_ms;  // median over the pairs of kernel - raw
};

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::ranges::nth_element(values, middle);
    return *middle;
}

template <class Call>
double milliseconds(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct PairTimes {
    double kernel_ms;
    double raw_ms;
};

PairTimes time_pair(Comparison& comparison) {
    comparison.prepare_kernel();
    const double kernel_ms = milliseconds([&] { comparison.run_kernel(); });
    comparison.prepare_raw();
    const double raw_ms = milliseconds([&] { comparison.run_raw(); });
    return {kernel_ms, raw_ms};
}

/// An odd count, so that the median is one measured pair.
int pair_count(const PairTimes& warm_up) {
    const double estimate = budget_ms / (warm_up.kernel_ms + warm_up.raw_ms);
    const int pairs = std::clamp(static_cast<int>(estimate), min_pairs, max_pairs);
    return pairs | 1;
}

Measurement measure(const Benchmark& benchmark, int n, std::mt19937_64& engine) {
    const std::unique_ptr<Comparison> comparison = benchmark.make(n, engine);
    // The first pair pays for first touches and for waking OpenBLAS's threads; the second
    // sets the number of pairs.
    time_pair(*comparison);
    const PairTimes warm_up = time_pair(*comparison);
    if (!(comparison->disagreement() <= agreement_tolerance)) {
        throw std::runtime_error(std::format("{} and {} disagree at n = {}: {}", benchmark.kernel,
                                             benchmark.raw, n, comparison->disagreement()));
    }
    const int pairs = pair_count(warm_up);
    std::vector<double> kernel_ms, raw_ms, ratio, extra_ms;
    for (int i = 0; i < pairs; ++i) {
        const PairTimes times = time_pair(*comparison);
        kernel_ms.push_back(times.kernel_ms);
        raw_ms.push_back(times.raw_ms);
        ratio.push_back(times.kernel_ms / times.raw_ms);
        extra_ms.push_back(times.kernel_ms - times.raw_ms);
    }
    return {benchmark.kernel,
            benchmark.raw,
            benchmark.rows_per_column * n,
            n,
            pairs,
            median(kernel_ms),
            median(raw_ms),
            median(ratio),
            median(extra_ms)};
}

void print_header() {
    std::printf("%-20s %-21s %6s %6s %5s %11s %11s %7s %10s\n", "kernel", "raw LAPACK", "m", "n",
                "pairs", "kernel ms", "raw ms", "ratio", "extra ms");
}

void print_row(const Measurement& r) {
    std::printf("%-20s %-21s %6d %6d %5d %11.4f %11.4f %7.3f %10.4f\n",
                std::string(r.kernel).c_str(), std::string(r.raw).c_str(), r.m, r.n, r.pairs,
                r.kernel_ms, r.raw_ms, r.ratio, r.extra_ms);
    std::fflush(stdout);
}

std::string utc_now() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return std::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

void write_results(const std::string& path, const std::vector<Measurement>& results,
                   const std::vector<std::string>& notes) {
    std::ofstream out(path);
    out << "{\n  \"benchmark\": \"bench_kernels\",\n";
    out << std::format("  \"date\": \"{}\",\n", utc_now());
    out << std::format("  \"hardware_threads\": {},\n", std::thread::hardware_concurrency());
    out << std::format("  \"openblas_threads\": {},\n", openblas_get_num_threads());
    out << std::format("  \"openblas_config\": \"{}\",\n", openblas_get_config());
    out << std::format("  \"openblas_parallel\": {},\n", openblas_get_parallel());
    out << "  \"notes\": [";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        out << (i == 0 ? "\n" : ",\n") << std::format("    \"{}\"", notes[i]);
    }
    out << "\n  ],\n  \"results\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Measurement& r = results[i];
        out << (i == 0 ? "\n" : ",\n")
            << std::format(
                   "    {{\"kernel\": \"{}\", \"raw\": \"{}\", \"m\": {}, \"n\": {}, "
                   "\"pairs\": {}, \"kernel_ms\": {:.6g}, \"raw_ms\": {:.6g}, "
                   "\"ratio\": {:.6g}, \"extra_ms\": {:.6g}}}",
                   r.kernel, r.raw, r.m, r.n, r.pairs, r.kernel_ms, r.raw_ms, r.ratio, r.extra_ms);
    }
    out << "\n  ]\n}\n";
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

struct Options {
    std::string output;
    int max_n = sizes[std::size(sizes) - 1];
    std::string kernel;  // empty: every kernel
};

Options parse_options(std::span<char*> arguments) {
    if (arguments.size() % 2 != 0) {
        throw std::invalid_argument(
            "usage: bench_kernels [--output FILE.json] [--max-n N] [--kernel NAME]");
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
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(std::span(argv + 1, argv + argc));
        // openblas_get_parallel: 0 sequential, 1 pthreads, 2 OpenMP.
        std::printf("OpenBLAS %s, parallel %d, threads: %d, hardware threads: %u\n",
                    openblas_get_config(), openblas_get_parallel(), openblas_get_num_threads(),
                    std::thread::hardware_concurrency());
        print_header();
        std::mt19937_64 engine(20240917);
        std::vector<Measurement> results;
        std::vector<std::string> notes;
        for (const Benchmark& benchmark : benchmarks) {
            if (!options.kernel.empty() && benchmark.kernel != options.kernel) {
                continue;
            }
            for (const int n : sizes) {
                if (n > options.max_n) {
                    break;
                }
                if (n > benchmark.max_n) {
                    notes.push_back(
                        std::format("{} not measured at n = {}: one call takes too "
                                    "long for enough pairs",
                                    benchmark.kernel, n));
                    std::printf("(%s)\n", notes.back().c_str());
                    break;
                }
                results.push_back(measure(benchmark, n, engine));
                print_row(results.back());
            }
        }
        if (!options.output.empty()) {
            write_results(options.output, results, notes);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_kernels: %s\n", error.what());
        return 1;
    }
    return 0;
}
