"""People pose and sitting-posture analysis for desk cameras.

The Python face of libvostrel: one :class:`Detector` per camera stream, fed
NumPy frames as OpenCV delivers them (``uint8``, BGR, BGRA or grey), giving
back a :class:`Result` per frame.

    import cv2, vostrel
    det = vostrel.Detector(enable_tracking=True)   # the installed default model
    frame = cv2.imread("desk.png")
    result = det(frame, posture=True)
    for person in result.people:
        print(person.box, person.score, person.track_id, person.keypoints.shape)
    print(result.posture)

Everything is computed by the same C++ library a C++ host links; this
package only converts frames and results.
"""
import collections
import logging
import numbers
import os

from . import _vostrel

__version__ = _vostrel.VERSION

__all__ = [
    "Detector",
    "ErrorKind",
    "InitError",
    "LogLevel",
    "ModelInfo",
    "Person",
    "Posture",
    "Result",
    "RuntimeReport",
    "RuntimeSetting",
    "TensorInfo",
    "POSTURE_AWAY",
    "POSTURE_UNKNOWN",
    "PostureEvent",
    "PostureTimeline",
    "PostureTotals",
    "default_model_path",
    "draw",
    "inspect_model",
    "posture_code",
    "posture_name",
    "PARAM_DEFAULTS",
    "SMOOTHING_DEFAULTS",
    "TIMELINE_DEFAULTS",
]

#: The detector's parameters with the library's defaults, in the library's order.
PARAM_DEFAULTS = dict(_vostrel.PARAM_DEFAULTS)

#: Keypoint smoothing's settings with the library's defaults (see ``Detector``'s
#: ``smooth`` and ``include/vostrel/smoothing.h``).
SMOOTHING_DEFAULTS = dict(_vostrel.SMOOTHING_DEFAULTS)

#: Level of a diagnostic line of the library: ``INFO`` (banners, metadata,
#: per-frame lines; standard output by default) or ``ERROR`` (failures).
LogLevel = _vostrel.LogLevel

#: Why a detector's last call failed (``det.last_error``, ``InitError.kind``):
#: ``NONE``, ``INVALID_ARGUMENT``, ``INVALID_ENVIRONMENT``, ``RUNTIME_SETUP``,
#: ``MODEL_LOAD``, ``UNSUPPORTED_MODEL``, ``NOT_READY``, ``INVALID_FRAME``,
#: ``MODEL_RUN``, ``NO_USABLE_PERSON`` (the library's ``vostrel::ErrorKind``).
ErrorKind = _vostrel.ErrorKind

#: The timeline's state for a frame with nobody usable in it.
POSTURE_AWAY = _vostrel.POSTURE_AWAY
#: The timeline's state for a frame that could not be judged, and "nothing stable".
POSTURE_UNKNOWN = _vostrel.POSTURE_UNKNOWN


def posture_name(code):
    """The library's name of a posture code.

    -1 ``"none"``, 1 ``"cheek_on_hand"``, 2 ``"head_down_or_lying"``,
    3 ``"uneven_shoulders"``, 4 ``"no_person"``, 5 (:data:`POSTURE_AWAY`)
    ``"away"``; ``"unknown"`` for anything else.
    """
    return _vostrel.posture_name(code)


def posture_code(name):
    """The code of a posture name (as :func:`posture_name` gives them); ValueError for others."""
    if not isinstance(name, str):
        raise TypeError("a posture name is a str")
    return _vostrel.posture_code(name)


class InitError(RuntimeError):
    """The library refused to load a model.

    ``err.reason`` is the library's own reason line (for instance ``people
    pose init failed: ...``), and ``str(err)`` too, with a note on where the
    line went when ``VOSTREL_LOG`` sent it to a file or dropped it;
    ``err.kind`` is its :data:`ErrorKind`; ``err.model`` is the path;
    ``err.hint`` is what to do, where the library can say (the output layouts
    a model may have, the input dimension to fix), else None.
    """

    def __init__(self, reason, model, kind=None, message=None, hint=None):
        super().__init__(message or reason)
        self.reason = reason
        self.model = model
        self.kind = kind
        self.hint = hint or None


#: Where the Debian package vostrel-model-default puts the shipped models.
_SYSTEM_MODEL_DIR = "/usr/share/vostrel/models"


def default_model_path():
    """The installed default model, found as the command-line program finds it.

    Looks next to the installed package (``<prefix>/share/vostrel/models``,
    inside the package for a wheel built with the model), then in the build
    tree's model folder, then in the system's (``/usr/share/vostrel/models``,
    the vostrel-model-default package). Returns None when none has one.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [os.path.join(here, _vostrel.INSTALLED_MODEL_DIR), _vostrel.BUILD_MODEL_DIR, _SYSTEM_MODEL_DIR]
    for folder in folders:
        if not folder:
            continue
        path = os.path.normpath(os.path.join(folder, "default.onnx"))
        if os.path.isfile(path):
            return path
    return None


class Person:
    """One person found in a frame.

    ``box``: ``(x1, y1, x2, y2)``, inclusive pixel corners clamped into the
    frame. ``score``: detection confidence 0..1. ``track_id``: stable identity
    across frames with tracking on, else None. ``keypoints``: float32 array of
    shape (17, 3), rows ``(x, y, score)`` in COCO order, ``(0, 0, 0)`` for a
    keypoint below ``kpt_score_thresh``.
    """

    __slots__ = ("box", "score", "track_id", "keypoints")

    def __init__(self, box, score, track_id, keypoints):
        self.box = box
        self.score = score
        self.track_id = track_id
        self.keypoints = keypoints

    def __repr__(self):
        visible = int((self.keypoints[:, 2] > 0).sum())
        return "Person(box=%r, score=%.3f, track_id=%r, keypoints=<%d visible of %d>)" % (
            self.box, self.score, self.track_id, visible, len(self.keypoints))


class Posture:
    """The posture of the most prominent person.

    ``code``: -1 no finding, 1 cheek on hand, 2 head down or lying on the
    desk, 3 uneven shoulders, 4 no usable person; ``name``: its name (see
    :func:`posture_name`); ``side_face``: the face is seen from the side;
    ``measurements``: the named measurements taken, such as
    ``"shoulder_angle_deg"``.
    """

    __slots__ = ("code", "name", "side_face", "measurements")

    def __init__(self, code, side_face, measurements):
        self.code = code
        self.name = posture_name(code)
        self.side_face = side_face
        self.measurements = measurements

    def __repr__(self):
        return "Posture(code=%d, name=%r, side_face=%r, measurements=%r)" % (
            self.code, self.name, self.side_face, self.measurements)


class Result:
    """What one frame gave.

    ``code``: the library's result, 0 success, -2 when posture was asked for
    and no usable person was found (``posture.code`` is then 4) or when the
    model run failed (``posture`` is then None). ``people``: list of
    :class:`Person`, in the detector's order. ``posture``: a :class:`Posture`
    when posture classification was asked for, else None.
    """

    __slots__ = ("code", "people", "posture")

    def __init__(self, code, people, posture):
        self.code = code
        self.people = people
        self.posture = posture

    def __repr__(self):
        return "Result(code=%d, people=%r, posture=%r)" % (self.code, self.people, self.posture)


#: One runtime setting as the loaded model's engine applies it: ``key``,
#: ``value``, ``source`` ("option", "environment" or "default") and
#: ``applies`` (False when the backend in use does not use it).
RuntimeSetting = collections.namedtuple("RuntimeSetting", "key value source applies")


class RuntimeReport:
    """What a detector's model runs on.

    ``backend`` ("onnxruntime" or "opencv") and ``backend_version``;
    ``num_threads``: threads that run the model, the calling one included;
    ``requested_backend``: "auto", "onnxruntime" or "opencv";
    ``fallback_reason``: why "auto" did not get ONNX Runtime, or None;
    ``settings``: every :class:`RuntimeSetting`, in the runtime's order;
    ``model_file``: the file the runtime runs (the float twin of an int8
    model on a backend without integer kernels); ``precision``: what its
    weighted layers compute in ("int8", "float32", or the share of each).
    """

    __slots__ = ("backend", "backend_version", "num_threads", "requested_backend", "fallback_reason", "settings",
                 "model_file", "precision")

    def __init__(self, backend, backend_version, num_threads, requested_backend, fallback_reason, settings,
                 model_file="", precision=""):
        self.backend = backend
        self.backend_version = backend_version
        self.num_threads = num_threads
        self.requested_backend = requested_backend
        self.fallback_reason = fallback_reason or None
        self.settings = [RuntimeSetting(*s) for s in settings]
        self.model_file = model_file
        self.precision = precision

    def setting(self, key):
        """The :class:`RuntimeSetting` of ``key``, or None."""
        return next((s for s in self.settings if s.key == key), None)

    def __repr__(self):
        text = "RuntimeReport(backend=%r, backend_version=%r, num_threads=%d, requested_backend=%r" % (
            self.backend, self.backend_version, self.num_threads, self.requested_backend)
        if self.fallback_reason:
            text += ", fallback_reason=%r" % self.fallback_reason
        return text + ")"


#: One input or output of a model: ``name``; ``shape``, a tuple of ints;
#: ``dtype``: "float32", "float16", "uint8", "int8" or "int32", None for a
#: type the library cannot read; ``quantised``: values are
#: ``(q - zero_point) * scale``, with ``scale`` and ``zero_point``.
TensorInfo = collections.namedtuple("TensorInfo", "name shape dtype quantised scale zero_point")


class ModelInfo:
    """What the library makes of a pose model file (:func:`inspect_model`).

    ``model``: the path; ``loaded``: the runtime loaded the file (``inputs``
    and ``outputs`` are then filled, lists of :class:`TensorInfo`);
    ``usable``: a detector can load it and run frames; ``reason``: why not,
    one line, None when usable. ``layout``: the output layout recognised,
    "raw", "dense", "suppressed" or "heads", None when none fits;
    ``keypoints`` per person; ``posture``: posture classification is possible.
    Frames are letterboxed into ``input_width`` x ``input_height`` (0 x 0
    without a usable input), as planes (``input_planar``) or interleaved, as
    floats 0..1 (``input_float``) or bytes. ``suppression``: overlapping
    boxes are merged, above ``nms_iou`` (None when off), the model's own
    ``vostrel.nms_iou`` when ``nms_iou_from_model``. ``warnings``: the
    warning lines a detector logs for it. ``runtime``: the
    :class:`RuntimeReport` a detector gets for it, None when the runtime does
    not load it. ``str(info)`` is the library's description, one line per
    item, as ``vostrel-pose --inspect-model`` prints it (without its runtime
    lines).
    """

    __slots__ = ("model", "loaded", "usable", "reason", "inputs", "outputs", "layout", "keypoints", "posture",
                 "input_width", "input_height", "input_planar", "input_float", "suppression", "nms_iou",
                 "nms_iou_from_model", "warnings", "runtime", "_description")

    def __init__(self, fields, runtime):
        for name in self.__slots__[:-2]:
            setattr(self, name, fields[name])
        self.inputs = [TensorInfo(*t) for t in fields["inputs"]]
        self.outputs = [TensorInfo(*t) for t in fields["outputs"]]
        self.runtime = runtime
        self._description = fields["description"]

    def __str__(self):
        return self._description

    def __repr__(self):
        text = "ModelInfo(model=%r, usable=%r" % (self.model, self.usable)
        if self.layout is not None:
            text += ", layout=%r" % self.layout
        if self.reason is not None:
            text += ", reason=%r" % self.reason
        return text + ")"


def inspect_model(path, runtime=None):
    """What the library makes of the pose model at ``path``, without running it.

    Returns a :class:`ModelInfo`: the inputs and outputs, the output layout
    the library recognises, how frames are fed, whether boxes are
    suppressed, and whether the model is usable or why not. The answer is
    the one a :class:`Detector` acts on: the library's own recognition runs.
    ``runtime`` takes the settings a :class:`Detector` takes; they change
    only ``info.runtime``. Nothing is logged; an unusable model is an
    answer, not an exception.
    """
    path = _model_path(path)
    fields = _vostrel.inspect_model(path)
    report = None
    if fields["loaded"]:
        # What the model would run on, from a detector that loads it quietly.
        core = _vostrel.Core()
        core.set_log("off")
        _set_runtime_options(core, runtime)
        try:
            core.init(path)
        except ValueError:
            pass  # VOSTREL_MEAN / VOSTREL_STD unreadable: no detector, no report
        raw = core.runtime_report()
        core.close()
        report = None if raw is None else RuntimeReport(*raw)
    return ModelInfo(fields, report)


def _runtime_value(key, value):
    """A runtime option's value as the library takes it: text."""
    if not isinstance(key, str):
        raise TypeError("runtime option names are str, not %s" % type(key).__name__)
    if isinstance(value, bool):
        text = "1" if value else "0"
    elif isinstance(value, (int, float, str)):
        text = str(value)
    else:
        raise TypeError("runtime option %s must be a str, int, float or bool" % key)
    if "\0" in key or "\0" in text:
        raise ValueError("runtime option %s contains a null byte" % key)
    return text


def _set_runtime_options(core, runtime):
    """Hands ``runtime`` (a dict or None) to a core before its model loads; returns it as a new dict."""
    runtime = dict(runtime or {})
    for key, value in runtime.items():
        text = _runtime_value(key, value)
        rc, _, reason = core.set_runtime_option(key, text)
        if rc != 0:
            raise ValueError(reason)
    return runtime


def _model_path(model):
    """A model path (str, bytes or os.PathLike) as the str the library takes."""
    model = os.fspath(model)
    if not isinstance(model, str):
        model = os.fsdecode(model)
    if "\0" in model:
        # The library takes a C string: the path would end at the null byte.
        raise ValueError("model path contains a null byte")
    return model


#: The logger that gets the library's lines by default.
_LOGGER = logging.getLogger(__name__)

# Lines the library writes as errors although the call goes on or the frame
# still has its result: a model warning, a log file that cannot be opened, a
# frame with nobody usable for posture classification (code -2, posture 4).
_WARNING_PREFIXES = ("warning:", "VOSTREL_LOG: ", "\u59ff\u6001\u68c0\u6d4b\u5931\u8d25")


def _python_level(level, text):
    """The logging level of one of the library's lines."""
    if level != LogLevel.ERROR:
        return logging.DEBUG  # banners, device and tensor lines, the per-frame lines
    return logging.WARNING if text.startswith(_WARNING_PREFIXES) else logging.ERROR


def _to_default_logger(level, text):
    text = text.strip("\n")  # a banner's blank lines mean nothing in a log record
    python_level = _python_level(level, text)
    if _LOGGER.isEnabledFor(python_level):
        _LOGGER.log(python_level, "%s", text)


# The information lines all become DEBUG records: when those are off, the
# detector does not hand them over (each would take the GIL mid-frame).
_to_default_logger.wants_info = lambda: _LOGGER.isEnabledFor(logging.DEBUG)


def _log_handler(log):
    """What the compiled part takes for ``log``: None (the library's own
    routes), "off" or a callable."""
    if log is None:
        # An explicit VOSTREL_LOG is the user's choice of route for every
        # detector without a log of its own.
        return None if os.environ.get("VOSTREL_LOG") else _to_default_logger
    if isinstance(log, str) and log == "default":
        return None
    if isinstance(log, logging.Logger):
        logger = log

        def to_logger(level, text):
            logger.log(logging.ERROR if level == LogLevel.ERROR else logging.INFO, "%s", text)

        return to_logger
    return log


def _init_failure(reason, log):
    """The message of an InitError: the reason, and where its line went when
    the library's own route (``log`` None with VOSTREL_LOG set, or
    "default") did not send it to standard error."""
    where = os.environ.get("VOSTREL_LOG")
    if (log is None or log == "default") and where not in (None, "", "default", "stderr"):
        return "%s (the library's reason went to VOSTREL_LOG=%s)" % (reason, where)
    return reason


class Detector:
    """A pose and posture detector for one camera stream.

    ``Detector(model=None, **params)`` loads ``model`` (a path; None takes
    :func:`default_model_path`). Keyword arguments set parameters by the
    library's names, with the library's defaults (:data:`PARAM_DEFAULTS`):
    ``det_conf_thresh``, ``kpt_score_thresh``, ``min_visible_kpts``,
    ``enable_tracking``, ``hand_face_ratio_thresh``,
    ``wrist_elbow_angle_thresh``, ``nose_shoulder_ratio_thresh``,
    ``hand_shoulder_ratio_thresh``, ``shoulder_angle_thresh``,
    ``ear_shoulder_ratio_max``. Each is also an attribute, read and set at any
    time; a new value applies from the next frame.

    Raises :class:`InitError` with the library's reason when the model cannot
    be loaded, ``FileNotFoundError`` when ``model`` is None and no default
    model is installed.

    ``det(frame, posture=False, format=None)`` (or ``det.infer``) runs one
    frame: a ``uint8`` array of shape (H, W) or (H, W, 1) grey, (H, W, 3) BGR
    or (H, W, 4) BGRA, with any strides. ``format`` names the pixels instead:
    ``"RGB"`` and ``"RGBA"`` for those channel orders, ``"NV12"`` and
    ``"NV21"`` for a camera's or GStreamer's 4:2:0 frames, given as one
    (H * 3 / 2, W) array (the luma rows, then the chroma rows) or as the
    planes ``(luma, chroma)``, luma (H, W) and chroma (H / 2, W) or
    (H / 2, W / 2, 2). The GIL is released while the library works, so
    threads with a detector each run in parallel; calls on one detector from
    several threads take turns.

    ``log`` routes the library's diagnostic lines (banners, two lines per
    frame, failures) for this detector. None, the default: the
    :mod:`logging` logger ``"vostrel"`` gets them, banners and per-frame
    lines at DEBUG, failures at ERROR, and at WARNING those after which the
    call goes on (model warnings, a frame without a usable person for
    posture); nothing goes to standard output. When the environment variable
    ``VOSTREL_LOG`` is set, None leaves the lines to it instead.
    ``"default"`` keeps the library's own routes (standard output and error,
    or wherever ``VOSTREL_LOG`` sends them); ``"off"`` drops them; a
    ``logging.Logger`` gets them at INFO and ERROR level, as the library
    writes them; any other callable is called as ``log(level, text)`` with a
    :class:`LogLevel` and the line, on the thread making the call. A handler
    must not call its own detector (that raises RuntimeError inside the
    handler); exceptions it raises are reported as unraisable and do not stop
    the call. Readable and settable as ``det.log``.

    ``runtime`` is a dict of settings for the model-inference runtime, by
    its keys (``{"num_threads": 2, "backend": "opencv"}``; the full table is
    in ``include/vostrel/runtime.h``), applied before the model loads and
    over the runtime's MODELINFER_* environment variables. A refused key or
    value raises ValueError with the library's reason. ``det.runtime_report``
    tells what the model runs on (:class:`RuntimeReport`).

    ``smooth`` turns on keypoint smoothing: ``True`` with the library's
    settings (:data:`SMOOTHING_DEFAULTS`), or a dict of some of them
    (``{"frame_interval_s": 1 / 30}``: set it to the interval at which frames
    are fed; the default is 0.1 s). Each tracked person's keypoints are then
    filtered over time (a One Euro filter, scores too) before posture is
    judged. It needs ``enable_tracking=True`` (ValueError otherwise); a
    refused value raises ValueError with the library's reason. Readable as
    ``det.smooth``: the settings in effect, or None.

    ``close()`` (or leaving a ``with`` block) releases the model.
    """

    # No instance dict: a misspelt parameter name raises instead of being
    # stored as a new attribute.
    __slots__ = ("_core", "_model", "_log", "_runtime", "_smooth")

    def __init__(self, model=None, log=None, runtime=None, *, smooth=False, **params):
        core = _vostrel.Core()
        core.set_log(_log_handler(log))  # before init, so that its lines go there too
        runtime = _set_runtime_options(core, runtime)
        for name, value in params.items():
            if name not in PARAM_DEFAULTS:
                raise TypeError("Detector() got an unexpected keyword argument %r" % name)
            core.set_param(name, value)
        smooth = _smoothing_settings(smooth)
        if smooth is not None and not core.get_param("enable_tracking"):
            raise ValueError("smooth needs enable_tracking=True: each person's filter lives with its track")
        if model is None:
            model = default_model_path()
            if model is None:
                raise FileNotFoundError("no default model installed; pass model= the path of a pose model")
        model = _model_path(model)
        rc, kind, reason, hint = core.init(model)
        if rc != 0:
            raise InitError(reason, model, kind, _init_failure(reason, log), hint)
        if smooth is not None:
            # After init and its parameters, so that tracking is already on.
            rc, _, reason = core.set_smoothing(True, smooth)
            if rc != 0:
                raise ValueError(reason)
        self._core = core
        self._smooth = smooth
        self._model = model
        self._log = log
        self._runtime = runtime

    @property
    def runtime(self):
        """The runtime settings given at construction, as a new dict."""
        return dict(self._runtime)

    @property
    def smooth(self):
        """The keypoint smoothing settings in effect, as a new dict; None when off."""
        return None if self._smooth is None else dict(self._smooth)

    @property
    def runtime_report(self):
        """What the model runs on (:class:`RuntimeReport`); None once closed."""
        report = self._core.runtime_report()
        return None if report is None else RuntimeReport(*report)

    @property
    def last_error(self):
        """Why this detector's last failing call failed: ``(kind, reason)``.

        ``kind`` is an :data:`ErrorKind`, ``reason`` the library's line (or a
        short text where it writes none); ``(ErrorKind.NONE, "")`` once a
        later call succeeded. A frame's code -2 is ``NOT_READY``,
        ``MODEL_RUN``, ``NO_USABLE_PERSON`` or ``UNSUPPORTED_MODEL``.
        """
        return self._core.last_error()

    @property
    def log(self):
        """Where this detector's diagnostic lines go: None, "default", "off", a logger or a callable."""
        return self._log

    @log.setter
    def log(self, log):
        self._core.set_log(_log_handler(log))
        self._log = log

    @property
    def model(self):
        """The path of the loaded model."""
        return self._model

    @property
    def params(self):
        """All parameters as a new dict."""
        return {name: self._core.get_param(name) for name in PARAM_DEFAULTS}

    def infer(self, frame, posture=False, format=None):
        """Runs one frame; returns a :class:`Result`. See the class docstring."""
        code, raw_people, keypoints, posture_code, side_face, measurements = self._core.infer(
            frame, bool(posture), format)
        people = [Person(box, score, track_id, keypoints[i])
                  for i, (box, score, track_id) in enumerate(raw_people)]
        found = None
        if posture and (code == 0 or posture_code == 4):
            found = Posture(posture_code, side_face, measurements)
        return Result(code, people, found)

    __call__ = infer

    def close(self):
        """Releases the model; later calls raise RuntimeError."""
        self._core.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        changed = ["%s=%r" % (name, value) for name, value in self.params.items() if value != PARAM_DEFAULTS[name]]
        if self._smooth is not None:
            changed.append("smooth=True")
        state = "" if self._core.ready() else ", closed"
        return "Detector(model=%r%s%s)" % (self._model, "".join(", " + c for c in changed), state)


def _smoothing_settings(smooth):
    """The full settings dict that ``smooth`` asks for, or None for off."""
    if smooth is None or smooth is False:
        return None
    if smooth is True:
        return dict(SMOOTHING_DEFAULTS)
    if not isinstance(smooth, dict):
        raise TypeError("smooth must be True, False or a dict of settings, not %s" % type(smooth).__name__)
    settings = dict(SMOOTHING_DEFAULTS)
    for name, value in smooth.items():
        if name not in SMOOTHING_DEFAULTS:
            raise TypeError("unknown smoothing setting %r; known: %s" % (name, ", ".join(SMOOTHING_DEFAULTS)))
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError("smoothing setting %s must be a number, not %s" % (name, type(value).__name__))
        settings[name] = float(value)
    return settings


def _param_property(name):
    def get(self):
        return self._core.get_param(name)

    def set(self, value):
        self._core.set_param(name, value)

    return property(get, set, doc="Detector parameter %s (default %r)." % (name, PARAM_DEFAULTS[name]))


for _name in PARAM_DEFAULTS:
    setattr(Detector, _name, _param_property(_name))
del _name


class PostureEvent:
    """One event of a :class:`PostureTimeline`.

    ``type``: ``"started"``, ``"ended"`` or ``"alert"``; ``code`` and
    ``name``: the episode's state (-1, 1, 2, 3 or :data:`POSTURE_AWAY`);
    ``start_s``: when the state first appeared; ``end_s``: for ``ended``, the
    episode's last confirming frame, else 0; ``duration_s``: for ``ended``
    end - start, for ``alert`` the span so far, else 0; ``track_id``: the
    episode's person, or None.
    """

    __slots__ = ("type", "code", "name", "start_s", "end_s", "duration_s", "track_id")

    def __init__(self, type, code, name, start_s, end_s, duration_s, track_id):
        self.type = type
        self.code = code
        self.name = name
        self.start_s = start_s
        self.end_s = end_s
        self.duration_s = duration_s
        self.track_id = track_id

    def as_dict(self):
        """The event as a plain dict (for JSON, say)."""
        return {name: getattr(self, name) for name in self.__slots__}

    def __eq__(self, other):
        return isinstance(other, PostureEvent) and self.as_dict() == other.as_dict()

    def __repr__(self):
        text = "PostureEvent(%s %s, start_s=%g" % (self.type, self.name, self.start_s)
        if self.type == "ended":
            text += ", end_s=%g" % self.end_s
        if self.type != "started":
            text += ", duration_s=%g" % self.duration_s
        if self.track_id is not None:
            text += ", track_id=%d" % self.track_id
        return text + ")"


class PostureTotals:
    """Time and episode count of one state so far (ended episodes plus the open one)."""

    __slots__ = ("time_s", "episodes")

    def __init__(self, time_s, episodes):
        self.time_s = time_s
        self.episodes = episodes

    def __repr__(self):
        return "PostureTotals(time_s=%g, episodes=%d)" % (self.time_s, self.episodes)


#: The timeline's options with the library's defaults.
TIMELINE_DEFAULTS = dict(_vostrel.TIMELINE_DEFAULTS)


class PostureTimeline:
    """Posture over time for one stream: stable episodes, durations, alerts.

    Per-frame verdicts flicker; the timeline turns them into episodes such as
    "head down or lying since 10:02:13". Feed it every frame's
    :class:`Result` (from ``det(frame, posture=True)``) with the frame's
    timestamp in seconds; :meth:`update` returns that frame's events. The
    rules are the library's (``include/vostrel/posture_timeline.h``).

    Options (keyword arguments, :data:`TIMELINE_DEFAULTS`):
    ``stable_after_s`` (2.0): how long a new state must hold to become the
    stable posture; ``survive_s`` (1.0): how long the stable posture survives
    contrary or unknown frames; ``alert_after_s`` ({}): per posture (name or
    code), one ``alert`` event per episode once it has lasted this long;
    ``end_on_track_change`` (True): with tracking on, another person ends
    the episode. Wrong options raise ValueError, options of the wrong type
    (a duration that is not a number, a posture key neither a name nor an
    integer) TypeError.

    Timestamps must be finite and must not go backwards (ValueError, and
    nothing changes). One timeline must be used from one thread at a time.
    """

    __slots__ = ("_core",)

    def __init__(self, **options):
        for name in options:
            if name not in TIMELINE_DEFAULTS:
                raise TypeError("PostureTimeline() got an unexpected keyword argument %r" % name)
        merged = dict(TIMELINE_DEFAULTS, **options)
        if not isinstance(merged["alert_after_s"], dict):
            raise TypeError("alert_after_s must be a dict of posture -> seconds")
        if not isinstance(merged["end_on_track_change"], bool):
            raise TypeError("end_on_track_change must be a bool")
        self._core = _vostrel.TimelineCore()
        self._core.configure(merged["stable_after_s"], merged["survive_s"], merged["alert_after_s"],
                             merged["end_on_track_change"])

    @property
    def options(self):
        """The options in effect, as a new dict (alert postures by name)."""
        return self._core.options()

    def update(self, result, timestamp_s):
        """Feeds one frame's :class:`Result`; returns its list of :class:`PostureEvent`."""
        if not isinstance(result, Result):
            raise TypeError("update() takes a vostrel.Result, not %s" % type(result).__name__)
        return [PostureEvent(*e) for e in self._core.update(result, timestamp_s)]

    def finish(self, timestamp_s):
        """Ends the stream at ``timestamp_s``: closes the stable episode; returns its events."""
        return [PostureEvent(*e) for e in self._core.finish(timestamp_s)]

    @property
    def stable_posture(self):
        """The stable posture's code, or :data:`POSTURE_UNKNOWN` when none is confirmed."""
        return self._core.stable()[0]

    @property
    def stable_since_s(self):
        """When the stable posture first appeared; 0 when none is confirmed."""
        return self._core.stable()[1]

    @property
    def stable_track_id(self):
        """The stable posture's person, or None."""
        return self._core.stable()[2]

    def totals(self, posture):
        """:class:`PostureTotals` of a posture given by name or code."""
        return PostureTotals(*self._core.totals(posture))

    def __repr__(self):
        code, since, track = self._core.stable()
        if code == POSTURE_UNKNOWN:
            return "PostureTimeline(nothing stable)"
        who = "" if track is None else ", track_id=%d" % track
        return "PostureTimeline(stable=%r since %g s%s)" % (posture_name(code), since, who)


def draw(frame, result, timeline=None, now_s=None, posture=None, **options):
    """Draws a :class:`Result` onto ``frame`` in place and returns ``frame``.

    The library's own drawing, the same picture as ``vostrel-pose -o``:
    each person's box, a tag with the score (and the track id), the skeleton
    and the keypoints. With ``posture`` (default: whether the result carries
    a posture) a banner at the top left tells the frame's verdict; with
    ``timeline`` (the :class:`PostureTimeline` this result was fed to) a bold
    line above it tells the stable posture and since when, and how long it
    has lasted when ``now_s``, the frame's timestamp, is given. Under the
    banner, people too poorly seen for the posture rules (posture code 4)
    are drawn "not judged".

    ``frame`` is a writable ``uint8`` array as :class:`Detector` takes it:
    (H, W) or (H, W, 1) grey, (H, W, 3) BGR, (H, W, 4) BGRA, any strides. A
    read-only array raises ValueError: drawing writes into it (pass
    ``frame.copy()``).

    Keyword options (defaults in brackets): ``boxes``, ``labels``,
    ``skeleton``, ``keypoints``, ``track_ids`` (True); ``min_keypoint_score``
    (0: keypoints above it are drawn); ``line_width`` (0: grows with the
    frame, 1 pixel per 320 of its smaller side); ``text_scale`` (0: grows
    likewise); colours as (red, green, blue) whatever the frame's order:
    ``untracked_colour`` (0, 200, 0), ``track_colours`` (eight colours, track
    id t gets the one at t % 8), ``text_colour`` (255, 255, 255),
    ``not_judged_colour`` (80, 80, 80), ``banner_colour`` (40, 40, 40, behind
    the verdict).
    """
    if not isinstance(result, Result):
        raise TypeError("draw() takes a vostrel.Result, not %s" % type(result).__name__)
    if timeline is not None and not isinstance(timeline, PostureTimeline):
        raise TypeError("timeline must be a vostrel.PostureTimeline, not %s" % type(timeline).__name__)
    if posture is None:
        posture = result.posture is not None
    elif not isinstance(posture, bool):
        raise TypeError("posture must be a bool or None")
    return _vostrel.draw(frame, result, options, posture, None if timeline is None else timeline._core, now_s)
