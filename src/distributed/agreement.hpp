// The collective check of a distributed call's arguments. Private to the distributed
// library.
#pragma once

#include <morvane/mrv_dist.hpp>

#include <mpi.h>

#include <optional>
#include <string>

namespace mrv::dist::detail {

/// What a call shares across the processes, compared bit for bit. A process that refuses
/// its own arguments may lack some: an empty field takes no part in the comparison.
struct shared_arguments {
    int n;
    int block;
    std::optional<double> regularize;
    std::optional<int> columns;
    const double* y;  ///< n x columns doubles; null where a process has none to offer
};

/// A process's refusal of its own arguments; an empty text is none.
struct refusal_of {
    std::string text;
    refusal kind = refusal::wrong_value;
};

/// Collective over `comm`, one reduction (and a broadcast when a process refuses, and the
/// comparison of y when none does). Throws std::runtime_error on every process, the same
/// text on all, when `shared` differs between processes ("n differs across ranks", ...; y
/// is compared only once everything else agrees), and otherwise refused_arguments when
/// some process refuses: the first such process with its text, the others with its text and
/// rank, all with its kind. `shared` is null where a process has no arguments to offer; it
/// then takes no part in the comparison.
void agree_on_arguments(MPI_Comm comm, const refusal_of& refusal, const shared_arguments* shared);

}  // namespace mrv::dist::detail
