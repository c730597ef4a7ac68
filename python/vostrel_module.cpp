// The compiled half of the `vostrel` Python package: a thin host of the public
// API. Frame checks, the call with the GIL released, and conversion of the
// result into plain Python values live here; the classes users see are built
// from those values in vostrel/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <vostrel/draw.h>
#include <vostrel/error.h>
#include <vostrel/frame.h>
#include <vostrel/log.h>
#include <vostrel/model_info.h>
#include <vostrel/posture_timeline.h>
#include <vostrel/runtime.h>
#include <vostrel/vostrel.h>

namespace py = pybind11;

namespace {

static_assert(sizeof(KptInf) == 3 * sizeof(float), "keypoints are copied as packed float triples");

// ---------------------------------------------------------------- parameters

// One field of VostrelParams; exactly one member pointer is set.
struct ParamField {
  const char* name;
  float VostrelParams::*as_float;
  int32_t VostrelParams::*as_int;
  bool VostrelParams::*as_bool;
};

// In the record's own order.
const ParamField kParamFields[] = {
    {"det_conf_thresh", &VostrelParams::det_conf_thresh, nullptr, nullptr},
    {"kpt_score_thresh", &VostrelParams::kpt_score_thresh, nullptr, nullptr},
    {"min_visible_kpts", nullptr, &VostrelParams::min_visible_kpts, nullptr},
    {"enable_tracking", nullptr, nullptr, &VostrelParams::enable_tracking},
    {"hand_face_ratio_thresh", &VostrelParams::hand_face_ratio_thresh, nullptr, nullptr},
    {"wrist_elbow_angle_thresh", &VostrelParams::wrist_elbow_angle_thresh, nullptr, nullptr},
    {"nose_shoulder_ratio_thresh", &VostrelParams::nose_shoulder_ratio_thresh, nullptr, nullptr},
    {"hand_shoulder_ratio_thresh", &VostrelParams::hand_shoulder_ratio_thresh, nullptr, nullptr},
    {"shoulder_angle_thresh", &VostrelParams::shoulder_angle_thresh, nullptr, nullptr},
    {"ear_shoulder_ratio_max", &VostrelParams::ear_shoulder_ratio_max, nullptr, nullptr},
};

const ParamField& FindParam(const std::string& name) {
  for (const ParamField& f : kParamFields) {
    if (name == f.name) return f;
  }
  throw py::type_error("unknown detector parameter '" + name + "'");
}

// The shortest decimal that names this float: a threshold stored as 0.45f
// reads back as 0.45, not 0.44999998807907104.
double FloatForPython(float v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

py::object ReadParam(const VostrelParams& params, const ParamField& f) {
  if (f.as_float) return py::float_(FloatForPython(params.*f.as_float));
  if (f.as_int) return py::int_(params.*f.as_int);
  return py::bool_(params.*f.as_bool);
}

bool IsBool(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  const std::string type = py::str(py::type::handle_of(value).attr("__name__"));
  return type == "bool_";  // numpy's boolean scalar
}

std::string TypeName(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// An integer (int, a numpy integer: anything with __index__) as an int32:
// TypeError `not_integer` for anything else, ValueError `too_large` for one
// that does not fit. Bools are the caller's to refuse first.
int32_t Int32FromPython(py::handle value, const std::string& not_integer, const std::string& too_large) {
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    PyErr_Clear();
    throw py::type_error(not_integer);
  }
  const long long v = PyLong_AsLongLong(number.ptr());
  if ((v == -1 && PyErr_Occurred()) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    PyErr_Clear();
    throw py::value_error(too_large);
  }
  return static_cast<int32_t>(v);
}

// A real number (int, float, a numpy scalar: anything with __float__) as a
// double: TypeError `not_number` for anything else, ValueError `too_large`
// for an int beyond a double's range.
double DoubleFromPython(py::handle value, const std::string& not_number, const std::string& too_large) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (overflow) throw py::value_error(too_large);
    throw py::type_error(not_number);
  }
  return v;
}

// Converts and checks a Python value for one field, then stores it. Values
// are not range-checked beyond what the C++ type can hold: the library takes
// any threshold as it is.
void WriteParam(VostrelParams& params, const ParamField& f, py::handle value) {
  const std::string name = f.name;
  if (f.as_bool) {
    if (!IsBool(value)) throw py::type_error(name + " must be a bool");
    params.*f.as_bool = value.cast<bool>();
    return;
  }
  if (IsBool(value)) throw py::type_error(name + " must be a number, not a bool");
  if (f.as_int) {
    params.*f.as_int = Int32FromPython(value, name + " must be an integer", name + " does not fit in 32 bits");
    return;
  }
  const double v =
      DoubleFromPython(value, name + " must be a number", name + " is out of the range of a 32-bit float");
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
    throw py::value_error(name + " is out of the range of a 32-bit float");
  }
  params.*f.as_float = static_cast<float>(v);
}

// -------------------------------------------------------------------- frames

std::string ShapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i) s += ", ";
    s += std::to_string(a.shape(i));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

// What a frame's pixels are. Without a format the channel count decides:
// grey, BGR or BGRA.
vostrel::PixelFormat FormatFromPython(py::handle format, py::ssize_t channels) {
  if (format.is_none()) {
    return channels == 1 ? vostrel::PixelFormat::GRAY
                         : channels == 3 ? vostrel::PixelFormat::BGR : vostrel::PixelFormat::BGRA;
  }
  if (!py::isinstance<py::str>(format)) {
    throw py::type_error("format must be a str such as \"NV12\", not " +
                         std::string(py::str(py::type::handle_of(format).attr("__name__"))));
  }
  static const std::pair<const char*, vostrel::PixelFormat> kFormats[] = {
      {"BGR", vostrel::PixelFormat::BGR},   {"RGB", vostrel::PixelFormat::RGB},   {"BGRA", vostrel::PixelFormat::BGRA},
      {"RGBA", vostrel::PixelFormat::RGBA}, {"GRAY", vostrel::PixelFormat::GRAY}, {"NV12", vostrel::PixelFormat::NV12},
      {"NV21", vostrel::PixelFormat::NV21},
  };
  const std::string name = format.cast<std::string>();
  for (const auto& f : kFormats) {
    if (name == f.first) return f.second;
  }
  throw py::value_error("format must be one of BGR, RGB, BGRA, RGBA, GRAY, NV12, NV21, not '" + name + "'");
}

bool IsYuv(vostrel::PixelFormat format) {
  return format == vostrel::PixelFormat::NV12 || format == vostrel::PixelFormat::NV21;
}

py::ssize_t ChannelsOf(vostrel::PixelFormat format) {
  switch (format) {
    case vostrel::PixelFormat::GRAY: return 1;
    case vostrel::PixelFormat::BGRA:
    case vostrel::PixelFormat::RGBA: return 4;
    default: return 3;
  }
}

const char* FormatName(vostrel::PixelFormat format) {
  switch (format) {
    case vostrel::PixelFormat::BGR: return "BGR";
    case vostrel::PixelFormat::RGB: return "RGB";
    case vostrel::PixelFormat::BGRA: return "BGRA";
    case vostrel::PixelFormat::RGBA: return "RGBA";
    case vostrel::PixelFormat::GRAY: return "GRAY";
    case vostrel::PixelFormat::NV12: return "NV12";
    case vostrel::PixelFormat::NV21: return "NV21";
  }
  return "?";
}

// Raises MemoryError with `text` (the pending Python error is replaced).
[[noreturn]] void ThrowMemoryError(const std::string& text) {
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  throw py::error_already_set();
}

// `arr` copied into packed rows. A copy beyond the machine's memory (a
// broadcast view can describe terabytes) or one the allocator refuses
// raises MemoryError naming the copy.
py::array PackedCopy(const py::array& arr) {
  const uint64_t bytes = static_cast<uint64_t>(arr.size());  // uint8 elements
  const std::string what = "frame of shape " + ShapeText(arr) + " needs a packed copy of " + std::to_string(bytes) +
                           " bytes";
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && bytes / static_cast<uint64_t>(page) >= static_cast<uint64_t>(pages)) {
    ThrowMemoryError(what + ", more than this machine's memory");
  }
  try {
    return py::array_t<uint8_t, py::array::c_style | py::array::forcecast>(arr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    ThrowMemoryError(what + ": " + e.what());
  }
}

// A uint8 NumPy array, or TypeError naming what `obj` is instead.
py::array Uint8Array(py::handle obj, const char* what) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of dtype uint8, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.dtype().kind() != 'u' || arr.dtype().itemsize() != 1) {
    throw py::type_error(std::string(what) + " dtype must be uint8, not " + std::string(py::str(arr.dtype())));
  }
  return arr;
}

void CheckSides(const py::array& arr, py::ssize_t height, py::ssize_t width, const char* what) {
  if (height < 1 || width < 1) throw py::value_error(std::string(what) + " is empty: shape " + ShapeText(arr));
  constexpr py::ssize_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (height > kMaxSide || width > kMaxSide) {
    throw py::value_error(std::string(what) + " is too large: shape " + ShapeText(arr));
  }
}

// What a frame refers to while the GIL is released: the arrays the caller
// gave (a list of planes may be emptied by another thread meanwhile) and any
// packed copies made of them.
struct FrameHold {
  py::array planes[2];
  bool copied = false;  // planes[0] is a packed copy of a packed-path frame
};

// A plane of `height` rows of `row_bytes` bytes each, read as packed bytes
// with a row stride when it is laid out so, else copied into packed rows
// (which `hold` keeps). Returns its first byte and row stride.
std::pair<const uint8_t*, int64_t> PlaneBytes(py::array& hold, py::ssize_t height, py::ssize_t row_bytes) {
  const py::array& arr = hold;
  // Strides of a dimension of size 1 mean nothing (NumPy may set any value).
  bool packed = true;
  py::ssize_t expected = 1;
  for (py::ssize_t d = arr.ndim() - 1; d >= 1; --d) {
    if (arr.shape(d) != 1 && arr.strides(d) != expected) packed = false;
    expected *= arr.shape(d);
  }
  const py::ssize_t row = arr.strides(0);
  // Rows that neither overlap nor run backwards (a broadcast array repeats
  // one row with stride 0).
  if (packed && (height == 1 || row >= row_bytes)) {
    return {static_cast<const uint8_t*>(arr.data()), height == 1 ? row_bytes : row};
  }
  hold = PackedCopy(arr);
  return {static_cast<const uint8_t*>(hold.data()), row_bytes};
}

// An NV12 / NV21 frame: one (H * 3 / 2, W) array (luma rows, then the chroma
// rows), as a single buffer from a camera or GStreamer's appsink holds it, or
// the two planes (luma (H, W), chroma (H / 2, W) or (H / 2, W / 2, 2)).
vostrel::FrameView CheckYuvFrame(py::handle obj, vostrel::PixelFormat format, FrameHold& hold) {
  const std::string name = FormatName(format);
  vostrel::FrameView view;
  view.format = format;
  if (py::isinstance<py::tuple>(obj) || py::isinstance<py::list>(obj)) {
    const py::sequence planes = py::reinterpret_borrow<py::sequence>(obj);
    if (planes.size() != 2) {
      throw py::value_error(name + " planes are two arrays (luma, chroma), not " + std::to_string(planes.size()));
    }
    hold.planes[0] = Uint8Array(planes[0], "the luma plane");
    hold.planes[1] = Uint8Array(planes[1], "the chroma plane");
    const py::array& y = hold.planes[0];
    const py::array& uv = hold.planes[1];
    if (y.ndim() != 2) throw py::value_error("the luma plane's shape must be (H, W), not " + ShapeText(y));
    const py::ssize_t height = y.shape(0), width = y.shape(1);
    CheckSides(y, height, width, "the luma plane");
    if (height % 2 || width % 2) {
      throw py::value_error(name + " needs an even height and width, not shape " + ShapeText(y));
    }
    const bool pairs = uv.ndim() == 3 && uv.shape(0) == height / 2 && uv.shape(1) == width / 2 && uv.shape(2) == 2;
    const bool rows = uv.ndim() == 2 && uv.shape(0) == height / 2 && uv.shape(1) == width;
    if (!pairs && !rows) {
      throw py::value_error("the chroma plane of a " + ShapeText(y) + " luma plane must be of shape (" +
                            std::to_string(height / 2) + ", " + std::to_string(width) + ") or (" +
                            std::to_string(height / 2) + ", " + std::to_string(width / 2) + ", 2), not " +
                            ShapeText(uv));
    }
    view.height = static_cast<int32_t>(height);
    view.width = static_cast<int32_t>(width);
    std::tie(view.data, view.stride) = PlaneBytes(hold.planes[0], height, width);
    std::tie(view.chroma, view.chroma_stride) = PlaneBytes(hold.planes[1], height / 2, width);
    return view;
  }
  hold.planes[0] = Uint8Array(obj, "frame");
  const py::array& arr = hold.planes[0];
  if (arr.ndim() != 2) {
    throw py::value_error(name + " frame shape must be (H * 3 / 2, W) or the planes (luma, chroma), not " +
                          ShapeText(arr));
  }
  const py::ssize_t rows = arr.shape(0), width = arr.shape(1);
  CheckSides(arr, rows, width, "frame");
  if (rows % 3 || width % 2) {
    throw py::value_error(name + " frame shape must be (H * 3 / 2, W) with H and W even, not " + ShapeText(arr));
  }
  view.height = static_cast<int32_t>(rows / 3 * 2);
  view.width = static_cast<int32_t>(width);
  // The chroma rows follow the luma rows at the same stride: the library
  // finds them there when `chroma` is null.
  std::tie(view.data, view.stride) = PlaneBytes(hold.planes[0], rows, width);
  return view;
}

// Describes a checked frame for the library: rows with a stride whose pixels
// are packed go as they are, anything else is first copied into packed rows,
// which `hold` then keeps.
vostrel::FrameView CheckFrame(py::handle obj, py::handle format_arg, FrameHold& hold) {
  if (!format_arg.is_none()) {
    const vostrel::PixelFormat format = FormatFromPython(format_arg, 0);
    if (IsYuv(format)) return CheckYuvFrame(obj, format, hold);
  }
  const py::array arr = Uint8Array(obj, "frame");
  const py::ssize_t ndim = arr.ndim();
  const py::ssize_t channels = ndim == 3 ? arr.shape(2) : 1;
  if ((ndim != 2 && ndim != 3) || (channels != 1 && channels != 3 && channels != 4)) {
    throw py::value_error("frame shape must be (H, W), (H, W, 1), (H, W, 3) or (H, W, 4), not " + ShapeText(arr));
  }
  const py::ssize_t height = arr.shape(0), width = arr.shape(1);
  CheckSides(arr, height, width, "frame");

  vostrel::FrameView view;
  view.height = static_cast<int32_t>(height);
  view.width = static_cast<int32_t>(width);
  view.format = FormatFromPython(format_arg, channels);
  if (ChannelsOf(view.format) != channels) {
    throw py::value_error(std::string("a ") + FormatName(view.format) + " frame has " +
                          std::to_string(ChannelsOf(view.format)) + (ChannelsOf(view.format) == 1 ? " channel" : " channels") +
                          ", not shape " + ShapeText(arr));
  }
  // Strides of a dimension of size 1 mean nothing (NumPy may set any value);
  // 0 tells the library the rows are packed.
  const py::ssize_t row = height == 1 ? 0 : arr.strides(0);
  const py::ssize_t pixel = width == 1 ? channels : arr.strides(1);
  const py::ssize_t value = ndim == 3 && channels > 1 ? arr.strides(2) : 1;
  const uint8_t* first = static_cast<const uint8_t*>(arr.data());
  // Rows that neither overlap nor run backwards (a broadcast array repeats
  // one row with stride 0: copied below, never taken as packed).
  const bool rows_fit = height == 1 || row >= width * channels;
  if (rows_fit && pixel == channels && value == 1) {
    view.data = first;  // packed pixels: a crop or padded rows cost no copy
    view.stride = row;
  } else if (rows_fit && channels == 3 && pixel == 3 && value == -1) {
    // frame[:, :, ::-1]: the bytes are in the other order of the three as
    // this array sees them.
    view.data = first - 2;
    view.stride = row;
    view.format = view.format == vostrel::PixelFormat::RGB ? vostrel::PixelFormat::BGR : vostrel::PixelFormat::RGB;
  } else {
    // Flipped rows, skipped columns, column-major order: read through the
    // strides once into packed rows.
    hold.planes[0] = PackedCopy(arr);
    hold.copied = true;
    view.data = static_cast<const uint8_t*>(hold.planes[0].data());
    view.stride = 0;
  }
  return view;
}

// ------------------------------------------------------------------ detector

// The numeric settings of vostrel::KeypointSmoothing by their names.
const std::pair<const char*, double vostrel::KeypointSmoothing::*> kSmoothingFields[] = {
    {"frame_interval_s", &vostrel::KeypointSmoothing::frame_interval_s},
    {"min_cutoff_hz", &vostrel::KeypointSmoothing::min_cutoff_hz},
    {"beta", &vostrel::KeypointSmoothing::beta},
    {"derivative_cutoff_hz", &vostrel::KeypointSmoothing::derivative_cutoff_hz},
    {"score_cutoff_hz", &vostrel::KeypointSmoothing::score_cutoff_hz},
};

// One Vostrel instance. Every call that touches it releases the GIL before
// taking `mu_`, so Python threads never wait on each other through it while
// holding the GIL, and a detector shared by threads is used one call at a time.
class Core {
 public:
  // Where the instance's diagnostic lines go.
  enum class Log { Library, Off, Python };

  // Returns the library's code with its last error, (kind, reason, hint).
  py::tuple Init(const std::string& path) {
    int rc;
    vostrel::LastError error;
    {
      Guard guard(this);
      ready_ = false;
      rc = Call([&] { return det_.init(path.c_str()); }, error);
      if (rc == 0) {
        det_.set_param(params_);
        ready_ = true;
      }
    }
    return py::make_tuple(rc, error.kind, error.reason, error.hint);
  }

  // Returns the library's code and its last error's kind and reason.
  py::tuple SetRuntimeOption(const std::string& key, const std::string& value) {
    int rc;
    vostrel::LastError error;
    {
      Guard guard(this);
      rc = Call([&] { return det_.set_runtime_option(key.c_str(), value.c_str()); }, error);
    }
    return py::make_tuple(rc, error.kind, error.reason);
  }

  // (kind, reason) of the instance's last failure.
  py::tuple LastError() {
    vostrel::LastError error;
    {
      Guard guard(this);
      error = det_.last_error();
    }
    return py::make_tuple(error.kind, error.reason);
  }

  // Keypoint smoothing from the package's settings dict (every key of
  // SMOOTHING_DEFAULTS); returns the library's code and its last error, as
  // Init does.
  py::tuple SetSmoothing(bool enabled, const py::dict& settings) {
    vostrel::KeypointSmoothing s;
    s.enabled = enabled;
    for (auto& [name, field] : kSmoothingFields) s.*field = settings[name].cast<double>();
    int rc;
    vostrel::LastError error;
    {
      Guard guard(this);
      rc = Call([&] { return det_.set_keypoint_smoothing(s); }, error);
    }
    return py::make_tuple(rc, error.kind, error.reason);
  }

  // (backend, backend_version, num_threads, requested_backend,
  //  fallback_reason, [(key, value, source, applies)], model_file,
  //  precision), or None without a loaded model.
  py::object RuntimeReport() {
    vostrel::RuntimeReport report;
    vostrel::RuntimeModel model;
    int rc;
    {
      Guard guard(this);
      rc = det_.get_runtime_report(report);
      if (rc == 0) rc = det_.get_runtime_model(model);
    }
    if (rc != 0) return py::none();
    py::list settings;
    for (const vostrel::RuntimeSetting& r : report.settings) {
      settings.append(py::make_tuple(r.key, r.value, r.source, r.applies));
    }
    return py::make_tuple(report.backend, report.backend_version, report.num_threads, report.requested_backend,
                          report.fallback_reason, settings, model.model_file, model.precision);
  }

  void Close() {
    Guard guard(this);
    ready_ = false;
    det_.uninit_model();
  }

  bool Ready() {
    Guard guard(this);
    return ready_;
  }

  py::object GetParam(const std::string& name) {
    const ParamField& f = FindParam(name);
    VostrelParams copy;
    {
      Guard guard(this);
      copy = params_;
    }
    return ReadParam(copy, f);
  }

  void SetParam(const std::string& name, py::handle value) {
    const ParamField& f = FindParam(name);
    Guard guard(this);
    {
      py::gil_scoped_acquire gil;  // conversion reads Python objects
      WriteParam(params_, f, value);
    }
    if (ready_) det_.set_param(params_);
  }

  // None: the library's own routes (standard streams or VOSTREL_LOG);
  // "off": nothing; a callable: handler(level, text) for every line.
  void SetLog(py::object handler) {
    Log mode = Log::Python;
    if (handler.is_none()) {
      mode = Log::Library;
    } else if (py::isinstance<py::str>(handler) && handler.cast<std::string>() == "off") {
      mode = Log::Off;
    } else if (!PyCallable_Check(handler.ptr())) {
      throw py::type_error(
          "log must be None, \"default\", \"off\", a logging.Logger or a callable taking (level, text)");
    }
    // A handler may say whether it wants the information lines at all
    // (`wants_info`), so that a frame need not take the GIL for each.
    py::object wants_info = mode == Log::Python ? py::getattr(handler, "wants_info", py::none()) : py::none();
    Guard guard(this);
    {
      py::gil_scoped_acquire gil;
      handler_ = mode == Log::Python ? std::move(handler) : py::none();
      wants_info_ = std::move(wants_info);
    }
    log_ = mode;
    if (mode == Log::Library) {
      det_.set_log_callback(nullptr, nullptr);
    } else {
      det_.set_log_callback(&Core::OnLine, this);
    }
  }

  // (code, [(box, score, track_id)], keypoints (N, K, 3) float32,
  //  posture_code, side_face, measurements)
  py::tuple Infer(py::handle frame, bool classify_posture, py::handle format) {
    FrameHold hold;
    const vostrel::FrameView view = CheckFrame(frame, format, hold);
    // Asked once a frame, with the GIL held: the per-frame lines are
    // information lines.
    const bool info = wants_info_.is_none() || wants_info_().cast<bool>();
    Guard guard(this);
    if (!ready_) throw std::runtime_error("the detector is closed");
    info_wanted_.store(info);
    const int rc = det_.inference(view, result_, classify_posture);
    info_wanted_.store(true);
    py::gil_scoped_acquire gil;
    return Convert(rc);
  }

 private:
  // Held for every call on the instance: the GIL released, then `mu_` taken.
  // A log handler that calls its own detector would wait for itself; it gets
  // an exception instead.
  class Guard {
   public:
    explicit Guard(Core* core) : core_(NotReentered(core)) {
      core->mu_.lock();
      core->owner_.store(std::this_thread::get_id());
    }
    ~Guard() {
      core_->owner_.store(std::thread::id());
      core_->mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    static Core* NotReentered(Core* core) {
      if (core->owner_.load() == std::this_thread::get_id()) {
        throw std::runtime_error("a log handler cannot call the detector whose line it is handling");
      }
      return core;
    }
    Core* core_;  // checked before the GIL is released below
    py::gil_scoped_release nogil_;
  };

  // Runs a library call (with `mu_` held) and returns its code, with the
  // instance's last error copied out. The two exceptions init documents
  // become ValueError.
  template <typename LibraryCall>
  int Call(LibraryCall call, vostrel::LastError& error) {
    try {
      const int rc = call();
      error = det_.last_error();
      return rc;
    } catch (const std::invalid_argument& e) {
      throw py::value_error(std::string("VOSTREL_MEAN and VOSTREL_STD must be comma-separated numbers (") +
                            e.what() + ")");
    } catch (const std::out_of_range& e) {
      throw py::value_error(std::string("VOSTREL_MEAN or VOSTREL_STD holds a number out of float range (") +
                            e.what() + ")");
    }
  }

  // Runs inside a library call on this instance, with `mu_` held and the GIL
  // released.
  static void OnLine(vostrel::LogLevel level, const char* text, void* user) {
    Core* core = static_cast<Core*>(user);
    if (core->log_ != Log::Python) return;
    if (level == vostrel::LogLevel::Info && !core->info_wanted_.load()) return;
    py::gil_scoped_acquire gil;
    try {
      py::object line = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text, static_cast<py::ssize_t>(std::strlen(text)), "replace"));
      if (!line) throw py::error_already_set();
      core->handler_(py::cast(level), line);
    } catch (py::error_already_set& e) {
      // Nowhere to raise it: the library call goes on. Python reports it as
      // an unraisable exception.
      e.discard_as_unraisable("vostrel log handler");
    }
  }

  // Runs with the GIL and `mu_` held.
  py::tuple Convert(int rc) const {
    const PoseFrameResult& r = result_;
    const size_t n = r.det.size();
    const size_t k = n ? r.kpt[0].size() : 17;
    const bool tracked = r.track_ids.size() == n && n > 0;

    py::list people(n);
    py::array_t<float> keypoints({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k), py::ssize_t{3}});
    float* out = keypoints.mutable_data();
    for (size_t i = 0; i < n; ++i) {
      const DetInf& d = r.det[i];
      py::object track = py::none();
      if (tracked && r.track_ids[i] >= 0) track = py::int_(r.track_ids[i]);
      people[i] = py::make_tuple(py::make_tuple(d.x1, d.y1, d.x2, d.y2), d.score, std::move(track));
      const std::vector<KptInf>& kp = r.kpt[i];
      const size_t m = std::min(kp.size(), k);
      std::memcpy(out + i * k * 3, kp.data(), m * sizeof(KptInf));
      if (m < k) std::memset(out + (i * k + m) * 3, 0, (k - m) * sizeof(KptInf));
    }
    py::dict measurements;
    for (const auto& kv : r.measurements) measurements[py::str(kv.first)] = kv.second;
    return py::make_tuple(rc, std::move(people), std::move(keypoints), r.posture_code, r.side_face,
                          std::move(measurements));
  }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread inside a call, if any
  py::object handler_ = py::none();       // before det_: its teardown still logs
  py::object wants_info_ = py::none();    // the handler's own test, if it has one
  std::atomic<bool> info_wanted_{true};   // false: information lines of this call are dropped
  Log log_ = Log::Library;
  Vostrel det_;
  VostrelParams params_;
  PoseFrameResult result_;  // reused so a stream of frames reuses its storage
  bool ready_ = false;
};

// ------------------------------------------------------------------ timeline

// A PoseFrameResult rebuilt from a vostrel.Result: the fields the timeline
// judges a frame by (boxes, keypoints, track ids, posture code).
PoseFrameResult FrameFromResult(py::handle result) {
  PoseFrameResult r;
  r.posture_code = vostrel::kPostureNone;
  r.side_face = false;
  const py::object posture = result.attr("posture");
  if (!posture.is_none()) {
    r.posture_code = posture.attr("code").cast<int32_t>();
    r.side_face = posture.attr("side_face").cast<bool>();
  }
  bool any_track = false;
  for (py::handle person : result.attr("people")) {
    const auto box = person.attr("box").cast<std::tuple<int32_t, int32_t, int32_t, int32_t>>();
    r.det.push_back({std::get<0>(box), std::get<1>(box), std::get<2>(box), std::get<3>(box),
                     person.attr("score").cast<float>()});
    const py::object track = person.attr("track_id");
    any_track = any_track || !track.is_none();
    r.track_ids.push_back(track.is_none() ? -1 : track.cast<int32_t>());
    const auto kp = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(person.attr("keypoints"));
    if (!kp || kp.ndim() != 2 || kp.shape(1) != 3) throw py::value_error("a person's keypoints must be of shape (K, 3)");
    std::vector<KptInf> kpts(static_cast<size_t>(kp.shape(0)));
    std::memcpy(kpts.data(), kp.data(), kpts.size() * sizeof(KptInf));
    r.kpt.push_back(std::move(kpts));
  }
  if (!any_track) r.track_ids.clear();  // tracking was off
  r.has_person = !r.kpt.empty();
  return r;
}

int32_t PostureFromPython(py::handle value) {
  int32_t code = 0;
  if (py::isinstance<py::str>(value)) {
    if (!vostrel::parse_posture(value.cast<std::string>(), code)) {
      throw py::value_error("unknown posture '" + value.cast<std::string>() + "'");
    }
    return code;
  }
  if (IsBool(value)) throw py::type_error("a posture is a name or a code, not a bool");
  return Int32FromPython(value, "a posture is a name or a code, not " + TypeName(value),
                         "unknown posture " + std::string(py::repr(value)));
}

double SecondsFromPython(py::handle value, const std::string& what) {
  if (IsBool(value)) throw py::type_error(what + " must be a number of seconds, not a bool");
  return DoubleFromPython(value, what + " must be a number of seconds, not " + TypeName(value),
                          what + " is out of range");
}

py::list Events(const vostrel::PostureUpdate& u) {
  if (u.status == vostrel::kTimelineNotFinite) throw py::value_error("timestamp must be a finite number");
  if (u.status == vostrel::kTimelineBackwards) throw py::value_error("timestamp is before the previous one");
  py::list events;
  for (const vostrel::PostureEvent& e : u.events) {
    events.append(py::make_tuple(vostrel::posture_event_name(e.type), e.code, e.name, e.start_s, e.end_s,
                                 e.duration_s, e.track_id < 0 ? py::object(py::none()) : py::int_(e.track_id)));
  }
  return events;
}

// One PostureTimeline. No GIL release: an update takes microseconds.
class TimelineCore {
 public:
  void Configure(py::handle stable_after_s, py::handle survive_s, py::dict alert_after_s, bool end_on_track_change) {
    vostrel::PostureTimelineOptions o;
    o.stable_after_s = SecondsFromPython(stable_after_s, "stable_after_s");
    o.survive_s = SecondsFromPython(survive_s, "survive_s");
    for (auto item : alert_after_s) {
      o.alert_after_s[PostureFromPython(item.first)] = SecondsFromPython(item.second, "an alert duration");
    }
    o.end_on_track_change = end_on_track_change;
    if (timeline_.configure(o) != vostrel::kTimelineOk) {
      throw py::value_error(
          "timeline options: durations must be finite and >= 0, alert postures one of -1, 1, 2, 3 or away");
    }
  }

  py::dict Options() const {
    const vostrel::PostureTimelineOptions& o = timeline_.options();
    py::dict alerts;
    for (const auto& kv : o.alert_after_s) alerts[py::str(vostrel::posture_name(kv.first))] = kv.second;
    py::dict d;
    d["stable_after_s"] = o.stable_after_s;
    d["survive_s"] = o.survive_s;
    d["alert_after_s"] = alerts;
    d["end_on_track_change"] = o.end_on_track_change;
    return d;
  }

  py::list Update(py::handle result, double timestamp_s) {
    const PoseFrameResult frame = FrameFromResult(result);
    return Events(timeline_.update(frame, result.attr("code").cast<int>(), timestamp_s));
  }

  py::list Finish(double timestamp_s) { return Events(timeline_.finish(timestamp_s)); }

  py::tuple Stable() const {
    const int32_t track = timeline_.stable_track_id();
    return py::make_tuple(timeline_.stable_posture(), timeline_.stable_since_s(),
                          track < 0 ? py::object(py::none()) : py::int_(track));
  }

  py::tuple Totals(py::handle posture) const {
    const vostrel::PostureTotals t = timeline_.totals(PostureFromPython(posture));
    return py::make_tuple(t.time_s, t.episodes);
  }

  const vostrel::PostureTimeline& timeline() const { return timeline_; }

 private:
  vostrel::PostureTimeline timeline_;
};

// ------------------------------------------------------------------- drawing

bool BoolOption(const py::dict& options, const char* name, bool fallback) {
  if (!options.contains(name)) return fallback;
  const py::handle value = options[name];
  if (!IsBool(value)) throw py::type_error(std::string(name) + " must be a bool");
  return value.cast<bool>();
}

double NumberOption(const py::dict& options, const char* name, double fallback) {
  if (!options.contains(name)) return fallback;
  const py::handle value = options[name];
  if (IsBool(value)) throw py::type_error(std::string(name) + " must be a number, not a bool");
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a number");
  }
  return v;
}

vostrel::DrawColour ColourFromPython(py::handle value, const std::string& what) {
  if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
    throw py::type_error(what + " must be a (red, green, blue) sequence of integers");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(seq) != 3) throw py::value_error(what + " must have three values: red, green, blue");
  uint8_t parts[3];
  for (size_t i = 0; i < 3; ++i) {
    const py::object item = seq[i];
    if (IsBool(item) || !PyIndex_Check(item.ptr())) {
      throw py::type_error(what + " must be a (red, green, blue) sequence of integers");
    }
    const long long v = PyLong_AsLongLong(py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr())).ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error(what + " values must be 0 to 255");
    }
    if (v < 0 || v > 255) throw py::value_error(what + " values must be 0 to 255");
    parts[i] = static_cast<uint8_t>(v);
  }
  return {parts[0], parts[1], parts[2]};
}

vostrel::DrawOptions DrawOptionsFromPython(const py::dict& options) {
  static const char* const kKnown[] = {"boxes",         "labels",           "skeleton",     "keypoints",
                                       "track_ids",     "min_keypoint_score", "line_width", "text_scale",
                                       "untracked_colour", "track_colours", "text_colour",  "not_judged_colour",
                                       "banner_colour"};
  for (auto item : options) {
    const std::string name = py::str(item.first);
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return name == k; }) ==
        std::end(kKnown)) {
      throw py::type_error("draw() got an unexpected keyword argument '" + name + "'");
    }
  }
  vostrel::DrawOptions o;
  o.boxes = BoolOption(options, "boxes", o.boxes);
  o.labels = BoolOption(options, "labels", o.labels);
  o.skeleton = BoolOption(options, "skeleton", o.skeleton);
  o.keypoints = BoolOption(options, "keypoints", o.keypoints);
  o.track_ids = BoolOption(options, "track_ids", o.track_ids);
  o.min_keypoint_score = static_cast<float>(NumberOption(options, "min_keypoint_score", o.min_keypoint_score));
  const double width = NumberOption(options, "line_width", o.line_width);
  if (!(width >= 0.0 && width <= 1000.0) || width != std::floor(width)) {
    throw py::value_error("line_width must be a whole number of pixels from 0 to 1000");
  }
  o.line_width = static_cast<int32_t>(width);
  const double scale = NumberOption(options, "text_scale", o.text_scale);
  if (!(scale >= 0.0 && scale <= 100.0)) throw py::value_error("text_scale must be from 0 to 100");
  o.text_scale = static_cast<float>(scale);
  if (options.contains("untracked_colour")) o.untracked = ColourFromPython(options["untracked_colour"], "untracked_colour");
  if (options.contains("text_colour")) o.text = ColourFromPython(options["text_colour"], "text_colour");
  if (options.contains("banner_colour")) o.banner = ColourFromPython(options["banner_colour"], "banner_colour");
  if (options.contains("not_judged_colour")) {
    o.not_judged = ColourFromPython(options["not_judged_colour"], "not_judged_colour");
  }
  if (options.contains("track_colours")) {
    const py::handle colours = options["track_colours"];
    if (!py::isinstance<py::sequence>(colours) || py::isinstance<py::str>(colours) || py::len(colours) != 8) {
      throw py::type_error("track_colours must be a sequence of eight (red, green, blue) colours");
    }
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(colours);
    for (size_t i = 0; i < 8; ++i) o.track_colours[i] = ColourFromPython(seq[i], "track_colours[" + std::to_string(i) + "]");
  }
  return o;
}

// Draws into `frame` itself: a frame whose pixels are not packed within its
// rows is drawn in a packed copy that is then written back through its
// strides. With `banner`, the posture banner of the result's code, and the
// stable posture of `timeline` unless it is None.
py::object Draw(py::handle frame, py::handle result, const py::dict& options, bool banner, py::handle timeline,
                py::handle now_s) {
  if (py::isinstance<py::array>(frame) && !py::reinterpret_borrow<py::array>(frame).writeable()) {
    throw py::value_error("frame is read-only: draw() writes into it; pass a writable array (frame.copy())");
  }
  FrameHold hold;
  const vostrel::FrameView view = CheckFrame(frame, py::none(), hold);
  const PoseFrameResult r = FrameFromResult(result);
  const vostrel::DrawOptions o = DrawOptionsFromPython(options);
  vostrel::DrawPosture posture = vostrel::draw_posture(result.attr("code").cast<int>());
  if (!timeline.is_none()) {
    const double now = now_s.is_none() ? std::numeric_limits<double>::quiet_NaN() : SecondsFromPython(now_s, "now_s");
    posture = vostrel::draw_posture(posture.return_code, timeline.cast<const TimelineCore&>().timeline(), now);
  }
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = vostrel::draw_result(view, r, o, banner ? &posture : nullptr);
  }
  if (rc != vostrel::kDrawOk) throw py::value_error(vostrel::draw_status_text(rc));
  // A view that was not drawn in place was drawn in its packed copy.
  if (hold.copied) frame.attr("__setitem__")(py::ellipsis(), hold.planes[0]);
  return py::reinterpret_borrow<py::object>(frame);
}

// ----------------------------------------------------------------- inspector

py::object DtypeName(int32_t type) {
  switch (type) {
    case 0: return py::str("float32");
    case 1: return py::str("float16");
    case 2: return py::str("uint8");
    case 3: return py::str("int8");
    case 4: return py::str("int32");
    default: return py::none();  // a type the library does not read
  }
}

py::list Tensors(const std::vector<vostrel::TensorSummary>& tensors) {
  py::list out;
  for (const vostrel::TensorSummary& t : tensors) {
    py::tuple shape(t.shape.size());
    for (size_t i = 0; i < t.shape.size(); ++i) shape[i] = t.shape[i];
    out.append(py::make_tuple(t.name, shape, DtypeName(t.type), t.quantised, FloatForPython(t.scale), t.zero_point));
  }
  return out;
}

// The library's inspection as keyword arguments of vostrel.ModelInfo.
py::dict InspectModel(const std::string& path) {
  vostrel::ModelInspection in;
  vostrel::RuntimeModel runs;
  {
    py::gil_scoped_release nogil;  // the runtime loads the whole file
    vostrel::inspect_model(path.c_str(), in, runs);
  }
  py::list warnings;
  for (const std::string& w : in.warnings) warnings.append(w);
  py::dict d;
  d["model"] = in.model_path.empty() ? path : in.model_path;
  d["loaded"] = in.loaded;
  d["usable"] = in.usable;
  d["reason"] = in.usable ? py::object(py::none()) : py::object(py::str(in.problem));
  d["inputs"] = Tensors(in.inputs);
  d["outputs"] = Tensors(in.outputs);
  d["layout"] = in.layout.empty() ? py::object(py::none()) : py::object(py::str(in.layout));
  d["keypoints"] = in.keypoints;
  d["posture"] = in.posture;
  d["input_width"] = in.input_width;
  d["input_height"] = in.input_height;
  d["input_planar"] = in.input_planar;
  d["input_float"] = in.input_float;
  d["suppression"] = in.suppression;
  d["nms_iou"] = in.suppression ? py::object(py::float_(FloatForPython(in.nms_iou))) : py::object(py::none());
  d["nms_iou_from_model"] = in.nms_iou_from_model;
  d["warnings"] = warnings;
  d["description"] = vostrel::describe_model_inspection(in, runs);
  return d;
}

}  // namespace

PYBIND11_MODULE(_vostrel, m) {
  m.doc() = "Compiled part of the vostrel package; use the classes in `vostrel` instead.";

  py::dict defaults;
  py::list names;
  const VostrelParams initial;
  for (const ParamField& f : kParamFields) {
    names.append(f.name);
    defaults[f.name] = ReadParam(initial, f);
  }
  m.attr("PARAM_NAMES") = py::tuple(names);
  m.attr("PARAM_DEFAULTS") = defaults;
  m.attr("INSTALLED_MODEL_DIR") = VOSTREL_PY_INSTALLED_MODEL_DIR;
  m.attr("BUILD_MODEL_DIR") = VOSTREL_PY_BUILD_MODEL_DIR;
  m.attr("VERSION") = VOSTREL_PY_VERSION;

  const vostrel::PostureTimelineOptions timeline_defaults;
  py::dict tl;
  tl["stable_after_s"] = timeline_defaults.stable_after_s;
  tl["survive_s"] = timeline_defaults.survive_s;
  tl["alert_after_s"] = py::dict();
  tl["end_on_track_change"] = timeline_defaults.end_on_track_change;
  m.attr("TIMELINE_DEFAULTS") = tl;
  const vostrel::KeypointSmoothing smoothing_defaults;
  py::dict smoothing;
  for (const auto& [name, field] : kSmoothingFields) smoothing[name] = smoothing_defaults.*field;
  m.attr("SMOOTHING_DEFAULTS") = smoothing;
  m.attr("POSTURE_AWAY") = vostrel::kPostureAway;
  m.attr("POSTURE_UNKNOWN") = vostrel::kPostureUnknown;
  m.def("posture_name", [](int32_t code) { return std::string(vostrel::posture_name(code)); }, py::arg("code"));
  m.def("posture_code", &PostureFromPython, py::arg("posture"));
  m.def("draw", &Draw, py::arg("frame"), py::arg("result"), py::arg("options"), py::arg("banner"), py::arg("timeline"),
        py::arg("now_s"));
  m.def("inspect_model", &InspectModel, py::arg("path"));

  py::class_<TimelineCore>(m, "TimelineCore")
      .def(py::init<>())
      .def("configure", &TimelineCore::Configure)
      .def("options", &TimelineCore::Options)
      .def("update", &TimelineCore::Update)
      .def("finish", &TimelineCore::Finish)
      .def("stable", &TimelineCore::Stable)
      .def("totals", &TimelineCore::Totals);

  py::enum_<vostrel::LogLevel>(m, "LogLevel", "Level of a diagnostic line: INFO (standard output) or ERROR.")
      .value("INFO", vostrel::LogLevel::Info)
      .value("ERROR", vostrel::LogLevel::Error);

  py::enum_<vostrel::ErrorKind>(m, "ErrorKind", "Why the detector's last call failed (vostrel/error.h).")
      .value("NONE", vostrel::ErrorKind::None)
      .value("INVALID_ARGUMENT", vostrel::ErrorKind::InvalidArgument)
      .value("INVALID_ENVIRONMENT", vostrel::ErrorKind::InvalidEnvironment)
      .value("RUNTIME_SETUP", vostrel::ErrorKind::RuntimeSetup)
      .value("MODEL_LOAD", vostrel::ErrorKind::ModelLoad)
      .value("UNSUPPORTED_MODEL", vostrel::ErrorKind::UnsupportedModel)
      .value("NOT_READY", vostrel::ErrorKind::NotReady)
      .value("INVALID_FRAME", vostrel::ErrorKind::InvalidFrame)
      .value("MODEL_RUN", vostrel::ErrorKind::ModelRun)
      .value("NO_USABLE_PERSON", vostrel::ErrorKind::NoUsablePerson);

  py::class_<Core>(m, "Core")
      .def(py::init<>())
      .def("init", &Core::Init, py::arg("model"))
      .def("close", &Core::Close)
      .def("ready", &Core::Ready)
      .def("get_param", &Core::GetParam, py::arg("name"))
      .def("set_param", &Core::SetParam, py::arg("name"), py::arg("value"))
      .def("set_log", &Core::SetLog, py::arg("log"))
      .def("set_runtime_option", &Core::SetRuntimeOption, py::arg("key"), py::arg("value"))
      .def("set_smoothing", &Core::SetSmoothing, py::arg("enabled"), py::arg("settings"))
      .def("runtime_report", &Core::RuntimeReport)
      .def("last_error", &Core::LastError)
      .def("infer", &Core::Infer, py::arg("frame"), py::arg("posture"), py::arg("format"));
}
