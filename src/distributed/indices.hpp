// Index arithmetic of the block-cyclic layout, with the first block on process 0 of each
// dimension. Private to the distributed library.
#pragma once

namespace mrv::dist::detail {

/// The global index of local index `local` on process `process` of `processes`
/// (ScaLAPACK's INDXL2G, 0-based).
constexpr int global_index(int local, int block, int process, int processes) {
    return ((local / block) * processes + process) * block + local % block;
}

/// The local index of global index `global` on the process that holds it (INDXG2L).
constexpr int local_index(int global, int block, int processes) {
    return (global / block / processes) * block + global % block;
}

/// The process that holds global index `global` (INDXG2P).
constexpr int owner(int global, int block, int processes) { return global / block % processes; }

}  // namespace mrv::dist::detail
