"""vostrel.draw: the library's drawing on NumPy frames, in place."""
import numpy as np
import pytest

import vostrel


@pytest.fixture(scope="module")
def scene(quick_model):
    """A grey frame and what the quick model finds on it, with a posture."""
    frame = np.full((240, 320, 3), 128, np.uint8)
    det = vostrel.Detector(quick_model, log="off")
    result = det(frame, posture=True)
    assert result.people and result.posture is not None
    frame.setflags(write=False)
    return frame, result


def changed(before, after):
    """Mask of the pixels that differ."""
    diff = before != after
    return diff.any(axis=2) if diff.ndim == 3 else diff


def test_draws_in_place_where_the_people_are(scene):
    frame, result = scene
    canvas = frame.copy()
    assert vostrel.draw(canvas, result, skeleton=False, keypoints=False) is canvas
    mask = changed(frame, canvas)
    x1, y1, x2, y2 = result.people[0].box
    assert mask[y1:y2 + 1, x1].all() and mask[(y1 + y2) // 2, x1:x2 + 1].any()
    # Right of the only box (and below the banner) nothing is drawn...
    assert not mask[40:, x2 + 4:].any()
    # ...but its keypoints, which this model puts anywhere.
    vostrel.draw(canvas, result)
    for x, y, score in result.people[0].keypoints:
        if score > 0:
            assert changed(frame, canvas)[int(y), int(x)]


def test_read_only_frames_are_refused_untouched(scene):
    frame, result = scene
    with pytest.raises(ValueError, match="read-only"):
        vostrel.draw(frame, result)
    assert (frame == 128).all()


@pytest.mark.parametrize("view", ["every other column", "flipped rows", "reversed channels", "fortran order"])
def test_views_are_drawn_through_their_strides(scene, view):
    frame, result = scene
    expected = vostrel.draw(frame.copy(), result)
    if view == "every other column":
        parent = np.full((240, 640, 3), 128, np.uint8)
        canvas = parent[:, ::2]
        vostrel.draw(canvas, result)
        assert (parent[:, 1::2] == 128).all(), "columns outside the view are left alone"
        got = canvas
    elif view == "flipped rows":
        parent = np.full((240, 320, 3), 128, np.uint8)
        got = vostrel.draw(parent[::-1], result)
    elif view == "reversed channels":
        # An RGB view of a BGR buffer: the same picture, channels in view order.
        parent = np.full((240, 320, 3), 128, np.uint8)
        got = vostrel.draw(parent[:, :, ::-1], result)
    else:
        got = vostrel.draw(np.asfortranarray(frame.copy()), result)
    np.testing.assert_array_equal(got, expected)


def test_grey_and_bgra_frames_get_the_same_shapes(scene):
    _, result = scene
    # A black background, far from every drawn colour's luma.
    black = np.zeros((240, 320, 3), np.uint8)
    bgr = changed(black, vostrel.draw(black.copy(), result))
    grey = np.zeros((240, 320), np.uint8)
    vostrel.draw(grey, result)
    bgra = np.zeros((240, 320, 4), np.uint8)
    vostrel.draw(bgra, result)
    np.testing.assert_array_equal(changed(black, bgra[..., :3]), bgr)
    x1, y1, x2, y2 = result.people[0].box
    assert bgra[(y1 + y2) // 2, x1, 3] > 200, "drawn pixels are opaque (within anti-aliasing)"
    # Grey loses the colour, not the shapes (a few faint anti-aliased edge
    # pixels may round back to black).
    assert abs(int((grey != 0).sum()) - int(bgr.sum())) < bgr.sum() // 50


def test_banner_follows_the_result_and_the_timeline_adds_a_line(scene):
    frame, result = scene
    banner, stable_line = np.s_[4:12, 4:100], np.s_[24:32, 4:100]
    # Without people, so that only the banner can be drawn there.
    posed = vostrel.Result(result.code, [], result.posture)
    unposed = vostrel.Result(result.code, [], None)

    assert not changed(frame, vostrel.draw(frame.copy(), unposed)).any()
    with_posture = changed(frame, vostrel.draw(frame.copy(), posed))
    assert with_posture[banner].any() and not with_posture[stable_line].any()
    assert not changed(frame, vostrel.draw(frame.copy(), posed, posture=False)).any()

    timeline = vostrel.PostureTimeline(stable_after_s=0)
    timeline.update(result, 5.0)
    assert timeline.stable_posture == result.posture.code
    with_stable = changed(frame, vostrel.draw(frame.copy(), posed, timeline, now_s=65.0))
    assert with_stable[banner].any() and with_stable[stable_line].any()


def test_options_choose_the_parts_and_colours(scene):
    frame, result = scene
    off = dict(boxes=False, labels=False, skeleton=False, keypoints=False, posture=False)
    np.testing.assert_array_equal(vostrel.draw(frame.copy(), result, **off), frame)

    boxes = vostrel.draw(frame.copy(), result, **dict(off, boxes=True), untracked_colour=(255, 0, 0), line_width=3)
    x1, y1, x2, y2 = result.people[0].box
    assert tuple(boxes[(y1 + y2) // 2, x1 + 1]) == (0, 0, 255), "red, in BGR order"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(line_width=-1), ValueError, "line_width"),
    (dict(line_width=2.5), ValueError, "line_width"),
    (dict(text_scale=float("nan")), ValueError, "text_scale"),
    (dict(boxes=1), TypeError, "boxes must be a bool"),
    (dict(untracked_colour=(1, 2)), ValueError, "three values"),
    (dict(untracked_colour=(0, 0, 256)), ValueError, "0 to 255"),
    (dict(untracked_colour="red"), TypeError, "sequence"),
    (dict(track_colours=[(0, 0, 0)] * 7), TypeError, "eight"),
    (dict(min_keypoint_score=float("nan")), ValueError, "drawing options"),
    (dict(thickness=2), TypeError, "unexpected keyword argument 'thickness'"),
    (dict(posture=1), TypeError, "posture must be a bool"),
])
def test_wrong_options_are_refused(scene, kwargs, error, message):
    frame, result = scene
    canvas = frame.copy()
    with pytest.raises(error, match=message):
        vostrel.draw(canvas, result, **kwargs)
    np.testing.assert_array_equal(canvas, frame)


def test_wrong_arguments_are_refused(scene):
    frame, result = scene
    with pytest.raises(TypeError, match="vostrel.Result"):
        vostrel.draw(frame.copy(), [])
    with pytest.raises(TypeError, match="PostureTimeline"):
        vostrel.draw(frame.copy(), result, timeline=3)
    with pytest.raises(TypeError, match="dtype must be uint8"):
        vostrel.draw(frame.astype(np.float32), result)
    with pytest.raises(ValueError, match=r"not \(240, 320, 2\)"):
        vostrel.draw(np.zeros((240, 320, 2), np.uint8), result)


def test_people_of_a_photo_are_drawn_and_nothing_else(default_model, basketball):
    """On a real picture with the default model: each person's box is outlined, the pixels away from every
    person stay as they were."""
    det = vostrel.Detector(default_model, log="off")
    result = det(basketball)
    assert len(result.people) >= 2
    canvas = basketball.copy()
    vostrel.draw(canvas, result, labels=False)
    mask = changed(basketball, canvas)
    away = np.ones(mask.shape, bool)
    for person in result.people:
        x1, y1, x2, y2 = person.box
        assert mask[y1:y2 + 1, x1].mean() > 0.9 and mask[y1, x1:x2 + 1].mean() > 0.9, person
        away[max(y1 - 8, 0):y2 + 9, max(x1 - 8, 0):x2 + 9] = False  # the box, its line width, its keypoints
        for x, y, score in person.keypoints:
            if score > 0:
                away[max(int(y) - 8, 0):int(y) + 9, max(int(x) - 8, 0):int(x) + 9] = False
    assert away.any() and not mask[away].any()
