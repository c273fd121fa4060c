// MPI's error codes as exceptions. Private to the distributed library.
#pragma once

namespace mrv::dist::detail {

/// Throws std::runtime_error naming `call` and MPI's text for `code` unless it is
/// MPI_SUCCESS. Errors return codes only where the communicator's error handler says so
/// (mpi4py sets MPI_ERRORS_RETURN); otherwise MPI aborts before this sees them.
void check_mpi(int code, const char* call);

}  // namespace mrv::dist::detail
