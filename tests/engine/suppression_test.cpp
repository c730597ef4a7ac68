// Greedy overlap suppression against a plain quadratic reference, and its
// rules at the edges: ties, the threshold itself, the cap, empty boxes.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/overlap_suppression.h"

namespace {

using yolo_pose_engine::BoxIou;
using yolo_pose_engine::ScoredBox;
using yolo_pose_engine::SuppressOverlaps;

// The textbook form: repeatedly take the best remaining box and drop every
// remaining one that overlaps it too much.
std::vector<size_t> ReferenceSuppression(const std::vector<ScoredBox>& boxes, float threshold, size_t max_kept) {
  std::vector<size_t> remaining(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) remaining[i] = i;
  std::vector<size_t> kept;
  while (!remaining.empty() && kept.size() < max_kept) {
    size_t best = 0;
    for (size_t r = 1; r < remaining.size(); ++r) {
      const ScoredBox& a = boxes[remaining[r]];
      const ScoredBox& b = boxes[remaining[best]];
      if (a.score > b.score || (a.score == b.score && a.index < b.index)) best = r;
    }
    const size_t taken = remaining[best];
    kept.push_back(taken);
    std::vector<size_t> next;
    for (size_t r : remaining)
      if (r != taken && !(BoxIou(boxes[taken], boxes[r]) > threshold)) next.push_back(r);
    remaining = next;
  }
  return kept;
}

ScoredBox Box(float x1, float y1, float x2, float y2, float score, uint32_t index) {
  return {x1, y1, x2, y2, score, index};
}

TEST(Engine_Suppression, IouOfPlainCases) {
  const ScoredBox unit = Box(0, 0, 10, 10, 1, 0);
  EXPECT_EQ(BoxIou(unit, unit), 1.0f);
  EXPECT_EQ(BoxIou(unit, Box(5, 0, 15, 10, 1, 1)), 50.0f / 150.0f);
  EXPECT_EQ(BoxIou(unit, Box(10, 0, 20, 10, 1, 1)), 0.0f);  // touching edges
  EXPECT_EQ(BoxIou(unit, Box(2, 2, 4, 4, 1, 1)), 4.0f / 100.0f);
  EXPECT_EQ(BoxIou(Box(3, 3, 3, 3, 1, 0), Box(3, 3, 3, 3, 1, 1)), 0.0f);  // empty union
  EXPECT_EQ(BoxIou(Box(10, 10, 0, 0, 1, 0), unit), 0.0f);                 // edges in the wrong order
}

TEST(Engine_Suppression, KeepsTheBestOfEachClusterAndBoxesAtTheThreshold) {
  // Shifted copies of a 100 x 100 box: IoU (100 - s) / (100 + s).
  const std::vector<ScoredBox> boxes = {
      Box(0, 0, 100, 100, 0.9f, 7),   // best of its cluster
      Box(10, 0, 110, 100, 0.8f, 3),  // IoU 0.818: dropped
      Box(300, 0, 400, 100, 0.5f, 9), // elsewhere: kept
      Box(25, 0, 125, 100, 0.7f, 1),  // IoU 0.6 with the best: kept
  };
  EXPECT_EQ(SuppressOverlaps(boxes, 0.7f, 300), (std::vector<size_t>{0, 3, 2}));
  // A box whose IoU equals the threshold stays.
  const float at = BoxIou(boxes[0], boxes[3]);
  EXPECT_EQ(SuppressOverlaps(boxes, at, 300), (std::vector<size_t>{0, 3, 2}));
  EXPECT_EQ(SuppressOverlaps(boxes, std::nextafter(at, 0.0f), 300), (std::vector<size_t>{0, 2}));
  // A threshold of 1 keeps everything, in score order.
  EXPECT_EQ(SuppressOverlaps(boxes, 1.0f, 300), (std::vector<size_t>{0, 1, 3, 2}));
}

TEST(Engine_Suppression, EqualScoresGoByLowerIndexAndTheCapHolds) {
  const std::vector<ScoredBox> boxes = {Box(0, 0, 10, 10, 0.5f, 4), Box(1, 0, 11, 10, 0.5f, 2),
                                        Box(50, 0, 60, 10, 0.5f, 3), Box(100, 0, 110, 10, 0.5f, 1)};
  // Index 2 beats index 4 among the two overlapping ones.
  EXPECT_EQ(SuppressOverlaps(boxes, 0.5f, 300), (std::vector<size_t>{3, 1, 2}));
  EXPECT_EQ(SuppressOverlaps(boxes, 0.5f, 2), (std::vector<size_t>{3, 1}));
  EXPECT_TRUE(SuppressOverlaps({}, 0.5f, 300).empty());
  EXPECT_TRUE(SuppressOverlaps(boxes, 0.5f, 0).empty());
}

TEST(Engine_Suppression, MatchesTheQuadraticReferenceOnRandomBoxes) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t n = rng() % 330;
    // Few places and sizes, coarse scores: many overlaps and many ties.
    std::uniform_int_distribution<int> place(0, round % 2 ? 60 : 400);
    std::uniform_int_distribution<int> size(-5, 80);
    std::uniform_int_distribution<int> coarse(0, 9);
    std::vector<ScoredBox> boxes;
    std::vector<uint32_t> indices(n);
    for (size_t i = 0; i < n; ++i) indices[i] = static_cast<uint32_t>(i);
    std::shuffle(indices.begin(), indices.end(), rng);
    for (size_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(place(rng)) * 0.5f;
      const float y = static_cast<float>(place(rng)) * 0.5f;
      boxes.push_back(Box(x, y, x + static_cast<float>(size(rng)), y + static_cast<float>(size(rng)),
                          static_cast<float>(coarse(rng)) / 9.0f, indices[i]));
    }
    const float threshold = std::vector<float>{0.7f, 0.3f, 0.5f, 1.0f, 0.05f}[round % 5];
    const size_t cap = round % 7 == 0 ? 20 : 300;
    ASSERT_EQ(SuppressOverlaps(boxes, threshold, cap), ReferenceSuppression(boxes, threshold, cap));
  }
}

}  // namespace
