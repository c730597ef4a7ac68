"""10,000 calls leave no references and no memory behind."""
import gc
import os
import sys

import numpy as np
import pytest

import vostrel

CALLS = 10_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("strided, handler", [(False, False), (True, False), (False, True)],
                         ids=["contiguous", "strided", "log-handler"])
def test_no_reference_or_memory_growth(quick_model, strided, handler):
    lines = []
    log = (lambda level, text: lines.append(len(text)) if len(lines) < 10 else None) if handler else None
    det = vostrel.Detector(quick_model, enable_tracking=True, log=log)
    frame = np.full((96, 128, 4), 200, np.uint8)
    if strided:
        frame = frame[10:90, 5:120]
    for _ in range(1000):  # warm-up: caches, allocator pools, tracker
        det(frame, posture=True)
    gc.collect()
    refs, objects, rss = sys.getrefcount(frame), len(gc.get_objects()), rss_bytes()
    for _ in range(CALLS):
        result = det(frame, posture=True)
    assert result.people and result.posture is not None  # every call did real work
    del result
    gc.collect()
    assert sys.getrefcount(frame) == refs
    assert len(gc.get_objects()) <= objects + 10
    assert rss_bytes() - rss < 1 << 20
