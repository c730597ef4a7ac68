// vostrel-pose --model NAME: the shipped models by name, a file of that name
// first, unknown names refused as missing files.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pose_process.h"

namespace {

// The path must be spelled as the program prints it, because the test compares it with the first
// line of the report.
std::string Shipped(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : ".") + "/" + name + ".onnx";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Short option, long option and no option at all; the last must give the same model as the name
// "default".
TEST(VostrelPose_ModelNames, ShippedModelsByName) {
  struct Case {
    std::vector<std::string> model_args;
    std::string path;
    std::string input;
  };
  const Case cases[] = {
      {{"-m", "crowd"}, Shipped("crowd"), "input[0] image: 1 3 384 480 float32\n"},
      {{"--model", "default"}, Shipped("default"), "input[0] image: 1 3 256 320 float32\n"},
      {{}, Shipped("default"), "input[0] image: 1 3 256 320 float32\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {"--inspect-model"};
    args.insert(args.end(), c.model_args.begin(), c.model_args.end());
    const PoseRun run = RunPose(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Path and input shape are matched together from the start of the output: 384 by 480 for
    // crowd, 256 by 320 for default.
    EXPECT_EQ(run.out.rfind("model: " + c.path + "\n" + c.input, 0), 0u) << run.out;
    EXPECT_TRUE(Has(run.out, "\nlayout: heads (")) << run.out;
  }
}

TEST(VostrelPose_ModelNames, AFileOfThatNameComesFirstAndUnknownNamesAreMissingFiles) {
  ScratchDir dir;
  std::filesystem::copy_file(CliFixture("person.onnx"), dir.path("crowd"));
  PoseSpawn spawn;
  // The name is looked up relative to the child's working directory, so the copied file is found
  // there.
  spawn.cwd = dir.dir();
  const PoseRun file = RunPose({"--inspect-model", "-m", "crowd"}, spawn);
  EXPECT_EQ(file.exit_code, 0) << file.err;
  // The bare name as path and the input called "images", not "image", show that the copied file
  // was read and not the shipped model.
  EXPECT_EQ(file.out.rfind("model: crowd\ninput[0] images: ", 0), 0u) << file.out;

  const PoseRun unknown = RunPose({"--inspect-model", "-m", "crowds"}, spawn);
  EXPECT_EQ(unknown.exit_code, 3);
  EXPECT_TRUE(Has(unknown.err, "error: model file not found: crowds")) << unknown.err;
}

}  // namespace
