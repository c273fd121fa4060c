// block_cyclic and the layout it returns: arithmetic on the communicator's size and rank
// only, so not collective.
#include "mpi_bindings.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace mrv::bindings::mpi {

namespace {

// Tabulates `global` over the local indices 0 to count - 1; a process that holds no rows or
// columns gets an empty array.
template <class Global>
py::array_t<std::int64_t> indices(int count, Global global) {
    py::array_t<std::int64_t> result(count);
    // This access skips bounds checks, which holds because the loop stays below the count that
    // sized the array.
    auto out = result.mutable_unchecked<1>();
    for (int local = 0; local < count; ++local) {
        out(local) = global(local);
    }
    return result;
}

}  // namespace

layout::layout(communicator comm, int n, std::optional<int_argument> block)
    : comm_(std::move(comm.object)),
      cyclic_(dist::grid_shape_of(comm.handle), n,
              block ? static_cast<int>(*block) : dist::default_block) {}

py::tuple layout::shape() const {
    return py::make_tuple(cyclic_.local_rows(), cyclic_.local_cols());
}

py::tuple layout::grid() const {
    return py::make_tuple(cyclic_.shape().rows, cyclic_.shape().cols);
}

// With n = 5, block = 2 and two process rows, process row 0 holds global rows 0, 1, 4 and process
// row 1 holds 2, 3.
py::array_t<std::int64_t> layout::rows() const {
    return indices(cyclic_.local_rows(), [this](int local) { return cyclic_.global_row(local); });
}

py::array_t<std::int64_t> layout::cols() const {
    return indices(cyclic_.local_cols(), [this](int local) { return cyclic_.global_col(local); });
}

// On process (0, 0) of a 2 x 2 grid, n = 5 and block = 2 give "BlockCyclic(n=5, block=2, grid=(2,
// 2), shape=(3, 3))".
std::string layout::repr() const {
    const dist::grid_shape& shape = cyclic_.shape();
    return "BlockCyclic(n=" + std::to_string(cyclic_.n()) +
           ", block=" + std::to_string(cyclic_.block()) + ", grid=(" + std::to_string(shape.rows) +
           ", " + std::to_string(shape.cols) + "), shape=(" + std::to_string(cyclic_.local_rows()) +
           ", " + std::to_string(cyclic_.local_cols()) + "))";
}

layout block_cyclic(communicator comm, int_argument n, std::optional<int_argument> block) {
    return {std::move(comm), n, block};
}

void register_layout(py::module_& m) {
    py::class_<layout>(m, "BlockCyclic",
                       "This process's part of the 2-D block-cyclic layout of an n x n matrix "
                       "over the processes of a communicator (ScaLAPACK's layout, first block "
                       "on process (0, 0)). Made by block_cyclic().")
        .def_property_readonly(
            "comm", [](const layout& self) { return self.comm(); },
            "The communicator the layout was made for, which solve_cholesky uses.")
        .def_property_readonly(
            "n", [](const layout& self) { return self.cyclic().n(); }, "Order of the matrix.")
        .def_property_readonly(
            "block", [](const layout& self) { return self.cyclic().block(); },
            "Rows and columns of a square block.")
        .def_property_readonly("grid", &layout::grid,
                               "(P, Q): the process grid, P <= Q, process of rank r in row "
                               "r // Q and column r % Q.")
        .def_property_readonly("shape", &layout::shape,
                               "(rows, cols) of this process's local block of the matrix.")
        .def_property_readonly("rows", &layout::rows,
                               "Global indices (int64) of the local block's rows, a new array.")
        .def_property_readonly("cols", &layout::cols,
                               "Global indices (int64) of the local block's columns, a new "
                               "array.")
        .def("__repr__", &layout::repr);
}

}  // namespace mrv::bindings::mpi
