/* Reads what vostrelpose attaches to each buffer and posts on the bus.
 *
 *   cc read_results.c -o read_results $(pkg-config --cflags --libs gstreamer-app-1.0 gstreamer-video-1.0)
 *   ./read_results "<pipeline that ends in vostrelpose ... ! appsink name=sink>"
 *
 * Prints one line per buffer with its people and posture, taken from the
 * VostrelFrameMeta, and one line per posture event from the bus. Needs no
 * header of the plugin: the metas are GStreamer's own types. */
#include <stdio.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

static void print_frame(GstBuffer* buffer, guint64 index) {
  GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, "VostrelFrameMeta");
  if (meta == NULL) {
    printf("buffer %" G_GUINT64_FORMAT ": no results\n", index);
    return;
  }
  const GstStructure* frame = gst_custom_meta_get_structure(meta);
  gboolean analysed = FALSE;
  int people = 0;
  gst_structure_get_boolean(frame, "analysed", &analysed);
  gst_structure_get_int(frame, "people", &people);
  printf("buffer %" G_GUINT64_FORMAT ": %s, %d people", index, analysed ? "analysed" : "last results", people);
  const gchar* posture = gst_structure_get_string(frame, "posture-name");
  if (posture != NULL) printf(", posture %s", posture);
  int stable = 0; /* 0: nothing confirmed yet */
  double since = 0.0;
  if (gst_structure_get_int(frame, "stable-posture", &stable) && stable != 0 &&
      gst_structure_get_double(frame, "stable-since", &since)) {
    printf(", stable %s since %.1f s", gst_structure_get_string(frame, "stable-posture-name"), since);
  }
  printf("\n");

  const GValue* persons = gst_structure_get_value(frame, "persons");
  for (guint i = 0; persons != NULL && i < gst_value_array_get_size(persons); ++i) {
    const GstStructure* person = gst_value_get_structure(gst_value_array_get_value(persons, i));
    int x = 0, y = 0, w = 0, h = 0, track = -1;
    float score = 0.0f;
    gst_structure_get(person, "x", G_TYPE_INT, &x, "y", G_TYPE_INT, &y, "w", G_TYPE_INT, &w, "h", G_TYPE_INT, &h,
                      "score", G_TYPE_FLOAT, &score, "track-id", G_TYPE_INT, &track, NULL);
    printf("  person %u: box %d,%d %dx%d score %.2f", i, x, y, w, h, score);
    if (track >= 0) printf(" track %d", track);
    /* keypoints: an array of < x, y, score > arrays, COCO order; 0 is the nose */
    const GValue* keypoints = gst_structure_get_value(person, "keypoints");
    if (keypoints != NULL && gst_value_array_get_size(keypoints) > 0) {
      const GValue* nose = gst_value_array_get_value(keypoints, 0);
      const float score_of_nose = g_value_get_float(gst_value_array_get_value(nose, 2));
      if (score_of_nose > 0.0f) {
        printf(" nose %.1f,%.1f", g_value_get_float(gst_value_array_get_value(nose, 0)),
               g_value_get_float(gst_value_array_get_value(nose, 1)));
      }
    }
    printf("\n");
  }
}

/* Posture events, errors and the end of the stream. Returns FALSE once the
 * stream has ended or failed; a failure also sets *status to 1. */
static gboolean handle_messages(GstBus* bus, int* status) {
  GstMessage* message;
  gboolean go_on = TRUE;
  while ((message = gst_bus_pop(bus)) != NULL) {
    const GstStructure* s = gst_message_get_structure(message);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && s != NULL &&
        gst_structure_has_name(s, "vostrel-posture-event")) {
      double start_ms = 0.0, duration_ms = 0.0;
      gst_structure_get_double(s, "start-ms", &start_ms);
      printf("event %s %s from %.0f ms", gst_structure_get_string(s, "event"), gst_structure_get_string(s, "posture"),
             start_ms);
      if (gst_structure_get_double(s, "duration-ms", &duration_ms)) printf(", %.0f ms", duration_ms);
      printf("\n");
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = NULL;
      gst_message_parse_error(message, &error, NULL);
      fprintf(stderr, "error: %s\n", error->message);
      g_error_free(error);
      *status = 1;
      go_on = FALSE;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      go_on = FALSE;
    }
    gst_message_unref(message);
  }
  return go_on;
}

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s \"<pipeline ending in appsink name=sink>\"\n", argv[0]);
    return 2;
  }
  GError* error = NULL;
  GstElement* pipeline = gst_parse_launch(argv[1], &error);
  if (pipeline == NULL || error != NULL) {
    fprintf(stderr, "error: %s\n", error != NULL ? error->message : "no pipeline");
    return 2;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (sink == NULL) {
    fprintf(stderr, "error: the pipeline has no appsink named sink\n");
    return 2;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  int status = 0;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) status = 1;
  guint64 index = 0;
  /* The end may be read with the last sample: it stays read. */
  gboolean ended = FALSE;
  while (status == 0) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 10);
    /* A buffer's events are posted while it is analysed, before it reaches
     * the sink: they come first. */
    if (!handle_messages(bus, &status)) ended = TRUE;
    if (sample != NULL) {
      print_frame(gst_sample_get_buffer(sample), index++);
      gst_sample_unref(sample);
    } else if (ended) {
      break;
    }
  }
  if (status != 0) handle_messages(bus, &status);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return status;
}
