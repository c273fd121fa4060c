// The collective check of a distributed call's arguments. Private to the distributed
// library.
#pragma once

#include <mpi.h>

#include <string>

namespace mrv::dist::detail {

/// What a call shares across the processes, compared bit for bit.
struct shared_arguments {
    int n;
    int block;
    double regularize;
    const double* y;  ///< n doubles
};

/// Collective over `comm`. Throws std::runtime_error on every process, the same text on
/// all, when `shared` differs between processes ("n differs across ranks", ...; n, the
/// block and regularize before y, which is compared only once n agrees), and otherwise when
/// `problem` is not empty on some process: the first such process throws `problem`, the
/// others `problem` and its rank. `shared` is null where a process has no arguments to
/// offer; it then takes no part in the comparison.
void agree_on_arguments(MPI_Comm comm, const std::string& problem, const shared_arguments* shared);

}  // namespace mrv::dist::detail
