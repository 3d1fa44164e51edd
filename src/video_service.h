// Client of the camera's video service on the system D-Bus: per-channel
// compression properties, read from a per-process cache of channel proxies
// and written through org.freedesktop.DBus.Properties.Set, and the channel
// count of the root object.
#pragma once

#include <glib-object.h>  // GType and G_TYPE_INT, G_TYPE_STRING: types only, nothing linked

typedef struct _GDBusProxy GDBusProxy;

// Video service names on the system bus.
inline constexpr const char VIDEO_SERVICE_BUS_NAME[] = "com.velquor.Video1";
inline constexpr const char VIDEO_SERVICE_ROOT_PATH[] = "/com/velquor/Video1";
inline constexpr const char VIDEO_SERVICE_ROOT_INTERFACE[] = "com.velquor.Video1";
inline constexpr const char VIDEO_SERVICE_CHANNEL_INTERFACE[] = "com.velquor.Video1.Channel";

// Number of slots of the channel proxy cache: channels 1 to 32.
inline constexpr int CHANNEL_PROXY_CACHE_SLOTS = 32;

// get_proxy: a new proxy of object_path with interface_name at the video
// service, with its properties loaded; null (and a log line) on failure.
// The caller owns the reference.
GDBusProxy *get_proxy(const char *object_path, const char *interface_name);

// get_channel_value: property of channel camera as new text (decimal for
// G_TYPE_INT), owned by the caller (g_free); null on failure.
char *get_channel_value(const char *camera, const char *property, GType type);

// set_channel_value: writes value (text; decimal for G_TYPE_INT) to property
// of channel camera. TRUE when the video service accepted the write.
gboolean set_channel_value(const char *camera, const char *value, const char *property,
                           GType type);

// Per-setting accessors. Getters return new text (g_free) or null; setters
// take the value first and the channel second; all-channel setters write
// channels 1 to num_channels in order and stop at the first failure.
char *get_strength(const char *camera);
gboolean set_strength(const char *value, const char *camera);
gboolean set_strength_all(const char *value, int num_channels);

char *get_gop_mode(const char *camera);
gboolean set_gop_mode(const char *value, const char *camera);
gboolean set_gop_mode_all(const char *value, int num_channels);

char *get_max_gop_length(const char *camera);
gboolean set_max_gop_length(const char *value, const char *camera);
gboolean set_max_gop_length_all(const char *value, int num_channels);

char *get_fps_mode(const char *camera);
gboolean set_fps_mode(const char *value, const char *camera);
gboolean set_fps_mode_all(const char *value, int num_channels);

char *get_min_fps(const char *camera);
gboolean set_min_fps(const char *value, const char *camera);
gboolean set_min_fps_all(const char *value, int num_channels);

char *get_profile(const char *camera);
gboolean set_profile(const char *value, const char *camera);
gboolean set_profile_all(const char *value, int num_channels);

char *get_profile_level(const char *camera);
gboolean set_profile_level(const char *value, const char *camera);
gboolean set_profile_level_all(const char *value, int num_channels);

// get_num_channels: the channel count of the video service, or -1 when it
// cannot be read.
int get_num_channels();
