#include "plugin.h"

#include "overlay_element.h"
#include "pose_element.h"
#include "results_meta.h"

namespace vostrel_gst {

gboolean RegisterPlugin(GstPlugin* plugin) {
  RegisterFrameMeta();
  return gst_element_register(plugin, "vostrelpose", GST_RANK_NONE, VOSTREL_TYPE_POSE) &&
         gst_element_register(plugin, "vostreloverlay", GST_RANK_NONE, VOSTREL_TYPE_OVERLAY);
}

}  // namespace vostrel_gst
