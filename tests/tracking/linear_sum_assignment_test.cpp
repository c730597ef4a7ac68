// linear_sum_assignment: fixed cases with their tie-breaks, malformed input,
// and a brute-force oracle over every shape up to 7 x 7.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/KptTracker.h"

namespace {

using Matrix = std::vector<std::vector<float>>;
using Pairs = std::vector<std::pair<int, int>>;

struct FixedCase {
  std::string name;
  Matrix cost;
  Pairs expected;
};

TEST(Tracking_LinearSumAssignment, FixedCasesAndTieBreaks) {
  const std::vector<FixedCase> cases = {
      {"no rows", {}, {}},
      {"empty first row", {{}, {1.0f}}, {}},
      {"zeros 2x2", {{0, 0}, {0, 0}}, {{0, 0}, {1, 1}}},
      {"equal 4x4 gives identity",
       {{7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}},
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"1x3 ties go to the lower column", {{5, 1, 1}}, {{0, 1}}},
      {"3x1 ties go to the later row", {{5}, {1}, {1}}, {{2, 0}}},
      {"3x3 ordered by column", {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {{1, 0}, {0, 1}, {2, 2}}},
      {"3x2", {{1, 2}, {3, 4}, {0, 9}}, {{2, 0}, {0, 1}}},
      {"2x3", {{9, 1, 3}, {2, 8, 0}}, {{0, 1}, {1, 2}}},
      {"negative costs", {{-1, -5}, {-4, -2}}, {{1, 0}, {0, 1}}},
  };
  for (const FixedCase& c : cases) {
    EXPECT_EQ(linear_sum_assignment(c.cost), c.expected) << c.name;
  }
}

TEST(Tracking_LinearSumAssignment, RaggedAndNonFiniteInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A row shorter than the first would be read past its end.
  EXPECT_TRUE(linear_sum_assignment({{1, 2, 3}, {1, 2}}).empty());
  EXPECT_TRUE(linear_sum_assignment({{1, 2}, {3, 4}, {}}).empty());
  // Longer rows are read up to the first row's length only, whatever follows.
  EXPECT_EQ(linear_sum_assignment({{5, 1}, {1, 5, nan, -100}}), (Pairs{{1, 0}, {0, 1}}));
  // Non-finite costs would corrupt the potentials (or never terminate).
  for (float bad : {nan, inf, -inf}) {
    EXPECT_TRUE(linear_sum_assignment({{1, 2}, {3, bad}}).empty()) << bad;
    EXPECT_TRUE(linear_sum_assignment({{bad}}).empty()) << bad;
  }
}

TEST(Tracking_LinearSumAssignment, CostsNearTheFloatLimitEndWithoutPairs) {
  // Finite, but the potentials overflow and no free column stays reachable;
  // the plain search would loop forever on this matrix.
  const float m = FLT_MAX;
  const Matrix cost = {
      {1.7e38f, -1e38f, 1.7e38f, 1.7e38f}, {1, -m, m, 0}, {-m, -1.7e38f, 0, 1.7e38f}, {-m, -1.7e38f, -1e38f, 1e38f}};
  EXPECT_TRUE(linear_sum_assignment(cost).empty());
}

// Smallest total over all one-to-one pairings of min(R, C) rows and columns.
double brute_force_minimum(const Matrix& cost) {
  const int rows = static_cast<int>(cost.size());
  const int cols = static_cast<int>(cost[0].size());
  const bool by_rows = rows <= cols;
  const int small = std::min(rows, cols);
  const int large = std::max(rows, cols);
  std::vector<int> perm(large);
  for (int i = 0; i < large; ++i) perm[i] = i;
  double best = std::numeric_limits<double>::infinity();
  // Every injection small -> large is the prefix of some permutation.
  do {
    double total = 0;
    for (int k = 0; k < small; ++k) total += by_rows ? cost[k][perm[k]] : cost[perm[k]][k];
    best = std::min(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

void check_against_oracle(const Matrix& cost, double tolerance) {
  const int rows = static_cast<int>(cost.size());
  const int cols = static_cast<int>(cost[0].size());
  const Pairs pairs = linear_sum_assignment(cost);
  ASSERT_EQ(static_cast<int>(pairs.size()), std::min(rows, cols));
  std::set<int> used_rows;
  double total = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [r, c] = pairs[k];
    ASSERT_TRUE(r >= 0 && r < rows && c >= 0 && c < cols);
    if (k > 0) {
      ASSERT_LT(pairs[k - 1].second, c);  // ascending, so no column repeats
    }
    ASSERT_TRUE(used_rows.insert(r).second) << "row " << r << " used twice";
    total += cost[r][c];
  }
  EXPECT_NEAR(total, brute_force_minimum(cost), tolerance);
}

TEST(Tracking_LinearSumAssignment, MatchesBruteForceOnEveryShapeUpTo7x7) {
  std::mt19937 rng(20261221);
  std::uniform_real_distribution<float> real(0.0f, 500.0f);
  std::uniform_int_distribution<int> small_int(0, 3);  // many ties
  for (int rows = 1; rows <= 7; ++rows) {
    for (int cols = 1; cols <= 7; ++cols) {
      for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " trial " + std::to_string(trial));
        const bool ties = trial % 2 == 1;
        Matrix cost(rows, std::vector<float>(cols));
        for (auto& row : cost) {
          for (float& x : row) x = ties ? static_cast<float>(small_int(rng)) : real(rng);
        }
        // Integer costs sum exactly; real ones carry float rounding.
        check_against_oracle(cost, ties ? 0.0 : 1e-2);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
