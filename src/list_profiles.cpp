#include "list_profiles.h"

#include <syslog.h>

#include "cgiparser.h"
#include "response_writer.h"
#include "setting_values.h"

// main: captures the request, writes its one response document (the profile
// list, or an error document), and releases the CGI library on every path.
// Only envp is read; command-line arguments are never request input.
// Returns EXIT_STATUS_ANSWERED after any document, and
// EXIT_STATUS_NOT_CAPTURED, having written nothing, when the request cannot
// be captured.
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
        syslog(LOG_ERR, "Error: %s[%d]%s(): Unable to get valid Brevix Profile values\n",
               __FILE__, __LINE__, __func__);
        print_error(ERROR_INTERNAL);
    }
    CGI_cleanup();
    return EXIT_STATUS_ANSWERED;
}
