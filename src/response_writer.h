// The XML response documents of the Brevix settings interface, written to
// standard output. Each flushing writer produces one whole document, from the
// CGI header to the flush, and returns the result of fflush(stdout).
#pragma once

#include "setting_values.h"

// Error codes of the error document.
inline constexpr int ERROR_INTERNAL = 10;
inline constexpr int ERROR_INVALID_CHANNEL = 20;
inline constexpr int ERROR_INVALID_ACTION = 30;
inline constexpr int ERROR_INVALID_VERSION = 40;
inline constexpr int ERROR_INVALID_STRENGTH = 50;
inline constexpr int ERROR_INVALID_GOP_MODE = 60;
inline constexpr int ERROR_INVALID_MAX_GOP_LENGTH = 70;
inline constexpr int ERROR_INVALID_FPS_MODE = 80;
inline constexpr int ERROR_INVALID_MIN_FPS = 90;
inline constexpr int ERROR_INVALID_PROFILE = 100;
inline constexpr int ERROR_INVALID_PROFILE_LEVEL = 110;

// The response namespace; the schema lies beside it as brevix1.xsd.
#define BREVIX_NAMESPACE "http://www.velquor.com/corvane/http_cgi/brevix1"

// print_error: the error document for code; a code without a description of
// its own gets the general one.
int print_error(int code);

// print_list_profiles: the profile-list document for a table ended by an
// entry whose name is null. The table is only read.
int print_list_profiles(const profile_entry *profiles);

// The status document: print_status_begin, one print_status per channel in
// the caller's order, then print_status_end, which flushes. The texts are
// only read and written unchanged; a null text writes an empty element.
void print_status_begin();
void print_status(const char *channel, const char *strength, const char *gop_mode,
                  const char *max_gop_length, const char *fps_mode, const char *min_fps,
                  const char *profile, const char *profile_level);
int print_status_end();

// print_schema_versions: the schema-versions document from the built-in table.
int print_schema_versions();

// print_general_success: the bare success document.
int print_general_success();

// Value-list documents: list is a null-terminated string vector, only read
// (the caller frees it); a null vector writes the empty list.
int print_list_strengths(char **list);
int print_list_gop_modes(char **list);
int print_list_fps_modes(char **list);
