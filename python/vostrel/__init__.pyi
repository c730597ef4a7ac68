# Types of the vostrel package for type checkers and editors. The behaviour
# is documented in the package's docstrings and docs/python.md.
import logging
import os
from types import TracebackType
from typing import Any, Callable, ClassVar, Dict, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

__version__: str

#: A uint8 picture: (H, W) or (H, W, 1) grey, (H, W, 3), (H, W, 4); NV12 /
#: NV21 as one (H * 3 / 2, W) array.
_Image = npt.NDArray[np.uint8]
#: A frame for Detector.infer: one array, or NV12 / NV21 planes (luma, chroma).
_Frame = Union[_Image, Tuple[_Image, _Image], Sequence[_Image]]
_PixelFormat = Literal["BGR", "RGB", "BGRA", "RGBA", "GRAY", "NV12", "NV21"]
_ModelPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_RuntimeValue = Union[str, int, float, bool]
_Box = Tuple[int, int, int, int]
#: (red, green, blue), 0..255 each, whatever the frame's channel order.
_Colour = Sequence[int]

class _Enum:
    """A pybind11 enumeration: named int values."""
    __members__: ClassVar[Dict[str, Any]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class LogLevel(_Enum):
    INFO: ClassVar[LogLevel]
    ERROR: ClassVar[LogLevel]

class ErrorKind(_Enum):
    NONE: ClassVar[ErrorKind]
    INVALID_ARGUMENT: ClassVar[ErrorKind]
    INVALID_ENVIRONMENT: ClassVar[ErrorKind]
    RUNTIME_SETUP: ClassVar[ErrorKind]
    MODEL_LOAD: ClassVar[ErrorKind]
    UNSUPPORTED_MODEL: ClassVar[ErrorKind]
    NOT_READY: ClassVar[ErrorKind]
    INVALID_FRAME: ClassVar[ErrorKind]
    MODEL_RUN: ClassVar[ErrorKind]
    NO_USABLE_PERSON: ClassVar[ErrorKind]

#: What ``log`` takes: None (the logger "vostrel"), "default" (the library's
#: own streams), "off", a logging.Logger, or a callable log(level, text).
_LogTarget = Union[None, Literal["off", "default"], logging.Logger, Callable[[LogLevel, str], object]]

PARAM_DEFAULTS: Dict[str, Union[float, int, bool]]
SMOOTHING_DEFAULTS: Dict[str, float]
TIMELINE_DEFAULTS: Dict[str, object]
POSTURE_AWAY: int
POSTURE_UNKNOWN: int

def posture_name(code: int) -> str: ...
def posture_code(name: str) -> int: ...
def default_model_path() -> Optional[str]: ...

class InitError(RuntimeError):
    reason: str
    model: str
    kind: Optional[ErrorKind]
    hint: Optional[str]
    def __init__(self, reason: str, model: str, kind: Optional[ErrorKind] = None,
                 message: Optional[str] = None, hint: Optional[str] = None) -> None: ...

class Person:
    box: _Box
    score: float
    track_id: Optional[int]
    keypoints: npt.NDArray[np.float32]
    def __init__(self, box: _Box, score: float, track_id: Optional[int], keypoints: npt.NDArray[np.float32]) -> None: ...

class Posture:
    code: int
    name: str
    side_face: bool
    measurements: Dict[str, float]
    def __init__(self, code: int, side_face: bool, measurements: Dict[str, float]) -> None: ...

class Result:
    code: int
    people: List[Person]
    posture: Optional[Posture]
    def __init__(self, code: int, people: List[Person], posture: Optional[Posture]) -> None: ...

class RuntimeSetting(NamedTuple):
    key: str
    value: str
    source: str
    applies: bool

class RuntimeReport:
    backend: str
    backend_version: str
    num_threads: int
    requested_backend: str
    fallback_reason: Optional[str]
    settings: List[RuntimeSetting]
    model_file: str
    precision: str
    def __init__(self, backend: str, backend_version: str, num_threads: int, requested_backend: str,
                 fallback_reason: Optional[str], settings: Sequence[Tuple[str, str, str, bool]],
                 model_file: str = ..., precision: str = ...) -> None: ...
    def setting(self, key: str) -> Optional[RuntimeSetting]: ...

class TensorInfo(NamedTuple):
    name: str
    shape: Tuple[int, ...]
    dtype: Optional[str]
    quantised: bool
    scale: float
    zero_point: int

class ModelInfo:
    model: str
    loaded: bool
    usable: bool
    reason: Optional[str]
    inputs: List[TensorInfo]
    outputs: List[TensorInfo]
    layout: Optional[str]
    keypoints: int
    posture: bool
    input_width: int
    input_height: int
    input_planar: bool
    input_float: bool
    suppression: bool
    nms_iou: Optional[float]
    nms_iou_from_model: bool
    warnings: List[str]
    runtime: Optional[RuntimeReport]
    def __init__(self, fields: Mapping[str, object], runtime: Optional[RuntimeReport]) -> None: ...

def inspect_model(path: _ModelPath, runtime: Optional[Mapping[str, _RuntimeValue]] = None) -> ModelInfo: ...

class Detector:
    det_conf_thresh: float
    kpt_score_thresh: float
    min_visible_kpts: int
    enable_tracking: bool
    hand_face_ratio_thresh: float
    wrist_elbow_angle_thresh: float
    nose_shoulder_ratio_thresh: float
    hand_shoulder_ratio_thresh: float
    shoulder_angle_thresh: float
    ear_shoulder_ratio_max: float
    def __init__(self, model: Optional[_ModelPath] = None, log: _LogTarget = None,
                 runtime: Optional[Mapping[str, _RuntimeValue]] = None, *,
                 smooth: Union[bool, Mapping[str, float]] = False, det_conf_thresh: float = ...,
                 kpt_score_thresh: float = ..., min_visible_kpts: int = ..., enable_tracking: bool = ...,
                 hand_face_ratio_thresh: float = ..., wrist_elbow_angle_thresh: float = ...,
                 nose_shoulder_ratio_thresh: float = ..., hand_shoulder_ratio_thresh: float = ...,
                 shoulder_angle_thresh: float = ..., ear_shoulder_ratio_max: float = ...) -> None: ...
    @property
    def runtime(self) -> Dict[str, _RuntimeValue]: ...
    @property
    def smooth(self) -> Optional[Dict[str, float]]: ...
    @property
    def runtime_report(self) -> Optional[RuntimeReport]: ...
    @property
    def last_error(self) -> Tuple[ErrorKind, str]: ...
    @property
    def log(self) -> _LogTarget: ...
    @log.setter
    def log(self, log: _LogTarget) -> None: ...
    @property
    def model(self) -> str: ...
    @property
    def params(self) -> Dict[str, Union[float, int, bool]]: ...
    def infer(self, frame: _Frame, posture: bool = False, format: Optional[_PixelFormat] = None) -> Result: ...
    def __call__(self, frame: _Frame, posture: bool = False, format: Optional[_PixelFormat] = None) -> Result: ...
    def close(self) -> None: ...
    def __enter__(self) -> Detector: ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> Literal[False]: ...

_EventType = Literal["started", "ended", "alert"]

class PostureEvent:
    type: _EventType
    code: int
    name: str
    start_s: float
    end_s: float
    duration_s: float
    track_id: Optional[int]
    def __init__(self, type: _EventType, code: int, name: str, start_s: float, end_s: float, duration_s: float,
                 track_id: Optional[int]) -> None: ...
    def as_dict(self) -> Dict[str, object]: ...
    def __eq__(self, other: object) -> bool: ...

class PostureTotals:
    time_s: float
    episodes: int
    def __init__(self, time_s: float, episodes: int) -> None: ...

class PostureTimeline:
    def __init__(self, *, stable_after_s: float = ..., survive_s: float = ...,
                 alert_after_s: Mapping[Union[str, int], float] = ..., end_on_track_change: bool = ...) -> None: ...
    @property
    def options(self) -> Dict[str, object]: ...
    def update(self, result: Result, timestamp_s: float) -> List[PostureEvent]: ...
    def finish(self, timestamp_s: float) -> List[PostureEvent]: ...
    @property
    def stable_posture(self) -> int: ...
    @property
    def stable_since_s(self) -> float: ...
    @property
    def stable_track_id(self) -> Optional[int]: ...
    def totals(self, posture: Union[str, int]) -> PostureTotals: ...

def draw(frame: _Image, result: Result, timeline: Optional[PostureTimeline] = None, now_s: Optional[float] = None,
         posture: Optional[bool] = None, *, boxes: bool = ..., labels: bool = ..., skeleton: bool = ...,
         keypoints: bool = ..., track_ids: bool = ..., min_keypoint_score: float = ..., line_width: int = ...,
         text_scale: float = ..., untracked_colour: _Colour = ..., track_colours: Sequence[_Colour] = ...,
         text_colour: _Colour = ..., not_judged_colour: _Colour = ..., banner_colour: _Colour = ...) -> _Image: ...
