/*
 * Resolves a model path, has the library inspect that model and prints the resulting description
 * to standard output.
 */
#include "inspect_model.h"

#include <unistd.h>

#include <vostrel/model_inspect.h>

#include "exit_codes.h"
#include "model_locator.h"
#include "write_fully.h"

namespace vostrel_pose {

int InspectModel(const std::string& model_path, Console& console) {
  std::string error;
  const std::string model = ResolveModelPath(model_path, error);
  if (model.empty()) {
    console.Message("error: " + error);
    return kExitModel;
  }
  vostrel::ModelInspection inspection;
  const bool usable = vostrel::inspect_model(model.c_str(), inspection) == 0;
  // Runs even when the inspection returned nonzero, so an unusable model is still described; a
  // failed write then yields kExitOutput, not kExitModel.
  if (WriteFully(STDOUT_FILENO, vostrel::describe_model_inspection(inspection)) != 0) {
    console.Message("error: cannot write the model description");
    return kExitOutput;
  }
  return usable ? kExitOk : kExitModel;
}

}  // namespace vostrel_pose
