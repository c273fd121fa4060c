// Solves a small regularised kernel system with morvane's kernels, on full storage and on
// RFP storage, and checks both against the known solution.
#include <morvane/mrv_math.hpp>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// (K + I) alpha = y for K = [[4, 2], [2, 3]] and y = [1, 1].
const std::vector<double> K = {4.0, 2.0, 2.0, 3.0};  // column-major, n = 2
const std::vector<double> y = {1.0, 1.0};
const std::vector<double> expected = {0.125, 0.1875};
constexpr int n = 2;
constexpr std::size_t rfp_size = n * (n + 1) / 2;
constexpr double regularize = 1.0;

bool near_expected(const std::vector<double>& alpha) {
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        if (std::abs(alpha[i] - expected[i]) > 1e-15) return false;
    }
    return true;
}

std::vector<double> dense_solve() {
    std::vector<double> work = K;  // factorised in place, then put back
    std::vector<double> alpha(y.size());
    mrv::math::solve_cholesky(work.data(), y.data(), n, alpha.data(), regularize);
    return alpha;
}

// RFP storage holds n(n+1)/2 doubles; 'N', 'U' is the arrangement the RFP solve reads.
std::vector<double> packed_solve() {
    std::vector<double> packed(rfp_size);
    if (mrv::math::full_to_rfp('N', 'U', n, K.data(), n, packed.data()) != 0) {
        throw std::runtime_error("full_to_rfp refused its arguments");
    }
    std::vector<double> full(K.size());
    if (mrv::math::rfp_to_full('N', 'U', n, packed.data(), full.data(), n) != 0 || full != K) {
        throw std::runtime_error("rfp_to_full did not give K back");
    }
    std::vector<double> alpha(y.size());
    mrv::math::solve_cholesky_rfp(packed.data(), y.data(), n, alpha.data(), regularize, 'U', 'N');
    return alpha;
}

}  // namespace

int main() {
    try {
        const auto dense = dense_solve();
        const auto packed = packed_solve();
        std::printf("alpha = [%g, %g] (full storage), [%g, %g] (RFP storage)\n", dense[0], dense[1],
                    packed[0], packed[1]);
        return near_expected(dense) && near_expected(packed) ? 0 : 1;
    } catch (const std::runtime_error& error) {  // the kernels report failures this way
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
