// What the plugin registers, for the plugin itself and for programs that
// register it statically (the tests).
#ifndef VOSTREL_GST_PLUGIN_H
#define VOSTREL_GST_PLUGIN_H

#include <gst/gst.h>

namespace vostrel_gst {

// Registers the frame meta and the elements vostrelpose and vostreloverlay.
gboolean RegisterPlugin(GstPlugin* plugin);

// Registers the plugin "vostrel" from the objects linked into the program,
// with no plugin file and no registry scan of it. After gst_init.
gboolean RegisterPluginStatically();

}  // namespace vostrel_gst

#endif  // VOSTREL_GST_PLUGIN_H
