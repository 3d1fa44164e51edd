#include "setting_values.h"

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
