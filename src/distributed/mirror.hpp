// The rebuilding of a distributed matrix's lower triangle from its upper one. Private to
// the distributed library.
#pragma once

#include <morvane/mrv_dist.hpp>

namespace mrv::dist::detail {

/// Collective. Sets every element (i, j), i > j, of the distributed matrix to element
/// (j, i), block by block: the process of block (J, I), J < I, sends it to the process of
/// block (I, J), which transposes it into place. Messages go from the matrix in place; the
/// receiver holds one block at a time. Blocks on one process, and the diagonal blocks, are
/// mirrored locally.
void mirror_upper_to_lower(const grid& grid, const block_cyclic& layout, double* K_local);

}  // namespace mrv::dist::detail
