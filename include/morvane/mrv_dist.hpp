// The regularised Cholesky solve of morvane on a matrix distributed over MPI processes:
// ScaLAPACK's PDPOTRF and PDPOTRS on a 2-D block-cyclic layout, with K given back as it was.
//
// Every function marked collective must be called by every process of the grid, with the
// arguments that must agree (n, the block, regularize, y) equal on all of them. Failures
// are std::runtime_error, thrown on every process alike: no process is ever left waiting
// in a collective operation that the others have abandoned.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#define MRV_DIST_API __attribute__((visibility("default")))

namespace mrv::dist {

/// The square block of the layout when none is given. Measured with PDPOTRF and PDPOTRS on
/// a 2 x 2 grid, one OpenBLAS thread per process: n = 8000 in 1.27 s with blocks of 128,
/// 1.35 s with 64 and 1.46 s with 256; at n = 4000, 64 was best, 10% ahead of 256.
inline constexpr int default_block = 128;

/// A process's place in a P x Q grid of processes, numbered row by row: the process of
/// rank r sits in row r / Q and column r % Q.
struct grid_shape {
    int rows;  ///< P
    int cols;  ///< Q
    int row;   ///< this process's row, 0 <= row < P
    int col;   ///< this process's column, 0 <= col < Q
};

/// The most nearly square P x Q grid with P <= Q and P * Q = `size` (a prime size gives a
/// 1 x size grid), and the place of process `rank` in it. Not collective.
MRV_DIST_API grid_shape nearly_square_grid(int size, int rank);

/// The grid shape of an intracommunicator, from its size and this process's rank. Not
/// collective. Throws std::runtime_error for MPI_COMM_NULL or an intercommunicator (a BLACS
/// grid is made of one group of processes), the same on every process that calls it.
MRV_DIST_API grid_shape grid_shape_of(MPI_Comm comm);

/// A BLACS process grid over all processes of an MPI intracommunicator, shaped by
/// grid_shape_of. It works on a duplicate of the communicator, so that its messages never
/// meet the caller's, and releases the BLACS context and the duplicate when it goes.
/// Construction and destruction are collective; a communicator grid_shape_of refuses is
/// refused before any message, on every process.
class MRV_DIST_API grid {
public:
    explicit grid(MPI_Comm comm);
    ~grid();
    grid(const grid&) = delete;
    grid& operator=(const grid&) = delete;
    grid(grid&&) = delete;
    grid& operator=(grid&&) = delete;

    [[nodiscard]] const grid_shape& shape() const noexcept { return shape_; }
    [[nodiscard]] int context() const noexcept { return context_; }
    /// The grid's own communicator; process (row, col) has rank row * Q + col in it.
    [[nodiscard]] MPI_Comm comm() const noexcept { return comm_; }

private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    int system_handle_ = -1;
    int context_ = -1;
    grid_shape shape_{};
};

/// The 2-D block-cyclic layout of an n x n matrix on a grid, with square blocks of `block`
/// and the first block on process (0, 0), as ScaLAPACK's descriptors describe it. A
/// process's local block is column-major with leading dimension local_leading_dimension().
/// Not collective: it needs only the grid's shape.
class MRV_DIST_API block_cyclic {
public:
    /// Throws std::runtime_error when n < 1 or block < 1.
    block_cyclic(const grid_shape& shape, int n, int block = default_block);

    [[nodiscard]] int n() const noexcept { return n_; }
    [[nodiscard]] int block() const noexcept { return block_; }
    [[nodiscard]] const grid_shape& shape() const noexcept { return shape_; }
    /// This process's rows and columns of the matrix (ScaLAPACK's NUMROC).
    [[nodiscard]] int local_rows() const noexcept { return local_rows_; }
    [[nodiscard]] int local_cols() const noexcept { return local_cols_; }
    /// max(1, local_rows()), the smallest that ScaLAPACK accepts.
    [[nodiscard]] int local_leading_dimension() const noexcept;
    /// Doubles of the local block: local_leading_dimension() * local_cols().
    [[nodiscard]] std::int64_t local_elements() const noexcept;

    /// The global index of local row or column `local`, 0-based (ScaLAPACK's INDXL2G).
    [[nodiscard]] int global_row(int local) const noexcept;
    [[nodiscard]] int global_col(int local) const noexcept;
    /// The process row or column that holds global row or column `global`.
    [[nodiscard]] int row_owner(int global) const noexcept;
    [[nodiscard]] int col_owner(int global) const noexcept;
    /// The local index of global row or column `global` on the process that holds it.
    [[nodiscard]] int local_row(int global) const noexcept;
    [[nodiscard]] int local_col(int global) const noexcept;

private:
    grid_shape shape_;
    int n_;
    int block_;
    int local_rows_;
    int local_cols_;
};

/// Collective. Solves (K + regularize*I) * alpha = y for a symmetric positive-definite K
/// distributed as `layout` says, by PDPOTRF and PDPOTRS on K's lower triangle, for `columns`
/// right-hand sides at once (one factorisation). `K_local` is this process's local block
/// (null allowed where it holds no element); y and alpha (written) are whole n x columns
/// matrices on every process, column-major with leading dimension n. The grid and the
/// layout's grid shape must be the same.
///
/// Before any ScaLAPACK call the processes agree on their arguments: n, the block,
/// regularize, columns and y, bit for bit, and each process's own (non-null pointers,
/// columns >= 1); any difference or fault is a std::runtime_error on every process naming
/// what is wrong. Afterwards, on success and on failure alike, every local block holds
/// exactly what it held on entry for a symmetric K, every bit pattern included (signed
/// zeros, NaN payloads): the parts of the diagonal blocks that PDPOTRF rewrites beyond the
/// factor are put back from a copy, and the lower triangle is rebuilt from the upper one,
/// block by block between the processes that hold a block and its mirror image. A
/// factorisation that fails (a leading minor not positive definite, a NaN pivot) throws
/// "Cholesky decomposition failed, info=" and INFO on every process, INFO as reference
/// LAPACK's DPOTRF gives it. On a grid of one process the solve is that of
/// mrv::math::solve_cholesky (LAPACK's DPOTRF and DPOTRS), on the lower triangle.
///
/// Extra memory per process, never a second copy of K: 2 * n * columns 8-byte words to
/// compare y (freed before the factorisation), n * columns doubles to gather alpha, the
/// local rows of the right-hand sides, the upper triangles of the local diagonal blocks
/// (block * (block + 1) / 2 doubles each, about n * block / (2 * P * Q) doubles in all for
/// n / block blocks spread over the grid), n bytes, 12 bytes per local diagonal element,
/// one block (block^2 doubles) for the messages, and what ScaLAPACK allocates inside.
MRV_DIST_API void solve_cholesky(const grid& grid, const block_cyclic& layout, double* K_local,
                                 const double* y, double* alpha, double regularize,
                                 int columns = 1);

/// How a process refused its own arguments: a value of the wrong type, or one of the right
/// type that does not fit the call (the Python module raises TypeError and RuntimeError).
enum class refusal : std::uint8_t { wrong_value, wrong_type };

/// Thrown on every process when a process refused its own arguments: what() is the reason,
/// followed on the other processes by " (on rank r)"; kind() is the refusing process's.
class MRV_DIST_API refused_arguments : public std::runtime_error {
public:
    refused_arguments(const std::string& what, refusal kind)
        : std::runtime_error(what), kind_(kind) {}
    [[nodiscard]] refusal kind() const noexcept { return kind_; }

private:
    refusal kind_;
};

/// Collective, in place of solve_cholesky on a process that refuses its own arguments
/// before it can make the call: every process throws refused_arguments, this one with
/// `reason`, the others (in solve_cholesky or here) with `reason` and the rank that gave
/// it. Where the process has the layout of the call, the second form compares n and the
/// block first, as solve_cholesky does, so that a difference between the processes is
/// named as such.
[[noreturn]] MRV_DIST_API void fail_on_every_rank(const grid& grid, const std::string& reason,
                                                  refusal kind = refusal::wrong_value);
[[noreturn]] MRV_DIST_API void fail_on_every_rank(const grid& grid, const block_cyclic& layout,
                                                  const std::string& reason,
                                                  refusal kind = refusal::wrong_value);

}  // namespace mrv::dist
