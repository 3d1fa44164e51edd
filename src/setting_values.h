// Built-in tables of the Brevix settings interface, the schema-version check,
// and the lists and validators of the per-channel setting values.
#pragma once

#include <glib.h>

// One compression profile: its name and the highest level it supports.
struct profile_entry {
    const char *name;  // owned by the table; null ends the table
    gint32 max_level;
};

// One schema version of the settings interface.
struct schema_version_entry {
    const char *version;  // null ends the table
    gint32 deprecated;    // nonzero: deprecated
};

// The version that every response document declares, and the newest one
// that the schema-version table lists.
inline constexpr const char CURRENT_SCHEMA_VERSION[] = "1.3";

// get_profiles: the built-in profile table, ended by an entry whose name is
// null. Static: the caller neither changes nor frees it. Null would mean that
// no valid profile values are available.
const profile_entry *get_profiles();

// get_schema_versions: the built-in schema-version table, newest first, ended
// by an entry whose version is null. Static, like the profile table.
const schema_version_entry *get_schema_versions();

// is_supported_schema_version: TRUE when version is exactly "1" or "1.3",
// byte for byte; FALSE otherwise and for null.
gboolean is_supported_schema_version(const char *version);

// List copies: a new string vector of the allowed values, in list order,
// owned by the caller, who frees it with g_strfreev.
char **get_strengths();  // "off", "10", "20", "30", "40", "50"
char **get_gop_modes();  // "fixed", "dynamic"
char **get_fps_modes();  // "fixed", "dynamic"

// Validators: each takes a setting value as text and returns exactly TRUE or
// FALSE. The membership validators answer FALSE for null.

// is_valid_channel: TRUE for "quad", which the video service is not asked
// about, and for a text that starts with an ASCII digit and whose leading
// number (text after it is ignored) is a channel of the video service, whose
// count is asked on every call. FALSE otherwise, for null, and for every
// number while the service cannot be asked.
gboolean is_valid_channel(const char *s);
gboolean is_valid_strength(const char *s);
gboolean is_valid_gop_mode(const char *s);
gboolean is_valid_fps_mode(const char *s);
gboolean is_valid_max_gop_length(const char *s);
gboolean is_valid_min_fps(const char *s);
gboolean is_valid_profile(const char *s);
gboolean is_valid_profile_level(const char *s);
