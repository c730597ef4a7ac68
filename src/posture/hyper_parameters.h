// The per-instance parameter block, private to the library.
#ifndef VOSTREL_HYPER_PARAMETERS_H
#define VOSTREL_HYPER_PARAMETERS_H

#include <string>

#include "vostrel/vostrel.h"

struct VostrelHyperParameters {
  VostrelParams params;    // live thresholds and switches, replaced by set_param
  std::string model_path;  // the file handed to the runtime by init
  bool ready = false;      // set by a successful init, cleared by teardown
};

#endif  // VOSTREL_HYPER_PARAMETERS_H
