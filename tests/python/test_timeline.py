"""vostrel.PostureTimeline: the library's timeline fed with Python results."""
import math

import numpy as np
import pytest

import vostrel


def frame(code, track_id=None, rc=0):
    """A Result as det(frame, posture=True) gives it, with one person unless away."""
    if code == 4:
        return vostrel.Result(-2, [], vostrel.Posture(4, False, {}))
    person = vostrel.Person((10, 10, 50, 90), 0.9, track_id, np.ones((17, 3), np.float32))
    return vostrel.Result(rc, [person], vostrel.Posture(code, False, {}))


def feed(timeline, states, step=0.5):
    """Feeds (state or (state, track)) at step-second intervals; returns {time: events}."""
    out = {}
    for i, state in enumerate(states):
        code, track = state if isinstance(state, tuple) else (state, None)
        events = timeline.update(frame(code, track), i * step)
        if events:
            out[i * step] = [(e.type, e.name, e.start_s, e.end_s, e.duration_s, e.track_id) for e in events]
    return out


def test_flicker_is_ignored_and_episodes_have_their_times():
    n, h = -1, 2
    timeline = vostrel.PostureTimeline()
    events = feed(timeline, [n, n, n, n, n, h, n, n, h, h, h, h, h])
    assert events == {
        2.0: [("started", "none", 0.0, 0.0, 0.0, None)],
        5.0: [("ended", "none", 0.0, 3.5, 3.5, None)],
        6.0: [("started", "head_down_or_lying", 4.0, 0.0, 0.0, None)],
    }
    assert (timeline.stable_posture, timeline.stable_since_s) == (2, 4.0)
    assert repr(timeline) == "PostureTimeline(stable='head_down_or_lying' since 4 s)"
    assert [e.as_dict() for e in timeline.finish(6.5)] == [
        {"type": "ended", "code": 2, "name": "head_down_or_lying", "start_s": 4.0, "end_s": 6.0,
         "duration_s": 2.0, "track_id": None}]
    assert timeline.stable_posture == vostrel.POSTURE_UNKNOWN
    totals = timeline.totals("none")
    assert (totals.time_s, totals.episodes) == (3.5, 1)
    assert timeline.totals(2).episodes == 1


def test_away_alerts_and_track_changes():
    timeline = vostrel.PostureTimeline(stable_after_s=0.0, alert_after_s={"away": 1.0, 3: 0.5})
    events = feed(timeline, [4, 4, 4, (3, 7), (3, 7), (3, 8)])
    assert events == {
        0.0: [("started", "away", 0.0, 0.0, 0.0, None)],
        1.0: [("alert", "away", 0.0, 0.0, 1.0, None)],
        1.5: [("ended", "away", 0.0, 1.0, 1.0, None), ("started", "uneven_shoulders", 1.5, 0.0, 0.0, 7)],
        2.0: [("alert", "uneven_shoulders", 1.5, 0.0, 0.5, 7)],
        2.5: [("ended", "uneven_shoulders", 1.5, 2.0, 0.5, 7), ("started", "uneven_shoulders", 2.5, 0.0, 0.0, 8)],
    }
    assert timeline.stable_track_id == 8
    assert timeline.options == {"stable_after_s": 0.0, "survive_s": 1.0,
                                "alert_after_s": {"uneven_shoulders": 0.5, "away": 1.0}, "end_on_track_change": True}


def test_frames_that_cannot_be_judged_only_let_time_pass():
    timeline = vostrel.PostureTimeline(stable_after_s=0.0, survive_s=1.0)
    assert [e.type for e in timeline.update(frame(1), 0.0)] == ["started"]
    failed = vostrel.Result(-2, [], None)  # a failed model run
    assert timeline.update(failed, 0.9) == []
    assert timeline.stable_posture == 1
    assert [e.type for e in timeline.update(failed, 1.5)] == ["ended"]


def test_defaults_are_the_librarys():
    assert vostrel.TIMELINE_DEFAULTS == {"stable_after_s": 2.0, "survive_s": 1.0, "alert_after_s": {},
                                         "end_on_track_change": True}
    assert vostrel.PostureTimeline().options == vostrel.TIMELINE_DEFAULTS


@pytest.mark.parametrize("options, error, message", [
    ({"stable_after_s": -1.0}, ValueError, "durations must be finite and >= 0"),
    ({"survive_s": math.inf}, ValueError, "durations must be finite"),
    ({"alert_after_s": {"sleeping": 5}}, ValueError, "unknown posture 'sleeping'"),
    ({"alert_after_s": {4: 5}}, ValueError, "alert postures one of"),
    ({"alert_after_s": {"away": "5"}}, TypeError, "an alert duration must be a number"),
    ({"alert_after_s": [("away", 5)]}, TypeError, "alert_after_s must be a dict"),
    ({"end_on_track_change": 1}, TypeError, "end_on_track_change must be a bool"),
    ({"stable_after": 1.0}, TypeError, "unexpected keyword argument 'stable_after'"),
    ({"stable_after_s": "2"}, TypeError, "stable_after_s must be a number of seconds, not str"),
    ({"survive_s": None}, TypeError, "survive_s must be a number of seconds, not NoneType"),
    ({"stable_after_s": True}, TypeError, "stable_after_s must be a number of seconds, not a bool"),
    ({"stable_after_s": 10 ** 400}, ValueError, "stable_after_s is out of range"),
    ({"alert_after_s": {2 ** 40: 1}}, ValueError, "unknown posture 1099511627776"),
    ({"alert_after_s": {2.0: 1}}, TypeError, "a posture is a name or a code, not float"),
    ({"alert_after_s": {"away": 10 ** 400}}, ValueError, "an alert duration is out of range"),
])
def test_wrong_options_are_refused(options, error, message):
    with pytest.raises(error, match=message):
        vostrel.PostureTimeline(**options)


def test_wrong_timestamps_are_refused_and_change_nothing():
    timeline = vostrel.PostureTimeline(stable_after_s=0.0)
    timeline.update(frame(2), 5.0)
    for t, message in [(math.nan, "finite"), (math.inf, "finite"), (4.0, "before the previous one")]:
        with pytest.raises(ValueError, match=message):
            timeline.update(frame(3), t)
    assert (timeline.stable_posture, timeline.stable_since_s) == (2, 5.0)
    with pytest.raises(TypeError, match="takes a vostrel.Result"):
        timeline.update({"code": 0}, 6.0)


def test_fed_by_a_detector(quick_model):
    det = vostrel.Detector(quick_model, log="off", enable_tracking=True)
    timeline = vostrel.PostureTimeline(stable_after_s=1.0)
    image = np.full((48, 64, 3), 200, np.uint8)
    results = [det(image, posture=True) for _ in range(4)]
    events = [timeline.update(r, i * 0.5) for i, r in enumerate(results)]
    verdict = results[0].posture.code if results[0].code == 0 else vostrel.POSTURE_AWAY
    started = [e for batch in events for e in batch if e.type == "started"]
    assert len(started) == 1 and started[0].code == verdict and started[0].start_s == 0.0
    assert started[0].track_id == results[0].people[0].track_id
    assert repr(started[0]).startswith("PostureEvent(started %s, start_s=0" % vostrel.posture_name(verdict))


@pytest.mark.parametrize("posture, error, message", [
    (2 ** 70, ValueError, "unknown posture 1180591620717411303424"),
    (-2 ** 31 - 1, ValueError, "unknown posture -2147483649"),
    (None, TypeError, "a posture is a name or a code, not NoneType"),
    (2.0, TypeError, "a posture is a name or a code, not float"),
    (True, TypeError, "not a bool"),
    ("sleeping", ValueError, "unknown posture 'sleeping'"),
])
def test_wrong_postures_are_refused_with_the_documented_errors(posture, error, message):
    timeline = vostrel.PostureTimeline()
    with pytest.raises(error, match=message):
        timeline.totals(posture)


def test_numbers_of_other_types_are_taken():
    timeline = vostrel.PostureTimeline(stable_after_s=np.float32(0.5), survive_s=3,
                                       alert_after_s={np.int64(2): np.float64(1.5)})
    assert timeline.options["stable_after_s"] == 0.5
    assert timeline.options["survive_s"] == 3.0
    assert timeline.options["alert_after_s"] == {"head_down_or_lying": 1.5}
    assert timeline.totals(np.int32(2)).episodes == 0


def test_posture_names_and_codes():
    codes = [-1, 1, 2, 3, 4, vostrel.POSTURE_AWAY, vostrel.POSTURE_UNKNOWN, 99]
    names = ["none", "cheek_on_hand", "head_down_or_lying", "uneven_shoulders", "no_person", "away", "unknown",
             "unknown"]
    assert [vostrel.posture_name(c) for c in codes] == names
    assert [vostrel.posture_code(n) for n in names[:6]] == codes[:6]
    with pytest.raises(ValueError, match="unknown posture 'unknown'"):
        vostrel.posture_code("unknown")
