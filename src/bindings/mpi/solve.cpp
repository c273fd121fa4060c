// solve_cholesky on a communicator. Collective: every refusal is made on every process
// (through dist::fail_on_every_rank), never on one alone while the others wait.
#include "mpi_bindings.hpp"

#include <optional>
#include <string>

namespace mrv::bindings::mpi {

namespace {

// Checks one process's arguments and runs the distributed solve on its block. The grid comes from
// the communicator and the layout from the grid, the length of y and the block size; K_local is
// then measured against that layout. A refusal is first kept as text in `problem` and only then
// raised through dist::fail_on_every_rank; with no problem, the kernel gets the caller's memory
// directly.
std::string shape_text(py::ssize_t rows, py::ssize_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// Why this process's K_local cannot be factorised in place, or "". A copy would break the
// promise of no second matrix in memory, so nothing is converted.
std::string problem_with_K_local(py::handle argument, const dist::block_cyclic& layout) {
    // This test must come first: the borrow below it is an unchecked cast.
    if (!py::isinstance<py::array>(argument)) {
        return "K_local must be a NumPy array, not " +
               py::str(py::type::handle_of(argument).attr("__name__")).cast<std::string>();
    }
    const auto K_local = py::reinterpret_borrow<py::array>(argument);
    const std::string expected = shape_text(layout.local_rows(), layout.local_cols());
    if (K_local.ndim() != 2 || K_local.shape(0) != layout.local_rows() ||
        K_local.shape(1) != layout.local_cols()) {
        // Written as Python writes a tuple: a 1-D array of 5 gives "(5,)", a 0-d one "()".
        std::string actual = "(";
        for (py::ssize_t d = 0; d < K_local.ndim(); ++d) {
            actual += (d == 0 ? "" : ", ") + std::to_string(K_local.shape(d));
        }
        actual += K_local.ndim() == 1 ? ",)" : ")";
        return "K_local must have the layout's shape " + expected + ", not " + actual;
    }
    // Compares object identity with NumPy's native float64 descriptor, so a byte-swapped float64
    // array is refused as well.
    if (!K_local.dtype().is(py::dtype::of<double>())) {
        return "K_local must be a float64 array, not " +
               py::str(K_local.dtype()).cast<std::string>();
    }
    // A block with a single row or column can be contiguous in both orders and passes.
    if ((K_local.flags() & py::array::f_style) == 0 || !aligned(K_local)) {
        return "K_local must be an aligned Fortran-ordered (column-major) array";
    }
    if (!K_local.writeable()) {
        return "K_local must be writeable";
    }
    return {};
}

}  // namespace

// K_local is declared as a plain object so that an unsuitable one gets as far as the checks here,
// instead of being turned away by an argument caster on this process alone.
result_array solve_cholesky(communicator comm, const py::object& K_local, array_argument y,
                            double_argument regularize, std::optional<int> block) {
    const dist::grid grid(comm.handle);
    // Left empty when y is not 1-D or the layout cannot be built, which selects the form of the
    // failure call below.
    std::optional<dist::block_cyclic> layout;
    std::string problem;
    try {
        if (y.ndim() != 1) {
            throw std::runtime_error("y must be one-dimensional");
        }
        layout.emplace(grid.shape(), narrow_extent(y.shape(0), "y"),
                       block.value_or(dist::default_block));
        problem = problem_with_K_local(K_local, *layout);
    } catch (const std::runtime_error& error) {
        problem = error.what();
    }
    // There is no layout to hand over here. The code below dereferences it, so control must not
    // come back from this call.
    if (!layout) {
        dist::fail_on_every_rank(grid, problem);
    }
    if (!problem.empty()) {
        dist::fail_on_every_rank(grid, *layout, y.data(), regularize, problem);
    }
    const int n = layout->n();
    result_buffer alpha(n);
    // The unchecked borrow is valid because an empty `problem` means that K_local passed every
    // test above.
    auto K_block = py::reinterpret_borrow<py::array>(K_local);
    dist::solve_cholesky(grid, *layout, static_cast<double*>(K_block.mutable_data()), y.data(),
                         alpha.data(), regularize);
    return std::move(alpha).to_array(n);
}

}  // namespace mrv::bindings::mpi
