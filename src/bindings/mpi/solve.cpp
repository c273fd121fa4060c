// solve_cholesky on a layout. Collective: every argument is converted and checked inside
// the body, and every refusal is made on every process (through dist::fail_on_every_rank),
// never on one alone while the others wait.
#include "mpi_bindings.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace mrv::bindings::mpi {

namespace {

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        text += (d == 0 ? "" : ", ") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The arguments of one process as the solve takes them, or the first reason to refuse them.
// A Python error that must reach the caller as it is (KeyboardInterrupt, SystemExit,
// MemoryError, RecursionError) is kept to be raised once every process has been told.
class call_arguments {
public:
    call_arguments(const dist::block_cyclic& layout, const py::object& K_local, const py::object& y,
                   const py::object& regularize) {
        try {
            if (take_K_local(layout, K_local) && take_y(layout, y) && take_regularize(regularize)) {
                alpha_ = std::make_unique<result_buffer>(std::int64_t{layout.n()} * columns());
            }
        } catch (const py::error_already_set& error) {
            refuse(dist::refusal::wrong_value,
                   py::str(error.type().attr("__name__")).cast<std::string>() +
                       " while converting the arguments");
            pending_ = std::current_exception();
        } catch (const std::bad_alloc&) {
            refuse(dist::refusal::wrong_value, "no memory for alpha");
            pending_ = std::current_exception();
        }
    }

    [[nodiscard]] bool refused() const noexcept { return !reason_.empty(); }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] dist::refusal kind() const noexcept { return kind_; }
    /// Raises the kept error, if any.
    void raise_pending() const {
        if (pending_) {
            std::rethrow_exception(pending_);
        }
    }

    [[nodiscard]] double* K_local() { return static_cast<double*>(K_.mutable_data()); }
    [[nodiscard]] const py::array& y() const noexcept { return y_; }
    [[nodiscard]] double regularize() const noexcept { return regularize_; }
    [[nodiscard]] int columns() const { return y_.ndim() == 2 ? static_cast<int>(y_.shape(1)) : 1; }
    /// The result buffer, n x columns doubles.
    [[nodiscard]] result_buffer& alpha() const { return *alpha_; }

private:
    bool refuse(dist::refusal kind, std::string reason) {
        kind_ = kind;
        reason_ = std::move(reason);
        return false;
    }

    // A copy would break the promise of no second matrix in memory, so nothing is converted.
    bool take_K_local(const dist::block_cyclic& layout, const py::object& argument) {
        if (!py::isinstance<py::array>(argument)) {
            return refuse(dist::refusal::wrong_type,
                          "K_local must be a NumPy array, not " + type_name(argument));
        }
        K_ = py::reinterpret_borrow<py::array>(argument);
        if (K_.ndim() != 2 || K_.shape(0) != layout.local_rows() ||
            K_.shape(1) != layout.local_cols()) {
            const dist::grid_shape& grid = layout.shape();
            return refuse(
                dist::refusal::wrong_value,
                "K_local must have the shape (" + std::to_string(layout.local_rows()) + ", " +
                    std::to_string(layout.local_cols()) +
                    ") of this process's block of the layout (n=" + std::to_string(layout.n()) +
                    ", block=" + std::to_string(layout.block()) + ", grid=(" +
                    std::to_string(grid.rows) + ", " + std::to_string(grid.cols) + ")), not " +
                    shape_text(K_));
        }
        if (!holds_doubles(K_)) {
            return refuse(dist::refusal::wrong_value, "K_local must be a float64 array, not " +
                                                          py::str(K_.dtype()).cast<std::string>());
        }
        if ((K_.flags() & py::array::f_style) == 0 || !aligned(K_)) {
            return refuse(dist::refusal::wrong_value,
                          "K_local must be an aligned Fortran-ordered (column-major) array");
        }
        if (!K_.writeable()) {
            return refuse(dist::refusal::wrong_value, "K_local must be writeable");
        }
        return true;
    }

    bool take_y(const dist::block_cyclic& layout, const py::object& argument) {
        y_ = converted_in_fortran_order(argument);
        if (!y_) {
            return refuse(dist::refusal::wrong_type,
                          "y must be an array of numbers, not " + type_name(argument));
        }
        const std::string n = std::to_string(layout.n());
        if (y_.ndim() < 1 || y_.ndim() > 2 || y_.shape(0) != layout.n() ||
            (y_.ndim() == 2 && y_.shape(1) < 1)) {
            return refuse(dist::refusal::wrong_value,
                          "y must have the shape (" + n + ",) or (" + n +
                              ", k), k >= 1, of the layout's n=" + n + ", not " + shape_text(y_));
        }
        if (y_.ndim() == 2 && y_.shape(1) > std::numeric_limits<int>::max()) {
            return refuse(dist::refusal::wrong_value,
                          "y has " + std::to_string(y_.shape(1)) +
                              " columns, more than one MPI message can carry");
        }
        return true;
    }

    bool take_regularize(const py::object& argument) {
        double_argument value;
        if (!argument_hook<double_argument>::load(argument, true, value)) {
            return refuse(dist::refusal::wrong_type,
                          "regularize must be a number, not " + type_name(argument));
        }
        regularize_ = value;
        return true;
    }

    py::array K_ = py::reinterpret_steal<py::array>(py::handle());
    py::array y_ = py::reinterpret_steal<py::array>(py::handle());
    double regularize_ = 0.0;
    std::string reason_;
    dist::refusal kind_ = dist::refusal::wrong_value;
    std::unique_ptr<result_buffer> alpha_;
    std::exception_ptr pending_;
};

// A refusal of a wrong type arrives as TypeError on every process, as a one-process call
// would raise it; anything else as pybind11 translates it (RuntimeError).
template <class Call>
void with_refusals_translated(Call call) {
    try {
        call();
    } catch (const dist::refused_arguments& refused) {
        if (refused.kind() == dist::refusal::wrong_type) {
            throw py::type_error(refused.what());
        }
        throw;
    }
}

}  // namespace

py::array solve_cholesky(const layout& layout, const py::object& K_local, const py::object& y,
                         const py::object& regularize) {
    const module_lock hold;  // the arguments' conversion may release the interpreter lock
    const dist::block_cyclic& cyclic = layout.cyclic();
    const dist::grid& grid = grid_of(communicator_of(layout.comm()));
    call_arguments arguments(cyclic, K_local, y, regularize);
    if (arguments.refused()) {
        try {
            with_refusals_translated([&] {
                dist::fail_on_every_rank(grid, cyclic, arguments.reason(), arguments.kind());
            });
        } catch (...) {
            arguments.raise_pending();
            throw;
        }
    }
    const int n = cyclic.n();
    const int columns = arguments.columns();
    result_buffer& alpha = arguments.alpha();
    with_refusals_translated([&] {
        dist::solve_cholesky(grid, cyclic, arguments.K_local(),
                             static_cast<const double*>(arguments.y().data()), alpha.data(),
                             arguments.regularize(), columns);
    });
    if (arguments.y().ndim() == 1) {
        return std::move(alpha).to_array(n);
    }
    return std::move(alpha).to_fortran_array(n, columns);
}

}  // namespace mrv::bindings::mpi
