// The heads decoder on small synthetic heads: hand-built cases (peak ties
// and tolerance, first maximum on ties, the borders, fewer than six peaks,
// empty boxes, the keypoint floor, the threshold) and a brute-force replay of
// the network's graph, map by map, on random heads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/heads_layout.h"

namespace {

using yolo_pose_engine::DecodeHeadMaps;
using yolo_pose_engine::HeadMaps;
using yolo_pose_engine::HeadsKeypoint;
using yolo_pose_engine::HeadsPerson;

// A logit whose sigmoid is exactly 0 in float.
constexpr float kOff = -1000.0f;

// Heads of a small grid, every value settable by (plane, row, column).
struct Heads {
  // These must stay declared before the vectors: members are initialised in declaration order, and
  // Size() reads h and w while the vectors are being built.
  int32_t h, w, k;
  // Each map is a stack of planes. In the box maps plane 0 is y and plane 1 is x; in kpt_regress
  // and kpt_offset keypoint j owns planes 2j (y) and 2j + 1 (x).
  std::vector<float> center, box_scale, box_offset, kpt_heatmap, kpt_regress, kpt_offset;

  // A fresh grid has no person and no heat, since both logit maps start at kOff. A test therefore
  // sets just the cells it cares about, and the rest score exactly 0.
  Heads(int32_t height, int32_t width, int32_t keypoints)
      : h(height),
        w(width),
        k(keypoints),
        center(Size(1), kOff),
        box_scale(Size(2), 0.0f),
        box_offset(Size(2), 0.0f),
        kpt_heatmap(Size(keypoints), kOff),
        kpt_regress(Size(2 * keypoints), 0.0f),
        kpt_offset(Size(2 * keypoints), 0.0f) {}

  size_t Size(int32_t planes) const { return static_cast<size_t>(planes) * h * w; }
  // Planes come first, then rows, then columns: on an 8 x 10 grid, At(1, 2, 3) is (1 * 8 + 2) * 10
  // + 3 = 103.
  size_t At(int32_t plane, int32_t r, int32_t c) const { return (static_cast<size_t>(plane) * h + r) * w + c; }

  // A person centred on cell (r, c): centre logit, box size, and keypoint j
  // regressed to (r + dy[j], c + dx[j]).
  void Person(int32_t r, int32_t c, float logit, float size_y, float size_x, const std::vector<float>& dy,
              const std::vector<float>& dx) {
    // The heatmap and both offset maps are left alone, so a person has no keypoint evidence until
    // the test heats some cells. dy and dx need at least k entries each.
    center[At(0, r, c)] = logit;
    box_scale[At(0, r, c)] = size_y;
    box_scale[At(1, r, c)] = size_x;
    for (int32_t j = 0; j < k; ++j) {
      kpt_regress[At(2 * j, r, c)] = dy[j];
      kpt_regress[At(2 * j + 1, r, c)] = dx[j];
    }
  }

  // The returned maps borrow the vectors' storage, so they stay valid only while this object lives
  // and its vectors are not resized.
  HeadMaps Maps() const {
    HeadMaps m;
    m.height = h;
    m.width = w;
    m.keypoints = k;
    m.center = center.data();
    m.box_scale = box_scale.data();
    m.box_offset = box_offset.data();
    m.kpt_heatmap = kpt_heatmap.data();
    m.kpt_regress = kpt_regress.data();
    m.kpt_offset = kpt_offset.data();
    return m;
  }
};

// A threshold of 0 still returns people whose score is exactly 0. Tests that want all the picks
// regardless of score pass -1.
std::vector<HeadsPerson> DecodeAll(const Heads& heads, float threshold = 0.0f) {
  std::vector<HeadsPerson> people;
  DecodeHeadMaps(heads.Maps(), threshold, people);
  return people;
}

// ---- the graph, map by map ------------------------------------------
// Every intermediate map of the network's post-processing in full, with its
// arithmetic (double where it computes in double and rounds once).

float Sig(float x) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); }
// The difference and its square stay in double and are rounded once at the end; squaring in float
// would round twice and could break the exact comparisons.
float SqDiff(float a, float b) {
  const double d = static_cast<double>(a) - static_cast<double>(b);
  return static_cast<float>(d * d);
}

// The reference runs in two passes: the first picks up to six centres and fills a full weighted
// heatmap for every person and keypoint, the second reads the keypoints and scores from those
// maps. People come back in pick order, with no threshold and no sorting by score, so callers
// match them to the decoder's results by pick.
std::vector<HeadsPerson> GraphDecode(const Heads& g) {
  const int32_t h = g.h, w = g.w, kk = g.k;
  const size_t hw = static_cast<size_t>(h) * w;
  std::vector<float> sig(hw), scores(hw);
  for (size_t i = 0; i < hw; ++i) sig[i] = Sig(g.center[i]);
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      // The pool is the maximum over a 5 x 5 window cut off at the grid's edges, so a corner cell
      // sees only 3 x 3 cells.
      float pool = -std::numeric_limits<float>::infinity();
      for (int32_t y = std::max(r - 2, 0); y <= std::min(r + 2, h - 1); ++y)
        for (int32_t x = std::max(c - 2, 0); x <= std::min(c + 2, w - 1); ++x) pool = std::max(pool, sig[y * w + x]);
      const size_t i = static_cast<size_t>(r) * w + c;
      // A cell within the tolerance of its window's maximum keeps its own sigmoid; any other drops
      // to exactly 0. Two near-equal neighbours can therefore both survive.
      scores[i] = sig[i] * (std::fabs(sig[i] - pool) < 1.0132789611816406e-06f ? 1.0f : 0.0f);
    }
  }
  std::vector<size_t> order(hw);
  for (size_t i = 0; i < hw; ++i) order[i] = i;
  // Stability settles ties: equal scores keep ascending cell order, and this also decides which
  // zero-scored cells fill the remaining picks.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  // A grid with fewer than six cells yields one person per cell.
  const size_t people = std::min<size_t>(6, hw);
  order.resize(people);

  // This divides the squared distance in the weight below. It follows the shorter side: an 8 x 10
  // grid gives 8 * 0.300048828125, about 2.4.
  const float spread = static_cast<float>(std::min(h, w)) * 0.300048828125f;
  // weighted[p][j][cell]
  std::vector<std::vector<std::vector<float>>> weighted(people, std::vector<std::vector<float>>(kk));
  std::vector<HeadsPerson> out(people);
  for (size_t p = 0; p < people; ++p) {
    const int32_t r0 = static_cast<int32_t>(order[p] / w), c0 = static_cast<int32_t>(order[p] % w);
    const float fr = static_cast<float>(r0), fc = static_cast<float>(c0);
    // A negative size counts as 0, which makes the box empty instead of swapping its edges.
    const float sy = std::max(g.box_scale[g.At(0, r0, c0)], 0.0f), sx = std::max(g.box_scale[g.At(1, r0, c0)], 0.0f);
    const float cy = fr + g.box_offset[g.At(0, r0, c0)], cx = fc + g.box_offset[g.At(1, r0, c0)];
    auto clip = [](float v, float hi) { return std::max(std::min(v, hi), 0.0f); };
    HeadsPerson& o = out[p];
    o.pick = static_cast<int32_t>(p);
    o.centre_score = scores[order[p]];
    // Edges clamp to the grid's size, not to its last index, because the upper edge is exclusive.
    // With h = 8, centre row 7 and size 5, the box runs from 4.5 to 8 and still holds row 7.
    o.ymin = clip(cy - sy * 0.5f, static_cast<float>(h));
    o.xmin = clip(cx - sx * 0.5f, static_cast<float>(w));
    o.ymax = clip(cy + sy * 0.5f, static_cast<float>(h));
    o.xmax = clip(cx + sx * 0.5f, static_cast<float>(w));
    for (int32_t j = 0; j < kk; ++j) {
      // Regression starts from the whole centre cell; the box offset moves only the box, not the
      // expected keypoint position.
      const float ry = fr + g.kpt_regress[g.At(2 * j, r0, c0)];
      const float rx = fc + g.kpt_regress[g.At(2 * j + 1, r0, c0)];
      std::vector<float>& plane = weighted[p][j];
      plane.resize(hw);
      for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
          const float fr2 = static_cast<float>(r), fc2 = static_cast<float>(c);
          // Each squared term is already rounded to float before the sum, and the sum is rounded
          // again; the order matters for bit equality.
          const float d2 = SqDiff(fr2, ry) + SqDiff(fc2, rx);
          const float e = static_cast<float>(std::exp(static_cast<double>(-1.0f * d2 / spread)));
          // The box is half open, so ymin == ymax covers no row at all and every weight of that
          // person becomes 0.
          const float inside = (fr2 >= o.ymin && fr2 < o.ymax && fc2 >= o.xmin && fc2 < o.xmax) ? 1.0f : 0.0f;
          plane[static_cast<size_t>(r) * w + c] = Sig(g.kpt_heatmap[g.At(j, r, c)]) * e * inside;
        }
      }
    }
  }
  // This cannot be merged into the first pass: the best weight below looks across the maps of all
  // people, so all of them must be filled beforehand.
  for (size_t p = 0; p < people; ++p) {
    HeadsPerson& o = out[p];
    o.keypoints.resize(kk);
    double total = 0.0, counted = 0.0;
    for (int32_t j = 0; j < kk; ++j) {
      const std::vector<float>& plane = weighted[p][j];
      // The strict comparison keeps the first of equal maxima in row order. If the whole plane is
      // 0, as for an empty box, the result stays at cell 0.
      size_t arg = 0;
      for (size_t i = 0; i < hw; ++i)
        if (plane[i] > plane[arg]) arg = i;
      // The location comes from this person's own map, but the score is the largest weight any
      // person has at that cell. A person with an empty box can thus report another person's
      // weight.
      float best = weighted[0][j][arg];
      for (size_t q = 0; q < people; ++q) best = std::max(best, weighted[q][j][arg]);
      const int32_t r = static_cast<int32_t>(arg / w), c = static_cast<int32_t>(arg % w);
      // The offset is read at the cell that was found, not at the centre cell.
      o.keypoints[j] = {static_cast<float>(r) + g.kpt_offset[g.At(2 * j, r, c)],
                        static_cast<float>(c) + g.kpt_offset[g.At(2 * j + 1, r, c)], best};
      // Only keypoints strictly above the floor count. A weaker one still appears in the output
      // with its own score but enters neither the sum nor the divisor.
      const float confident = best > 0.126953125f ? 1.0f : 0.0f;
      counted += confident;
      total += static_cast<double>(o.centre_score * (confident > 0.0f ? best : 0.0f));
    }
    // The score is the centre score times the mean of the counted keypoints, computed as a rounded
    // reciprocal times a rounded sum. Taking at least 1 as the divisor gives 0 when no keypoint
    // counts.
    o.score = static_cast<float>(1.0 / static_cast<double>(std::max(static_cast<float>(counted), 1.0f))) *
              static_cast<float>(total);
  }
  return out;
}

// ---- checks -------------------------------------------------------------

void ExpectSamePerson(const HeadsPerson& got, const HeadsPerson& want) {
  SCOPED_TRACE(testing::Message() << "pick " << want.pick);
  EXPECT_EQ(got.pick, want.pick);
  // Every float is compared exactly, without tolerance, so the decoder must reproduce the graph's
  // rounding and not just its mathematics.
  EXPECT_EQ(got.centre_score, want.centre_score);
  EXPECT_EQ(got.score, want.score);
  EXPECT_EQ(got.ymin, want.ymin);
  EXPECT_EQ(got.xmin, want.xmin);
  EXPECT_EQ(got.ymax, want.ymax);
  EXPECT_EQ(got.xmax, want.xmax);
  ASSERT_EQ(got.keypoints.size(), want.keypoints.size());
  for (size_t j = 0; j < want.keypoints.size(); ++j) {
    SCOPED_TRACE(testing::Message() << "keypoint " << j);
    EXPECT_EQ(got.keypoints[j].y, want.keypoints[j].y);
    EXPECT_EQ(got.keypoints[j].x, want.keypoints[j].x);
    EXPECT_EQ(got.keypoints[j].score, want.keypoints[j].score);
  }
}

// The decoder orders people by score and may drop some, so an index into its result is not a pick
// number. The pointer refers into the given vector, and a missing pick gives null.
const HeadsPerson* ByPick(const std::vector<HeadsPerson>& people, int32_t pick) {
  for (const HeadsPerson& p : people)
    if (p.pick == pick) return &p;
  return nullptr;
}

// ---- hand-built cases ----------------------------------------------------

TEST(Engine_HeadsDecode, OnePersonBoxKeypointsAndScore) {
  // The box centre is (3.25, 3.5) after the offsets, so sizes 4 and 6 give rows 1.25 to 5.25 and
  // columns 0.5 to 6.5. Both hot cells lie inside.
  Heads g(8, 10, 2);
  g.Person(3, 4, 2.0f, 4.0f, 6.0f, {-1.0f, 2.0f}, {0.0f, -3.0f});
  g.box_offset[g.At(0, 3, 4)] = 0.25f;
  g.box_offset[g.At(1, 3, 4)] = -0.5f;
  // Keypoint 0 right on its regressed cell (2, 4); keypoint 1 one cell off (5, 2).
  g.kpt_heatmap[g.At(0, 2, 4)] = 3.0f;
  g.kpt_heatmap[g.At(1, 5, 2)] = 1.0f;
  g.kpt_offset[g.At(0, 2, 4)] = 0.4f;
  g.kpt_offset[g.At(1, 2, 4)] = -0.3f;
  g.kpt_offset[g.At(2, 5, 2)] = 0.1f;
  g.kpt_offset[g.At(3, 5, 2)] = 0.2f;

  // The other five picks score 0, so a threshold of 0.1 leaves just this person, whose score is
  // about 0.63.
  const std::vector<HeadsPerson> people = DecodeAll(g, 0.1f);
  ASSERT_EQ(people.size(), 1u);
  const HeadsPerson& p = people[0];
  EXPECT_EQ(p.pick, 0);
  EXPECT_FLOAT_EQ(p.centre_score, Sig(2.0f));
  EXPECT_FLOAT_EQ(p.ymin, 3.25f - 2.0f);
  EXPECT_FLOAT_EQ(p.ymax, 3.25f + 2.0f);
  EXPECT_FLOAT_EQ(p.xmin, 3.5f - 3.0f);
  EXPECT_FLOAT_EQ(p.xmax, 3.5f + 3.0f);
  ASSERT_EQ(p.keypoints.size(), 2u);
  EXPECT_FLOAT_EQ(p.keypoints[0].y, 2.4f);
  EXPECT_FLOAT_EQ(p.keypoints[0].x, 3.7f);
  EXPECT_FLOAT_EQ(p.keypoints[0].score, Sig(3.0f));
  // Regressed to (5, 1), found at (5, 2): one cell away.
  EXPECT_FLOAT_EQ(p.keypoints[1].y, 5.1f);
  EXPECT_FLOAT_EQ(p.keypoints[1].x, 2.2f);
  // One column off means a squared distance of 1, so the weight is about 0.731 * exp(-1 / 2.4) =
  // 0.482, well above the keypoint floor; both keypoints enter the mean.
  const float weight1 = Sig(1.0f) * std::exp(-1.0f / (8.0f * 0.300048828125f));
  EXPECT_FLOAT_EQ(p.keypoints[1].score, weight1);
  EXPECT_FLOAT_EQ(p.score, Sig(2.0f) * (Sig(3.0f) + weight1) / 2.0f);
  ExpectSamePerson(p, GraphDecode(g)[0]);
}

TEST(Engine_HeadsDecode, EqualPeaksInOneWindowAreBothPickedLowerCellFirst) {
  Heads g(8, 10, 1);
  // The higher cell is set first on purpose of contrast with the expected order: cells 45 and 46
  // hold equal sigmoids, so both pass the peak check and the lower index wins pick 0.
  g.Person(4, 6, 1.5f, 2.0f, 2.0f, {0.0f}, {0.0f});
  g.Person(4, 5, 1.5f, 2.0f, 2.0f, {0.0f}, {0.0f});  // same value, lower cell
  g.Person(1, 1, 1.0f, 2.0f, 2.0f, {0.0f}, {0.0f});
  const std::vector<HeadsPerson> all = GraphDecode(g);
  const std::vector<HeadsPerson> people = DecodeAll(g, -1.0f);
  ASSERT_EQ(people.size(), 6u);
  const HeadsPerson* first = ByPick(people, 0);
  const HeadsPerson* second = ByPick(people, 1);
  const HeadsPerson* third = ByPick(people, 2);
  ASSERT_TRUE(first && second && third);
  // Cell (4, 5) before (4, 6): the boxes tell them apart.
  EXPECT_FLOAT_EQ(first->xmin, 4.0f);
  // Each box is 2 wide, so its left edge is one column left of its centre.
  EXPECT_FLOAT_EQ(second->xmin, 5.0f);
  EXPECT_FLOAT_EQ(third->centre_score, Sig(1.0f));
  for (const HeadsPerson& want : all) ExpectSamePerson(*ByPick(people, want.pick), want);
}

TEST(Engine_HeadsDecode, PeakToleranceDecidesNeighbouringPeaks) {
  // Sigmoid differences to the window's maximum just inside and just outside
  // the tolerance, at a logit where the sigmoid's slope is 1/4.
  const float top = 0.0f;
  struct Case {
    float neighbour;  // logit next to the top
    bool peak;
  } cases[] = {{-2.0e-6f, true}, {-6.0e-6f, false}, {0.0f, true}};
  // A slope of 1/4 turns the logit gap 2.0e-6 into about 5e-7, inside the tolerance of about
  // 1.01e-6, and 6.0e-6 into about 1.5e-6, outside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "neighbour logit " << c.neighbour);
    Heads g(6, 6, 1);
    g.Person(2, 2, top, 1.0f, 1.0f, {0.0f}, {0.0f});
    g.Person(2, 3, c.neighbour, 1.0f, 1.0f, {0.0f}, {0.0f});
    const std::vector<HeadsPerson> people = DecodeAll(g, -1.0f);
    ASSERT_EQ(people.size(), 6u);
    const HeadsPerson* second = ByPick(people, 1);
    ASSERT_NE(second, nullptr);
    if (c.peak) {
      EXPECT_EQ(second->centre_score, Sig(c.neighbour));
    } else {
      // With the neighbour suppressed, the top is the only cell above 0, so pick 1 falls to the
      // first zero-scored cell of the grid.
      EXPECT_EQ(second->centre_score, 0.0f);
    }
  }
}

TEST(Engine_HeadsDecode, FewerThanSixPeaksPickTheFirstNonPeakCells) {
  Heads g(8, 8, 1);
  g.Person(0, 1, 1.0f, 2.0f, 2.0f, {0.0f}, {0.0f});
  g.Person(5, 5, 2.0f, 2.0f, 2.0f, {0.0f}, {0.0f});
  // Every other centre is exactly 0, peak or not: the first such cells fill
  // the picks, cell 1 being a person already.
  const std::vector<HeadsPerson> people = DecodeAll(g, -1.0f);
  ASSERT_EQ(people.size(), 6u);
  // Picks rank centres by score, not by position: the logit of 2 at (5, 5) comes before the logit
  // of 1 at (0, 1).
  EXPECT_EQ(ByPick(people, 0)->centre_score, Sig(2.0f));
  EXPECT_EQ(ByPick(people, 1)->centre_score, Sig(1.0f));
  const float columns[] = {0.0f, 2.0f, 3.0f, 4.0f};
  for (int32_t pick = 2; pick < 6; ++pick) {
    const HeadsPerson* p = ByPick(people, pick);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->centre_score, 0.0f);
    EXPECT_EQ(p->score, 0.0f);
    // Zero-size boxes on row 0: the edges are the cell itself.
    EXPECT_EQ(p->ymin, 0.0f);
    EXPECT_EQ(p->ymax, 0.0f);
    EXPECT_EQ(p->xmin, columns[pick - 2]);
  }
  for (const HeadsPerson& want : GraphDecode(g)) ExpectSamePerson(*ByPick(people, want.pick), want);
}

TEST(Engine_HeadsDecode, EqualWeightsGoToTheFirstCellInRowOrder) {
  struct Case {
    float dy, dx;            // regression from the centre cell (4, 4)
    int32_t hot_r[2], hot_c[2];  // two equally hot cells at equal distance
    float want_y, want_x;    // the first of them
  } cases[] = {
      {0.0f, 0.5f, {4, 4}, {4, 5}, 4.0f, 4.0f},   // same row: left one
      {-0.5f, 0.0f, {3, 4}, {4, 4}, 3.0f, 4.0f},  // same column: upper one
      {0.5f, 0.5f, {5, 4}, {4, 5}, 4.0f, 5.0f},   // diagonal pair: the upper row wins
  };
  // In the diagonal case the target is (4.5, 4.5), and cells (5, 4) and (4, 5) both lie at squared
  // distance 0.5. Cell (4, 5) has index 41 against 49, so it wins although it is listed second.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "regression " << c.dy << ", " << c.dx);
    Heads g(9, 9, 1);
    // The box spans 1 to 7 both ways, so it holds both hot cells. The remaining heat is exactly 0
    // and cannot compete, even where a cell is nearer the target.
    g.Person(4, 4, 2.0f, 6.0f, 6.0f, {c.dy}, {c.dx});
    for (int i = 0; i < 2; ++i) g.kpt_heatmap[g.At(0, c.hot_r[i], c.hot_c[i])] = 1.0f;
    const std::vector<HeadsPerson> people = DecodeAll(g, 0.0f);
    const HeadsPerson* p = ByPick(people, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->keypoints[0].y, c.want_y);
    EXPECT_EQ(p->keypoints[0].x, c.want_x);
    ExpectSamePerson(*p, GraphDecode(g)[0]);
  }
}

TEST(Engine_HeadsDecode, PeopleAtTheBordersKeepTheirBoxAndSearchInsideTheGrid) {
  Heads g(8, 10, 2);
  // Corner people whose boxes reach far outside the grid, keypoints regressed
  // outside it: boxes clamp to the grid, searches stay inside the box.
  g.Person(0, 0, 2.0f, 6.0f, 6.0f, {-5.0f, 1.0f}, {-5.0f, 1.0f});
  g.Person(7, 9, 1.5f, 5.0f, 5.0f, {4.0f, -1.0f}, {4.0f, -1.0f});
  // On a flat heatmap only the distance separates the weights, so each search ends at the box cell
  // nearest to the regressed point.
  std::fill(g.kpt_heatmap.begin(), g.kpt_heatmap.end(), 0.5f);
  const std::vector<HeadsPerson> people = DecodeAll(g, 0.0f);
  const HeadsPerson* top_left = ByPick(people, 0);
  const HeadsPerson* bottom_right = ByPick(people, 1);
  ASSERT_TRUE(top_left && bottom_right);
  EXPECT_EQ(top_left->ymin, 0.0f);
  EXPECT_EQ(top_left->xmin, 0.0f);
  EXPECT_EQ(top_left->ymax, 3.0f);
  // The clamped edges are 8 and 10 rather than 7 and 9; otherwise the half-open box would lose the
  // last row and column that the keypoint check below needs.
  EXPECT_EQ(bottom_right->ymax, 8.0f);
  EXPECT_EQ(bottom_right->xmax, 10.0f);
  // Regressed to (-5, -5): the nearest cell of the box is (0, 0).
  EXPECT_EQ(top_left->keypoints[0].y, 0.0f);
  EXPECT_EQ(top_left->keypoints[0].x, 0.0f);
  // Regressed to (11, 13): the box's last cell is (7, 9).
  EXPECT_EQ(bottom_right->keypoints[0].y, 7.0f);
  EXPECT_EQ(bottom_right->keypoints[0].x, 9.0f);
  EXPECT_EQ(top_left->keypoints[1].y, 1.0f);
  EXPECT_EQ(bottom_right->keypoints[1].x, 8.0f);
  for (const HeadsPerson& want : GraphDecode(g)) ExpectSamePerson(*ByPick(people, want.pick), want);
}

TEST(Engine_HeadsDecode, EmptyBoxFindsCellZeroScoredByTheOtherPeople) {
  Heads g(8, 8, 1);
  g.Person(4, 4, 2.0f, 0.0f, 0.0f, {0.0f}, {0.0f});  // no cells inside
  g.Person(1, 1, 1.0f, 4.0f, 4.0f, {-1.0f}, {-1.0f}); // covers cell 0, regressed there
  // Only the second person's box, clamped to rows and columns 0 to 3, contains this hot cell, and
  // it sits exactly on that person's regressed point, so the distance factor is 1.
  g.kpt_heatmap[g.At(0, 0, 0)] = 2.0f;
  g.kpt_offset[g.At(0, 0, 0)] = 0.25f;
  const std::vector<HeadsPerson> people = DecodeAll(g, 0.0f);
  const HeadsPerson* empty = ByPick(people, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->ymin, 4.0f);
  EXPECT_EQ(empty->ymax, 4.0f);
  // Cell (0, 0) plus the y offset stored there; the person's own centre at (4, 4) plays no part.
  EXPECT_EQ(empty->keypoints[0].y, 0.25f);
  EXPECT_EQ(empty->keypoints[0].x, 0.0f);
  // The other person's weight at (0, 0), at its own regressed point.
  EXPECT_EQ(empty->keypoints[0].score, Sig(2.0f));
  EXPECT_EQ(empty->score, Sig(2.0f) * Sig(2.0f));
  for (const HeadsPerson& want : GraphDecode(g)) ExpectSamePerson(*ByPick(people, want.pick), want);
}

TEST(Engine_HeadsDecode, KeypointFloorAndThresholdShapeTheResult) {
  Heads g(10, 10, 3);
  g.Person(2, 2, 3.0f, 4.0f, 4.0f, {0.0f, 1.0f, -1.0f}, {0.0f, 1.0f, -1.0f});
  g.Person(7, 7, 1.0f, 4.0f, 4.0f, {0.0f, 1.0f, -1.0f}, {0.0f, 1.0f, -1.0f});
  // Person 0: keypoints 0.9, 0.6 and one below the floor; person 1: all strong.
  g.kpt_heatmap[g.At(0, 2, 2)] = 2.2f;
  g.kpt_heatmap[g.At(1, 3, 3)] = 0.4f;
  g.kpt_heatmap[g.At(2, 1, 1)] = -2.0f;  // 0.119 < 0.127
  // The two comparisons shift the cell along the diagonal: keypoint 0 at (7, 7), keypoint 1 at (8,
  // 8), keypoint 2 at (6, 6), each right on its regressed point.
  for (int j = 0; j < 3; ++j) g.kpt_heatmap[g.At(j, 7 + (j == 1) - (j == 2), 7 + (j == 1) - (j == 2))] = 4.0f;

  const std::vector<HeadsPerson> all = GraphDecode(g);
  // Two of the three keypoints pass the floor, so the divisor is 2: 0.953 * (0.900 + 0.599) / 2 is
  // about 0.714. Person 1 reaches 0.731 * 0.982, about 0.718.
  const float want0 = Sig(3.0f) * (Sig(2.2f) + Sig(0.4f)) / 2.0f;
  EXPECT_FLOAT_EQ(all[0].score, want0);
  EXPECT_FLOAT_EQ(all[0].keypoints[2].score, Sig(-2.0f));
  EXPECT_FLOAT_EQ(all[1].score, Sig(1.0f) * Sig(4.0f));
  ASSERT_GT(all[1].score, all[0].score);

  struct Case {
    float threshold;
    std::vector<int32_t> picks;  // in the order returned
  } cases[] = {{0.0f, {1, 0, 2, 3, 4, 5}}, {0.5f, {1, 0}}, {0.716f, {1}}, {0.8f, {}}};
  // The threshold 0.716 falls between the two scores. Pick 1 comes first because results are
  // ordered by final score, although its centre ranked second; the zero-scored picks then follow
  // in pick order.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold);
    const std::vector<HeadsPerson> people = DecodeAll(g, c.threshold);
    ASSERT_EQ(people.size(), c.picks.size());
    for (size_t i = 0; i < people.size(); ++i) {
      EXPECT_EQ(people[i].pick, c.picks[i]);
      ExpectSamePerson(people[i], all[people[i].pick]);
    }
  }
}

TEST(Engine_HeadsDecode, NonFiniteHeadsGiveFiniteScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Heads g(8, 8, 2);
  // NaN and infinity enter through the box size and the regression here, and through a centre
  // logit and nearly the whole heatmap below. Only scores are required to be finite, not
  // positions.
  g.Person(3, 3, 2.0f, nan, 4.0f, {nan, 0.0f}, {0.0f, inf});
  g.Person(6, 6, 1.0f, inf, inf, {0.0f, 0.0f}, {0.0f, 0.0f});
  g.center[g.At(0, 0, 7)] = nan;
  std::fill(g.kpt_heatmap.begin(), g.kpt_heatmap.end(), nan);
  g.kpt_heatmap[g.At(1, 6, 6)] = 1.0f;
  const std::vector<HeadsPerson> people = DecodeAll(g, 0.0f);
  ASSERT_EQ(people.size(), 6u);
  for (const HeadsPerson& p : people) {
    EXPECT_TRUE(std::isfinite(p.score));
    EXPECT_TRUE(std::isfinite(p.centre_score));
    for (const HeadsKeypoint& k : p.keypoints) EXPECT_TRUE(std::isfinite(k.score));
  }
  // The NaN box has no cells; the infinite one spans the whole grid.
  EXPECT_EQ(ByPick(people, 1)->ymin, 0.0f);
  EXPECT_EQ(ByPick(people, 1)->ymax, 8.0f);
  // The one finite heat cell lies on this person's regressed point, so NaN neighbours must not win
  // the search or spoil the maximum.
  EXPECT_EQ(ByPick(people, 1)->keypoints[1].score, Sig(1.0f));
}

// ---- the graph replay ---------------------------------------------------

// Random heads with many near and exact ties: centre logits and heat on a
// coarse lattice, regressions on half cells, boxes of every size.
Heads RandomHeads(std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> side(3, 16);
  std::uniform_int_distribution<int32_t> kpts(1, 4);
  Heads g(side(rng), side(rng), kpts(rng));
  std::uniform_int_distribution<int> level(0, 7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // About a fifth of the centres get one of eight logits from -2 to 1.5 in steps of 0.5, so equal
  // peaks are common and often fewer than six exist.
  for (float& v : g.center) v = unit(rng) < 0.2f ? static_cast<float>(level(rng)) * 0.5f - 2.0f : kOff;
  for (float& v : g.kpt_heatmap) v = unit(rng) < 0.5f ? static_cast<float>(level(rng)) - 4.0f : kOff;
  // Sizes run from -2 to 12 in steps of 2; the lowest two levels both end up as empty boxes.
  for (float& v : g.box_scale) v = static_cast<float>(level(rng) * 2) - 2.0f;
  for (float& v : g.box_offset) v = unit(rng) - 0.5f;
  for (float& v : g.kpt_regress) v = static_cast<float>(level(rng)) * 1.5f - 5.0f;
  for (float& v : g.kpt_offset) v = unit(rng);
  return g;
}

// The expected people are computed from the same random heads, so the comparison does not depend
// on which values the generator happens to draw.
TEST(Engine_HeadsDecode, MatchesTheGraphMapByMapOnRandomHeads) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 300; ++round) {
    const Heads g = RandomHeads(rng);
    SCOPED_TRACE(testing::Message() << "round " << round << ", grid " << g.h << " x " << g.w << ", K " << g.k);
    const std::vector<HeadsPerson> want = GraphDecode(g);
    const std::vector<HeadsPerson> got = DecodeAll(g, -1.0f);
    ASSERT_EQ(got.size(), want.size());
    for (const HeadsPerson& w : want) {
      const HeadsPerson* p = ByPick(got, w.pick);
      ASSERT_NE(p, nullptr);
      ExpectSamePerson(*p, w);
    }
    // The full order is descending score, then ascending pick; without the second key, people of
    // equal score could come back in any order.
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_TRUE(got[i - 1].score > got[i].score ||
                  (got[i - 1].score == got[i].score && got[i - 1].pick < got[i].pick));
    // Failed expectations do not leave the loop, and an assertion inside the helper returns only
    // from the helper, so this check stops at the first bad round.
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
