"""Pictures and video frames as the library sees them: read from files and
letterboxed exactly as its preprocessing does (aspect kept, centred, border
114, RGB). Shared by the model check and the quantiser's calibration.

A picture is named as a file, a folder (its .jpg and .png files, sorted), or
as VIDEO@F (frame F of a video), or as VIDEO@START:STEP:STOP (frames START,
START + STEP, ... below STOP).
"""
import os

import cv2
import numpy as np

F32 = np.float32


def round_half_away(v):
    return int(np.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def letterbox(bgr, in_h, in_w):
    """The library's letterbox: (RGB bytes (in_h, in_w, 3), (scale, left, top))."""
    src_h, src_w = bgr.shape[:2]
    scale = min(F32(in_h) / F32(src_h), F32(in_w) / F32(src_w))
    new_w = round_half_away(F32(src_w) * scale)
    new_h = round_half_away(F32(src_h) * scale)
    dw, dh = in_w - new_w, in_h - new_h
    left, right = round_half_away(dw * 0.5 - 0.1), round_half_away(dw * 0.5 + 0.1)
    top, bottom = round_half_away(dh * 0.5 - 0.1), round_half_away(dh * 0.5 + 0.1)
    img = bgr if (new_w, new_h) == (src_w, src_h) else cv2.resize(bgr, (new_w, new_h), interpolation=cv2.INTER_LINEAR)
    img = cv2.copyMakeBorder(img, top, bottom, left, right, cv2.BORDER_CONSTANT, value=(114, 114, 114))
    if img.shape[:2] != (in_h, in_w):
        raise ValueError("letterbox size mismatch")
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB), (scale, left, top)


def expand(sources):
    """Picture names with every folder and VIDEO@START:STEP:STOP range
    written out as file and VIDEO@F names, in order."""
    names = []
    for source in sources:
        if os.path.isdir(source):
            names.extend(os.path.join(source, f) for f in sorted(os.listdir(source))
                         if f.lower().endswith((".jpg", ".png")))
            continue
        video, sep, frames = source.rpartition("@")
        if not sep or ":" not in frames:
            names.append(source)
            continue
        try:
            start, step, stop = (int(v) for v in frames.split(":"))
        except ValueError:
            raise ValueError(f"{source}: a frame range is START:STEP:STOP") from None
        if step <= 0 or start < 0 or stop <= start:
            raise ValueError(f"{source}: a frame range needs 0 <= START < STOP and STEP > 0")
        names.extend(f"{video}@{f}" for f in range(start, stop, step))
    return names


def frame_number(name):
    """F of a VIDEO@F name, else None."""
    video, sep, frame = name.rpartition("@")
    return int(frame) if sep and frame.isdigit() else None


def read_pictures(names):
    """Every named picture (ranges expanded): a list of (name, BGR image).
    A video is decoded once, front to back. Raises ValueError for one that
    cannot be read."""
    names = expand(names)
    wanted = {}
    for name in names:
        frame = frame_number(name)
        if frame is not None:
            wanted.setdefault(name.rpartition("@")[0], set()).add(frame)
    decoded = {}
    for video, frames in wanted.items():
        cap = cv2.VideoCapture(video)
        index, last = 0, max(frames)
        while index <= last:
            ok, bgr = cap.read()
            if not ok:
                break
            if index in frames:
                decoded[f"{video}@{index}"] = bgr
            index += 1
        cap.release()
    pictures = []
    for name in names:
        bgr = decoded.get(name) if frame_number(name) is not None else cv2.imread(name, cv2.IMREAD_COLOR)
        if bgr is None:
            raise ValueError(f"{name}: cannot read")
        pictures.append((name, bgr))
    return pictures
