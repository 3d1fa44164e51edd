// The program's own log lines: one line to the system log at error priority,
// in the default identifier and facility (no openlog), led by where it was
// written: "Error: FILE[LINE]FUNCTION(): " and then the message.
#pragma once

#include <syslog.h>

// SYSLOG_ERROR(format, ...): writes the line; format is the message's
// printf format, a string literal. FILE is the source path as the build
// records it, LINE the line that names SYSLOG_ERROR.
#define SYSLOG_ERROR(format, ...)                                                  \
    syslog(LOG_ERR, "Error: %s[%d]%s(): " format, __FILE__, __LINE__, __func__ \
           __VA_OPT__(, ) __VA_ARGS__)
