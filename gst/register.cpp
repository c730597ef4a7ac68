/*
 * Registers the frame meta and the two elements, either as a plugin's init function or statically
 * from the program that links this code in.
 */
#include "plugin.h"

#include "overlay_element.h"
#include "pose_element.h"
#include "results_meta.h"

namespace vostrel_gst {

gboolean RegisterPlugin(GstPlugin* plugin) {
  // Comes first because the elements' buffers refer to this meta by its registered name.
  RegisterFrameMeta();
  return gst_element_register(plugin, "vostrelpose", GST_RANK_NONE, VOSTREL_TYPE_POSE) &&
         gst_element_register(plugin, "vostreloverlay", GST_RANK_NONE, VOSTREL_TYPE_OVERLAY);
}

gboolean RegisterPluginStatically() {
  return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vostrel",
                                    "People pose and sitting-posture analysis for desk cameras", RegisterPlugin,
                                    VOSTREL_GST_VERSION, "Apache 2.0", "vostrel", "vostrel",
                                    "https://vostrel.example.org/");
}

}  // namespace vostrel_gst
