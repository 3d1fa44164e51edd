// Client of the camera's video service on the system D-Bus: per-channel
// compression properties, read from a per-process cache of channel proxies
// and written through org.freedesktop.DBus.Properties.Set, and the channel
// count of the root object.
#pragma once

#include "video_service_bus.h"

typedef struct _GDBusProxy GDBusProxy;

// Number of slots of the channel proxy cache: channels 1 to 32.
inline constexpr int CHANNEL_PROXY_CACHE_SLOTS = 32;

// get_proxy: a new proxy of object_path with interface_name at the video
// service, its properties fetched once at creation; the caller owns the
// reference (g_object_unref). Null, with a log line naming object_path, when
// none can be made (no bus, or GIO cannot be loaded). A service absent from
// a reachable bus still gives a proxy, with no properties.
GDBusProxy *get_proxy(const char *object_path, const char *interface_name);

// get_channel_value: property of channel camera as new text (decimal for
// G_TYPE_INT), owned by the caller (g_free), read from the proxy's cached
// properties. Null when there is no proxy, no such property, or the property
// travels as another D-Bus type than type says. An identifier that is not
// one object path element (letters, digits and "_") is refused with the
// proxy failure line. The plain decimal numbers 1 to 32 keep their channel's
// proxy in the cache for the process (an empty slot is tried again on the
// next read); any other identifier reads through a proxy released before
// returning. A null camera gets GLib's critical warning and null.
char *get_channel_value(const char *camera, const char *property, GType type);

// set_channel_value: writes value (text; decimal for G_TYPE_INT) to property
// of channel camera with one Properties.Set call on the shared system-bus
// connection. TRUE when the video service accepted the write. FALSE, with a
// log line, when there is no connection, the identifier is not one object
// path element, or the call fails; FALSE without one when value cannot
// travel as type (no leading number, outside 32 bits, not UTF-8), in which
// case nothing is sent. A null camera or value gets GLib's critical warning
// and FALSE.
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

// get_num_channels: NumChannels of the root object, read through a proxy of
// its own that is released before returning, handed on as the service gives
// it; -1 when there is no proxy, no such property, or it is not an unsigned
// 32-bit integer.
int get_num_channels();
