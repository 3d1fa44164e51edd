#include "setting_values.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "video_service.h"

namespace {

constexpr profile_entry profile_table[] = {
    {"classic", 1},
    {"storage", 1},
    {"networkloadbalancing", 1},
    {nullptr, 0},
};

constexpr schema_version_entry schema_version_table[] = {
    {CURRENT_SCHEMA_VERSION, 0},
    {"1.2", 0},
    {"1.1", 0},
    {"1.0", 0},
    {nullptr, 0},
};

// One list serves both the GOP modes and the FPS modes.
constexpr const char *mode_list[] = {"fixed", "dynamic", nullptr};
constexpr const char *strength_list[] = {"off", "10", "20", "30", "40", "50", nullptr};

// copy_list: a new vector holding a new copy of each text of list, for the
// caller to free with g_strfreev.
char **copy_list(const char *const *list)
{
    size_t count = 0;
    while (list[count] != nullptr)
        ++count;
    char **copy = g_new0(char *, count + 1);
    for (size_t i = 0; i < count; ++i)
        copy[i] = g_strdup(list[i]);
    return copy;
}

gboolean is_in_list(const char *const *list, const char *s)
{
    for (const char *const *entry = list; *entry != nullptr; ++entry) {
        if (g_strcmp0(*entry, s) == 0)
            return TRUE;
    }
    return FALSE;
}

}  // namespace

const profile_entry *get_profiles()
{
    return profile_table;
}

const schema_version_entry *get_schema_versions()
{
    return schema_version_table;
}

gboolean is_supported_schema_version(const char *version)
{
    // The major version alone stands for the current one; older minor
    // versions are listed but not spoken.
    if (g_strcmp0(version, "1") == 0)
        return TRUE;
    return g_strcmp0(version, CURRENT_SCHEMA_VERSION) == 0;
}

char **get_strengths()
{
    return copy_list(strength_list);
}

char **get_gop_modes()
{
    return copy_list(mode_list);
}

char **get_fps_modes()
{
    return copy_list(mode_list);
}

gboolean is_valid_channel(const char *s)
{
    if (s == nullptr)
        return FALSE;
    if (strcmp(s, "quad") == 0)
        return TRUE;
    if (!g_ascii_isdigit(s[0]))
        return FALSE;
    // Text after the number is ignored; the number is kept at full width, so
    // a saturated one is out of range rather than wrapped into it.
    const long n = strtol(s, nullptr, 10);
    const long count = get_num_channels();
    return n - 1 >= 0 && n - 1 < count;
}

gboolean is_valid_strength(const char *s)
{
    return is_in_list(strength_list, s);
}

gboolean is_valid_gop_mode(const char *s)
{
    return is_in_list(mode_list, s);
}

gboolean is_valid_fps_mode(const char *s)
{
    return is_in_list(mode_list, s);
}

gboolean is_valid_profile(const char *s)
{
    for (const profile_entry *entry = profile_table; entry->name != nullptr; ++entry) {
        if (g_strcmp0(entry->name, s) == 0)
            return TRUE;
    }
    return FALSE;
}

gboolean is_valid_max_gop_length(const char *s)
{
    if (s == nullptr)
        return FALSE;
    // strtol skips leading space and takes a sign; a saturated number is out
    // of range. The subtraction is unsigned, so LONG_MIN cannot overflow.
    const long n = strtol(s, nullptr, 10);
    return static_cast<unsigned long>(n) - 1UL <= 1022UL;
}

gboolean is_valid_min_fps(const char *s)
{
    if (s == nullptr || strlen(s) > 10 || !isdigit(static_cast<unsigned char>(s[0])))
        return FALSE;
    char *end = nullptr;
    strtol(s, &end, 10);  // only where the numerator ends matters
    if (*end == '\0')
        return TRUE;
    if (*end != '/')
        return FALSE;
    // The denominator may carry what strtol accepts: space and a sign.
    const char *denominator = end + 1;
    const long d = strtol(denominator, &end, 10);
    return d > 0 && *end == '\0';
}

gboolean is_valid_profile_level(const char *s)
{
    if (s == nullptr)
        return FALSE;
    char *end = nullptr;
    const gint64 v = g_ascii_strtoll(s, &end, 10);
    if (v != 0)
        return v >= 0;
    // Zero is valid only when a number was read ("0", "-0"), not for text.
    return end != s;
}
