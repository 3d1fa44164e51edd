// The camera's video service as it stands on the system bus: its name, its
// objects and interfaces, and the properties of each with the D-Bus type they
// travel as. The client, the stand-in service and the tests all take them
// from here.
#pragma once

#include <glib-object.h>  // GType and G_TYPE_INT, G_TYPE_STRING: types only, nothing linked

inline constexpr const char VIDEO_SERVICE_BUS_NAME[] = "com.velquor.Video1";

// The root object, which holds the channel count.
inline constexpr const char VIDEO_SERVICE_ROOT_PATH[] = "/com/velquor/Video1";
inline constexpr const char VIDEO_SERVICE_ROOT_INTERFACE[] = "com.velquor.Video1";
inline constexpr const char NUM_CHANNELS_PROPERTY[] = "NumChannels";
inline constexpr const char NUM_CHANNELS_DBUS_TYPE[] = "u";

// One object per channel: this prefix, then the channel identifier unchanged
// ("/com/velquor/Video1/Channel/1" for the first channel).
inline constexpr const char VIDEO_SERVICE_CHANNEL_PATH_PREFIX[] = "/com/velquor/Video1/Channel/";
inline constexpr const char VIDEO_SERVICE_CHANNEL_INTERFACE[] = "com.velquor.Video1.Channel";

// Writes go through the standard properties interface, method "Set".
inline constexpr const char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";

// A compression property of a channel object. type says how the client
// hands it over (G_TYPE_INT as decimal text); dbus_type is how it travels.
struct channel_property {
    const char *name;
    GType type;
    const char *dbus_type;
};

inline constexpr channel_property STRENGTH_PROPERTY = {"BStrength", G_TYPE_STRING, "s"};
inline constexpr channel_property GOP_MODE_PROPERTY = {"BGopMode", G_TYPE_STRING, "s"};
inline constexpr channel_property MAX_GOP_LENGTH_PROPERTY = {"BMaxGopLength", G_TYPE_INT, "i"};
inline constexpr channel_property FPS_MODE_PROPERTY = {"BFpsMode", G_TYPE_STRING, "s"};
inline constexpr channel_property MIN_FPS_PROPERTY = {"BMinFps", G_TYPE_STRING, "s"};
inline constexpr channel_property PROFILE_PROPERTY = {"BProfile", G_TYPE_STRING, "s"};
inline constexpr channel_property PROFILE_LEVEL_PROPERTY = {"BProfileLevel", G_TYPE_INT, "i"};

// Every property of a channel object, in the order of the settings.
inline constexpr channel_property CHANNEL_PROPERTIES[] = {
    STRENGTH_PROPERTY, GOP_MODE_PROPERTY, MAX_GOP_LENGTH_PROPERTY, FPS_MODE_PROPERTY,
    MIN_FPS_PROPERTY,  PROFILE_PROPERTY,  PROFILE_LEVEL_PROPERTY,
};
