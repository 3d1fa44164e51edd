#include "list_profiles.h"

#include "cgiparser.h"
#include "response_writer.h"
#include "setting_values.h"
#include "syslog_error.h"

// argv is never request input: for a query without "=", a web server may
// pass the query's words as arguments.
int main(int argc, char **argv, char **envp)
{
    (void)argc;
    (void)argv;
    if (CGI_save_env(envp) != 0 || CGI_get_query() == nullptr) {
        CGI_cleanup();
        return EXIT_STATUS_NOT_CAPTURED;
    }

    // The version is checked before the profiles are looked up.
    const char *version = CGI_get_value("schemaversion");
    if (version != nullptr && !is_supported_schema_version(version)) {
        print_error(ERROR_INVALID_VERSION);
    } else if (const profile_entry *profiles = get_profiles(); profiles != nullptr) {
        print_list_profiles(profiles);
    } else {
        SYSLOG_ERROR("Unable to get valid Brevix Profile values\n");
        print_error(ERROR_INTERNAL);
    }
    CGI_cleanup();
    return EXIT_STATUS_ANSWERED;
}
