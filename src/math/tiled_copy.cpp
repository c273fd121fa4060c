#include "tiled_copy.hpp"

#include "parallel.hpp"
#include "prefetch.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace mrv::math::detail {

namespace {

using tuning::block_order;
using tuning::line_doubles;

// Whether columns a leading dimension ld apart all start at the same place in a cache line.
bool columns_share_line_offset(std::int64_t ld) { return ld % line_doubles == 0; }

// Whether every element of the column-major rows x columns block is finite.
bool all_finite(const double* block, std::int64_t ld, std::int64_t rows, std::int64_t columns) {
    bool finite = true;
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            finite &= std::isfinite(block[i + j * ld]);
        }
    }
    return finite;
}

std::atomic<std::uint64_t> parallel_mirrors{0};

const movers& movers_for_this_cpu() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? avx2::table : sse2::table;
}

// Chosen once, when the library is loaded; only the tests' hook changes it afterwards.
const movers& cpu_movers = movers_for_this_cpu();
std::atomic<const movers*> movers_in_use{&cpu_movers};

const movers& active() noexcept { return *movers_in_use.load(std::memory_order_relaxed); }

}  // namespace

void copy_block(stores kind, const double* from, std::int64_t from_ld, std::int64_t rows,
                std::int64_t columns, double* to, std::int64_t to_ld) {
    active().copy_block(kind, from, from_ld, rows, columns, to, to_ld);
}

void transpose_block(stores kind, const grid& cuts, const double* from, std::int64_t from_ld,
                     range rows, range columns, double* to, std::int64_t to_ld) {
    active().transpose_block(kind, cuts, from, from_ld, rows, columns, to, to_ld);
}

void transpose_block_alternating(const double* from, std::int64_t from_ld, std::int64_t rows,
                                 std::int64_t columns, double* to, std::int64_t to_ld) {
    active().transpose_block_alternating(from, from_ld, rows, columns, to, to_ld);
}

void copy_and_transpose_block(stores kind, const grid& cuts, const double* from,
                              std::int64_t from_ld, range rows, range columns, double* straight,
                              double* transposed, std::int64_t to_ld) {
    active().copy_and_transpose_block(kind, cuts, from, from_ld, rows, columns, straight,
                                      transposed, to_ld);
}

void mirror_block(stores kind, double* A, std::int64_t n, std::int64_t lda, triangle source,
                  std::int64_t block_row, std::int64_t block_column) {
    active().mirror_block(kind, A, n, lda, source, block_row, block_column);
}

void fence_streamed_stores() { _mm_sfence(); }

bool avx2_movers_in_use() noexcept { return &active() == &avx2::table; }

void force_baseline_movers(bool baseline) noexcept {
    movers_in_use.store(baseline ? &sse2::table : &cpu_movers, std::memory_order_relaxed);
}

grid line_grid(const double* to, std::int64_t ld) {
    if (!columns_share_line_offset(ld)) {
        return {};
    }
    const auto element = reinterpret_cast<std::uintptr_t>(to) / sizeof(double);
    return {true, static_cast<std::int64_t>(element % line_doubles)};
}

stores stores_for(std::int64_t elements, bool parallel, std::int64_t min_bytes) {
    const std::int64_t threshold = parallel ? tuning::min_team_streamed_bytes : min_bytes;
    return elements * std::int64_t{sizeof(double)} >= threshold ? stores::streaming
                                                                : stores::cached;
}

bool tile_sides_share_sets(const double* from, std::int64_t from_ld, const double* to,
                           std::int64_t to_ld) {
    const auto one_past_period = [](std::int64_t ld) {
        return ld % tuning::set_period_doubles == 1;
    };
    if (!one_past_period(from_ld) || !one_past_period(to_ld)) {
        return false;
    }
    const auto distance = static_cast<std::int64_t>(
        (reinterpret_cast<std::uintptr_t>(from) - reinterpret_cast<std::uintptr_t>(to)) /
        sizeof(double) % tuning::set_period_doubles);
    return std::min(distance, tuning::set_period_doubles - distance) < 2 * line_doubles;
}

void transpose_block_through_buffer(const double* from, std::int64_t from_ld, std::int64_t rows,
                                    std::int64_t columns, double* to, std::int64_t to_ld) {
    // A line past the block's order: the buffer's columns then fall 17 lines apart.
    constexpr std::int64_t buffer_ld = block_order + line_doubles;
    std::array<double, tuning::rows_through_buffer * buffer_ld> buffer;
    for (std::int64_t i = 0; i < rows; i += tuning::rows_through_buffer) {
        const std::int64_t piece = std::min(tuning::rows_through_buffer, rows - i);
        transpose_block(stores::cached, {}, from + i, from_ld, {0, piece}, {0, columns},
                        buffer.data(), buffer_ld);
        copy_block(stores::cached, buffer.data(), buffer_ld, columns, piece, to + i * to_ld, to_ld);
    }
}

bool asks_for_blocks(std::int64_t elements) {
    return elements * std::int64_t{sizeof(double)} >= tuning::min_prefetched_bytes;
}

void prefetch_transposed_block(const double* from, std::int64_t from_ld, std::int64_t rows,
                               std::int64_t columns, const double* to, std::int64_t to_ld) {
    prefetch_block(from, from_ld, rows, columns);
    prefetch_block(to, to_ld, columns, rows);
}

bool transpose_copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld) {
    const bool ask_first = asks_for_blocks(rows * columns);
    bool finite = true;
    for (std::int64_t j = 0; j < columns; j += block_order) {
        for (std::int64_t i = 0; i < rows; i += block_order) {
            const double* const from_block = from + i + j * from_ld;
            double* const to_block = to + j + i * to_ld;
            const std::int64_t block_rows = std::min(block_order, rows - i);
            const std::int64_t block_columns = std::min(block_order, columns - j);
            if (ask_first) {
                prefetch_transposed_block(from_block, from_ld, block_rows, block_columns, to_block,
                                          to_ld);
            }
            transpose_block(stores::cached, {}, from_block, from_ld, {0, block_rows},
                            {0, block_columns}, to_block, to_ld);
            finite &= all_finite(from_block, from_ld, block_rows, block_columns);
        }
    }
    return finite;
}

void gather_upper_triangle(const double* from, std::int64_t row_step, std::int64_t column_step,
                           std::int64_t n, double* to) {
    const std::int64_t blocks = block_count(n);
    const bool ask_first = column_step == 1 && asks_for_blocks(n * (n + 1) / 2);
    const auto gather_block = [=](std::int64_t i, std::int64_t j) {
        const std::int64_t rows = std::min(block_order, n - i);
        const std::int64_t columns = std::min(block_order, n - j);
        double* const to_block = to + i + j * n;
        if (row_step == 1) {
            for (std::int64_t c = 0; c < columns; ++c) {
                std::copy_n(from + i + (j + c) * column_step, std::min(rows, j + c - i + 1),
                            to_block + c * n);
            }
        } else if (column_step == 1) {
            // The block of the source's transpose: rows j.., columns i.., leading dimension
            // row_step.
            const double* const from_block = from + j + i * row_step;
            if (ask_first) {
                prefetch_transposed_block(from_block, row_step, columns, rows, to_block, n);
            }
            transpose_block(stores::cached, {}, from_block, row_step, {0, columns}, {0, rows},
                            to_block, n);
        } else {
            for (std::int64_t c = 0; c < columns; ++c) {
                for (std::int64_t r = 0; r < std::min(rows, j + c - i + 1); ++r) {
                    to_block[r + c * n] = from[(i + r) * row_step + (j + c) * column_step];
                }
            }
        }
    };
    // OpenBLAS's threads read the copy next: the rule of lines they have just written
    // (tuning::min_parallel_elements_after_lapack).
    run_blocks(
        blocks * (blocks + 1) / 2, run_in_parallel(n * (n + 1) / 2, written_by::lapack_threads),
        [&](std::int64_t begin, std::int64_t end) {
            for_each_block_pair(blocks, begin, end, [&](std::int64_t row, std::int64_t column) {
                gather_block(row * block_order, column * block_order);
                return true;
            });
        });
}

void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source, stores kind,
                     written_by writer) {
    const std::int64_t lines = block_count(n);
    const bool parallel = run_in_parallel(n * (n - 1) / 2, writer);
    if (parallel) {
        parallel_mirrors.fetch_add(1, std::memory_order_relaxed);
    }
    // Blocks write disjoint parts and read only the source triangle, so any run of them is
    // independent of the others.
    run_blocks(lines * (lines + 1) / 2, parallel, [=](std::int64_t begin, std::int64_t end) {
        for_each_block_pair(lines, begin, end, [=](std::int64_t row, std::int64_t column) {
            mirror_block(kind, A, n, lda, source, row, column);
            return true;
        });
    });
}

std::uint64_t parallel_mirror_copies() noexcept {
    return parallel_mirrors.load(std::memory_order_relaxed);
}

std::int64_t min_parallel_mirror_order(written_by writer) noexcept {
    // The smallest n with n(n - 1)/2 >= the threshold: from the square root, then exactly.
    const std::int64_t elements = min_parallel_elements(writer);
    auto n = static_cast<std::int64_t>(std::sqrt(2.0 * static_cast<double>(elements)));
    while (n * (n - 1) / 2 >= elements && n > 1) {
        --n;
    }
    while (n * (n - 1) / 2 < elements) {
        ++n;
    }
    return n;
}

}  // namespace mrv::math::detail
