// Agreement on the arguments in one reduction (then a broadcast when a process refuses, or
// the comparison of y when none does):
// every field and its bitwise complement are reduced with MPI_MIN, which gives both the
// least and the greatest value of the field over the processes at once; they agree when
// the two coincide. A process with nothing to compare contributes the neutral INT64_MAX.
#include "agreement.hpp"

#include "detail.hpp"
#include "mpi_error.hpp"

#include <morvane/mrv_dist.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace mrv::dist::detail {

namespace {

constexpr std::int64_t neutral = std::numeric_limits<std::int64_t>::max();

// The fields of the first reduction, each followed by its complement.
enum field : std::uint8_t { n_field, block_field, regularize_field, columns_field, field_count };
constexpr std::array<const char*, field_count> field_names = {"n", "block", "regularize",
                                                              "the number of columns of y"};

// Slot of the first process with a problem, then the fields and their complements.
constexpr std::size_t problem_slot = 0;
constexpr std::size_t slots = 1 + 2 * field_count;

void reduce_min(MPI_Comm comm, std::int64_t* values, std::size_t count) {
    check_mpi(
        MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), MPI_INT64_T, MPI_MIN, comm),
        "MPI_Allreduce");
}

// Reduced pair (least value, complement of the greatest) of one field: equal everywhere.
bool agrees(const std::int64_t* pair) { return pair[0] == ~pair[1] || pair[0] == neutral; }

void put(std::int64_t* pair, std::int64_t value) {
    pair[0] = value;
    pair[1] = ~value;
}

// Broadcasts the refusal of process `root`: its kind, then its text, in a buffer of fixed
// size, so one broadcast.
refusal_of refusal_from(MPI_Comm comm, int root, const refusal_of& own) {
    constexpr std::size_t capacity = 512;
    std::array<char, capacity> message{};
    message[0] = static_cast<char>(own.kind);
    own.text.copy(message.data() + 1, capacity - 2);
    check_mpi(MPI_Bcast(message.data(), static_cast<int>(capacity), MPI_CHAR, root, comm),
              "MPI_Bcast");
    return {message.data() + 1, static_cast<refusal>(message[0])};
}

// Compares the n x columns doubles of y, each and its complement in one reduction.
void compare_y(MPI_Comm comm, std::size_t count, const double* y) {
    std::vector<std::int64_t> reduced(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = std::bit_cast<std::int64_t>(y[i]);
        reduced[i] = bits;
        reduced[count + i] = ~bits;
    }
    reduce_min(comm, reduced.data(), reduced.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (reduced[i] != ~reduced[count + i]) {
            throw std::runtime_error("y differs across ranks (first at index " + std::to_string(i) +
                                     ")");
        }
    }
}

void offer(std::int64_t* reduced, field f, std::int64_t value) { put(&reduced[1 + 2 * f], value); }

}  // namespace

void agree_on_arguments(MPI_Comm comm, const refusal_of& refusal, const shared_arguments* shared) {
    int rank = 0;
    check_mpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    std::array<std::int64_t, slots> reduced{};
    reduced.fill(neutral);
    if (!refusal.text.empty()) {
        reduced[problem_slot] = rank;
    }
    if (shared != nullptr) {
        offer(reduced.data(), n_field, shared->n);
        offer(reduced.data(), block_field, shared->block);
        if (shared->regularize) {
            offer(reduced.data(), regularize_field,
                  std::bit_cast<std::int64_t>(*shared->regularize));
        }
        if (shared->columns) {
            offer(reduced.data(), columns_field, *shared->columns);
        }
    }
    reduce_min(comm, reduced.data(), reduced.size());
    for (std::size_t f = 0; f < field_count; ++f) {
        if (!agrees(&reduced[1 + 2 * f])) {
            throw std::runtime_error(std::string(field_names[f]) + " differs across ranks");
        }
    }
    if (reduced[problem_slot] != neutral) {
        const auto root = static_cast<int>(reduced[problem_slot]);
        const refusal_of first = refusal_from(comm, root, refusal);
        throw refused_arguments(
            root == rank ? first.text : first.text + " (on rank " + std::to_string(root) + ")",
            first.kind);
    }
    // With n and the columns agreed and no refusal anywhere, every process has a y of
    // n x columns doubles to compare (only a refusal comes without one, and it refuses).
    if (shared != nullptr) {
        compare_y(comm,
                  math::detail::to_size(std::int64_t{shared->n} * shared->columns.value_or(1)),
                  shared->y);
    }
}

}  // namespace mrv::dist::detail
