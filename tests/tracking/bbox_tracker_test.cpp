// BBoxTracker: the three update paths, the distance gate, the order in which
// identities are handed out, confirmation, retirement and the verbose lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "tracking/KptTracker.h"

namespace {

// A 40 x 80 box around (cx, cy).
DetInf box_at(int cx, int cy) { return DetInf{cx - 20, cy - 40, cx + 20, cy + 40, 0.9f}; }

// Identities in the stored order of the tracks, so one comparison checks which tracks are alive,
// that new ones are appended in the order they were created, and that removal keeps that order.
// Reading it changes no track.
std::vector<int> ids_of(const BBoxTracker& tracker) {
  std::vector<int> ids;
  for (const Kalman2DTracker* t : tracker.trackers) ids.push_back(t->id);
  return ids;
}

using Ids = std::vector<int>;

TEST(Tracking_BBoxTracker, EmptyFrameWithoutTracksChangesNothing) {
  BBoxTracker tracker(30, 1, 250);
  CaptureOutput capture;
  EXPECT_TRUE(tracker.update({}, true).empty());
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(tracker.next_id, 0);
  EXPECT_TRUE(tracker.trackers.empty());
}

TEST(Tracking_BBoxTracker, FirstFrameReportsNewIdentitiesAtOnce) {
  BBoxTracker tracker(30, 1, 250);
  CaptureOutput capture;
  // The centres come from the box corners: (100 + 200) / 2 and (50 + 250) / 2 give (150, 150),
  // while the 5 x 3 box gives (2.5, 1.5).
  const Ids ids = tracker.update({DetInf{100, 50, 200, 250, 0.5f}, DetInf{0, 0, 5, 3, 0.5f}, box_at(900, 400)}, true);
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(ids, (Ids{0, 1, 2}));
  EXPECT_EQ(tracker.next_id, 3);
  ASSERT_EQ(ids_of(tracker), (Ids{0, 1, 2}));
  EXPECT_EQ(tracker.trackers[0]->get_center(), cv::Point(150, 150));
  // The half pixels are read from the filter state because get_center truncates and would show (2,
  // 1) for this track.
  EXPECT_EQ(tracker.trackers[1]->kf.statePost.at<float>(0), 2.5f);
  EXPECT_EQ(tracker.trackers[1]->kf.statePost.at<float>(1), 1.5f);
  for (const Kalman2DTracker* t : tracker.trackers) {
    // Creating a track is not a hit. The identity is reported on this path although hits is still
    // 0.
    EXPECT_EQ(t->hits, 0);
    EXPECT_EQ(t->time_since_update, 0);
  }
  // Identities belong to the instance.
  BBoxTracker other(30, 1, 250);
  EXPECT_EQ(other.update({box_at(10, 10)}, false), (Ids{0}));
}

TEST(Tracking_BBoxTracker, SameBoxesContinueTheirTracksInDetectionOrder) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(100, 100), box_at(500, 100), box_at(900, 100)}, false);
  CaptureOutput capture;
  // A match raises hits from 0 to 1, which already meets the minimum of 1 given to the
  // constructor, so every identity is reported.
  EXPECT_EQ(tracker.update({box_at(100, 100), box_at(500, 100), box_at(900, 100)}, true), (Ids{0, 1, 2}));
  EXPECT_EQ(capture.out(), "");
  for (const Kalman2DTracker* t : tracker.trackers) {
    EXPECT_EQ(t->hits, 1);
    EXPECT_EQ(t->time_since_update, 0);
  }
  // The result follows the detections, not the tracks.
  EXPECT_EQ(tracker.update({box_at(900, 100), box_at(100, 100), box_at(500, 100)}, false), (Ids{2, 0, 1}));
  EXPECT_EQ(tracker.next_id, 3);
}

TEST(Tracking_BBoxTracker, GateAcceptsOnlyDistancesStrictlyBelowTheThreshold) {
  struct GateCase {
    int dx, dy;
    bool accepted;
  };
  // The two diagonal cases show that the gate measures straight-line distance: (150, 200) is
  // exactly 250 and is refused, (149, 199) is about 248.6 and passes although dx + dy is 348.
  const GateCase cases[] = {
      {249, 0, true}, {250, 0, false}, {150, 200, false}, {149, 199, true}, {0, -251, false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    BBoxTracker tracker(30, 1, 250);
    // A new track has no velocity, so its prediction stays at (400, 400) and the offset in each
    // case is exactly the distance being gated.
    tracker.update({box_at(400, 400)}, false);
    CaptureOutput capture;
    const Ids ids = tracker.update({box_at(400 + c.dx, 400 + c.dy)}, true);
    const std::string out = capture.out();
    const Kalman2DTracker& first = *tracker.trackers.at(0);
    if (c.accepted) {
      EXPECT_EQ(ids, (Ids{0}));
      EXPECT_EQ(out, "");
      EXPECT_EQ(ids_of(tracker), (Ids{0}));
      EXPECT_EQ(first.hits, 1);
      EXPECT_EQ(first.time_since_update, 0);
    } else {
      // Identity 1 is created in this frame but reported as -1. Only a frame that starts without
      // any tracks reports its new identities at once.
      EXPECT_EQ(ids, (Ids{-1}));
      EXPECT_EQ(out, "为检测框 0 创建新跟踪器，ID: 1\n");
      EXPECT_EQ(ids_of(tracker), (Ids{0, 1}));
      EXPECT_EQ(first.hits, 0);
      EXPECT_EQ(first.time_since_update, 1);
      EXPECT_EQ(tracker.trackers[1]->get_center(), cv::Point(400 + c.dx, 400 + c.dy));
    }
  }
}

TEST(Tracking_BBoxTracker, MoreTracksThanDetectionsLeavesTheRestPredictedOnly) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(100, 100), box_at(500, 100), box_at(900, 100)}, false);
  // The result has one entry per detection, not per track. The box at 505 is 5 px from track 1 but
  // 405 and 395 px from the others, so track 1 gets it.
  EXPECT_EQ(tracker.update({box_at(505, 100)}, false), (Ids{1}));
  ASSERT_EQ(ids_of(tracker), (Ids{0, 1, 2}));
  for (int t : {0, 2}) {
    const Kalman2DTracker& track = *tracker.trackers[t];
    EXPECT_EQ(track.hits, 0);
    EXPECT_EQ(track.time_since_update, 1);
    // A correction with unit measurement noise would shrink this to 1e-4 / 1.0001, a difference
    // large enough for the float comparison to notice.
    EXPECT_FLOAT_EQ(track.kf.errorCovPost.at<float>(0, 0), 1e-4f);  // one predict, no correction
  }
  EXPECT_EQ(tracker.trackers[1]->hits, 1);
  EXPECT_EQ(tracker.next_id, 3);
}

TEST(Tracking_BBoxTracker, DetectionsLeftWithoutATrackStartTracksInIndexOrder) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(500, 100)}, false);
  CaptureOutput capture;
  // The cheapest pairing gives detection 1, 2 px away, to the only track. Detections 0 and 2 then
  // take identities 1 and 2.
  EXPECT_EQ(tracker.update({box_at(100, 100), box_at(502, 100), box_at(900, 100)}, true), (Ids{-1, 0, -1}));
  EXPECT_EQ(capture.out(), "为检测框 0 创建新跟踪器，ID: 1\n为检测框 2 创建新跟踪器，ID: 2\n");
  ASSERT_EQ(ids_of(tracker), (Ids{0, 1, 2}));
  EXPECT_EQ(tracker.trackers[1]->get_center(), cv::Point(100, 100));
  EXPECT_EQ(tracker.trackers[2]->get_center(), cv::Point(900, 100));
}

TEST(Tracking_BBoxTracker, UnassignedDetectionsGetIdentitiesBeforeGatedOnes) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(100, 300), box_at(1100, 300)}, false);
  // Track 1 pairs with detection 0 (400 px, gated out); detection 2 is left
  // unassigned, so it is served first.
  CaptureOutput capture;
  // The cheapest pairing costs 0 for track 0 with detection 1 plus 400 for track 1 with detection
  // 0; giving track 1 detection 2 instead would cost 900. The gate is applied after this choice,
  // so a refused pair is not rematched.
  EXPECT_EQ(tracker.update({box_at(1500, 300), box_at(100, 300), box_at(2000, 300)}, true), (Ids{-1, 0, -1}));
  EXPECT_EQ(capture.out(), "为检测框 2 创建新跟踪器，ID: 2\n为检测框 0 创建新跟踪器，ID: 3\n");
  ASSERT_EQ(ids_of(tracker), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(tracker.trackers[2]->get_center(), cv::Point(2000, 300));
  EXPECT_EQ(tracker.trackers[3]->get_center(), cv::Point(1500, 300));
  // A gated pair counts as a miss for its track: no hit, no correction, and its age grows.
  EXPECT_EQ(tracker.trackers[1]->hits, 0);
  EXPECT_EQ(tracker.trackers[1]->time_since_update, 1);
}

TEST(Tracking_BBoxTracker, FramesWithoutDetectionsAgeTracksWithoutMovingThem) {
  BBoxTracker gaps(30, 1, 250);
  BBoxTracker reference(30, 1, 250);
  // Both trackers get the same history, so any later difference can only come from the empty
  // frames.
  for (BBoxTracker* t : {&gaps, &reference}) {
    t->update({box_at(100, 100)}, false);
    t->update({box_at(110, 100)}, false);
  }
  const Kalman2DTracker& track = *gaps.trackers.at(0);
  // Copying a cv::Mat shares its data, so without clone the later comparisons would set the live
  // state against itself.
  const cv::Mat state = track.kf.statePost.clone();
  const cv::Mat cov = track.kf.errorCovPost.clone();
  for (int frame = 1; frame <= 3; ++frame) {
    EXPECT_TRUE(gaps.update({}, false).empty());
    EXPECT_EQ(track.time_since_update, frame);
  }
  EXPECT_EQ(cv::norm(track.kf.statePost, state, cv::NORM_INF), 0);
  // The covariance is the telling check. After a single correction the velocity is still zero, so
  // a stray predict would leave the state unchanged and show up only as added process noise.
  EXPECT_EQ(cv::norm(track.kf.errorCovPost, cov, cv::NORM_INF), 0);
  // The next frame with detections predicts a single step, as if no frame
  // had been empty.
  EXPECT_EQ(gaps.update({box_at(120, 100)}, false), (Ids{0}));
  EXPECT_EQ(reference.update({box_at(120, 100)}, false), (Ids{0}));
  const Kalman2DTracker& expected = *reference.trackers.at(0);
  EXPECT_EQ(cv::norm(track.kf.statePost, expected.kf.statePost, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(track.kf.errorCovPost, expected.kf.errorCovPost, cv::NORM_INF), 0);
  // The matches at 110 and 120 count; creation does not, and the gap does not reset the count.
  EXPECT_EQ(track.hits, 2);
}

TEST(Tracking_BBoxTracker, TrackIsRetiredByIts30thEmptyFrameAndItsIdNeverReturns) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(300, 300)}, false);
  EXPECT_EQ(tracker.update({box_at(300, 300)}, false), (Ids{0}));  // last match
  // The match above left the age at 0, so 29 empty frames bring it to 29, one short of the limit
  // of 30.
  for (int missed = 1; missed <= 29; ++missed) tracker.update({}, false);
  ASSERT_EQ(tracker.trackers.size(), 1u);
  EXPECT_EQ(tracker.trackers[0]->time_since_update, 29);
  tracker.update({}, false);
  EXPECT_TRUE(tracker.trackers.empty());
  // With no tracks left this frame takes the first-frame path, so the new identity is reported at
  // once rather than as -1.
  EXPECT_EQ(tracker.update({box_at(300, 300)}, false), (Ids{1}));
  EXPECT_EQ(tracker.next_id, 2);
}

TEST(Tracking_BBoxTracker, UnmatchedTrackIsRetiredBetweenDetectionsAndSurvivorsKeepOrder) {
  BBoxTracker tracker(30, 1, 250);
  tracker.update({box_at(100, 100), box_at(500, 100), box_at(900, 100)}, false);
  for (int missed = 1; missed <= 29; ++missed) {
    ASSERT_EQ(tracker.update({box_at(100, 100), box_at(900, 100)}, false), (Ids{0, 2}));
  }
  ASSERT_EQ(ids_of(tracker), (Ids{0, 1, 2}));
  EXPECT_EQ(tracker.trackers[1]->time_since_update, 29);
  // This is the 30th miss of track 1, so the middle track is removed in the same frame that
  // matches its neighbours. The swapped detections check that the removal does not shift the
  // reported identities.
  EXPECT_EQ(tracker.update({box_at(900, 100), box_at(100, 100)}, false), (Ids{2, 0}));
  EXPECT_EQ(ids_of(tracker), (Ids{0, 2}));
  // The retired identity is not handed out again.
  EXPECT_EQ(tracker.update({box_at(100, 100), box_at(500, 100), box_at(900, 100)}, false), (Ids{0, -1, 2}));
  EXPECT_EQ(ids_of(tracker), (Ids{0, 2, 3}));
}

TEST(Tracking_BBoxTracker, MinHitsTwoHoldsBackTentativeMatches) {
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    BBoxTracker tracker(30, 2, 250);
    CaptureOutput capture;
    // Path B reports at once, without confirmation.
    EXPECT_EQ(tracker.update({box_at(100, 100)}, verbose), (Ids{0}));
    // Track 0 has one hit of the two it needs, and detection 1 has only just started track 1, so
    // both entries are -1 for different reasons. Each track is reported from its second match on:
    // track 0 in the third frame, track 1 in the fourth.
    EXPECT_EQ(tracker.update({box_at(100, 100), box_at(700, 100)}, verbose), (Ids{-1, -1}));
    EXPECT_EQ(tracker.update({box_at(100, 100), box_at(700, 100)}, verbose), (Ids{0, -1}));
    EXPECT_EQ(tracker.update({box_at(100, 100), box_at(700, 100)}, verbose), (Ids{0, 1}));
    // The creation line comes before the unconfirmed line of the same frame, so new tracks are
    // made before the matches are checked for confirmation. Quiet mode must return the same
    // identities and print nothing.
    const std::string expected = verbose ? "为检测框 1 创建新跟踪器，ID: 1\n"
                                           "跟踪器 0 尚未确认 (hits: 1)\n"
                                           "跟踪器 1 尚未确认 (hits: 1)\n"
                                         : "";
    EXPECT_EQ(capture.out(), expected);
  }
}

}  // namespace
