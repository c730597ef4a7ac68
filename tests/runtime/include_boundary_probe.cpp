// Compiled with a runtime target's include path only, by a test that expects
// the first include to resolve and the second to be missing: the runtime sees
// its one SDK header and nothing else of the SDK.
#include "engine/model_infer_engine.h"
#include "engine/yolo_pose_engine.h"
