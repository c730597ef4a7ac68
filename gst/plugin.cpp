// libgstvostrel.so: the Vostrel library as GStreamer elements.
#include <gst/gst.h>

#include "plugin.h"

// The source module GStreamer records for the plugin.
#define PACKAGE "vostrel"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vostrel,
                  "People pose and sitting-posture analysis for desk cameras", vostrel_gst::RegisterPlugin,
                  VOSTREL_GST_VERSION, "Apache 2.0", "vostrel", "https://vostrel.example.org/")
