// The built CGI, run as a web server runs it, checked byte for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "dev_log.h"
#include "expected_documents.h"
#include "run_program.h"
#include "test_config.h"

namespace {

using brevix_test::cgi_env;
using brevix_test::program_options;
using brevix_test::program_result;
using brevix_test::run_program;
using brevix_test::stdout_mode;

const std::string PROFILE_LIST = PROFILE_LIST_DOCUMENT;
const std::string INVALID_VERSION = INVALID_VERSION_DOCUMENT;
const std::string INTERNAL_ERROR = INTERNAL_ERROR_DOCUMENT;

// The program is a parameter so that the same request can go to the normal build and to the one
// without profiles. Query and output mode are the only other things that vary.
program_result request(const char *program, const std::string &query,
                       stdout_mode out = stdout_mode::capture)
{
    program_options options;
    options.env = cgi_env(query);
    options.out = out;
    return run_program(program, options);
}

TEST(ListProfiles, AnswersEachQueryWithItsDocument)
{
    struct query_case {
        const char *query;
        // The rows refer to the document strings above instead of each holding a copy.
        const std::string &want;
    };
    // Versions are compared as decoded text, not as numbers: "1%2E3" becomes "1.3" and is
    // accepted, while "1.30" is refused although it is numerically equal. A plus sign decodes to a
    // space, so "+1.3" is refused as well. A missing parameter means the list, but a present one
    // with empty text is an invalid version.
    const query_case cases[] = {
        {"", PROFILE_LIST},
        {"schemaversion=1", PROFILE_LIST},
        {"schemaversion=1.3", PROFILE_LIST},
        {"channel=2&schemaversion=1.3&action=set", PROFILE_LIST},  // other parameters ignored
        {"channel=quad&strength=50", PROFILE_LIST},
        {"schemaversion=1%2E3", PROFILE_LIST},
        {"schemaversion=1&schemaversion=2", PROFILE_LIST},         // the first one decides
        {"schemaversion=1.2", INVALID_VERSION},
        {"schemaversion=1.1", INVALID_VERSION},
        {"schemaversion=1.0", INVALID_VERSION},
        {"schemaversion=2", INVALID_VERSION},
        {"schemaversion=1.30", INVALID_VERSION},
        {"schemaversion=+1.3", INVALID_VERSION},                   // a leading space
        {"schemaversion=%201.3", INVALID_VERSION},
        {"schemaversion=", INVALID_VERSION},                       // empty text
        {"schemaversion", INVALID_VERSION},
        {"schemaversion=1%00", INVALID_VERSION},                   // never cut short at a NUL
        {"schemaversion=2&schemaversion=1", INVALID_VERSION},
    };
    for (const query_case &c : cases) {
        const program_result result = request(LIST_PROFILES, c.query);
        EXPECT_EQ(result.exit_status, 0) << c.query;
        EXPECT_EQ(result.out, c.want) << c.query;
        EXPECT_EQ(result.err, "") << c.query;
    }
}

TEST(ListProfiles, WritesNothingAndExitsWithMinusOneWhenNotStartedByAWebServer)
{
    program_options options;
    // The query is a good one and only REQUEST_METHOD is absent, so the refusal can't come from
    // the version check.
    options.env = {"QUERY_STRING=schemaversion=1.3", "PATH=/usr/bin:/bin"};
    const program_result result = run_program(LIST_PROFILES, options);
    // An exit status keeps the low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("REQUEST_METHOD is not set"), std::string::npos) << result.err;
}

TEST(ListProfiles, ExitsWithZeroWhenStandardOutputRefusesWrites)
{
    // Both the list and the version error are tried on each kind of broken output, as a lost
    // answer must not change the exit status for either.
    for (stdout_mode out : {stdout_mode::full, stdout_mode::closed}) {
        EXPECT_EQ(request(LIST_PROFILES, "schemaversion=1.3", out).exit_status, 0);
        EXPECT_EQ(request(LIST_PROFILES, "schemaversion=9", out).exit_status, 0);
    }
}

// The entry point's calls into the CGI library, as the scripted library tells them.
TEST(ListProfiles, CallsTheCgiLibraryInOrderAndCleansUpOnceOnEveryPath)
{
    struct script_case {
        const char *fail;   // the call that fails, or ""
        const char *value;  // what CGI_get_value yields, or null
        int want_status;
        const char *want_calls;
        bool want_document;
    };
    // A failing call ends the sequence, yet CGI_cleanup still comes last and once. CGI_xml_setup
    // appears only in the rows that write a document, and the version error for "1.2" takes the
    // same calls as the list.
    const script_case cases[] = {
        {"CGI_save_env", nullptr, 255, "CGI_save_env\nCGI_cleanup\n", false},
        {"CGI_get_query", nullptr, 255, "CGI_save_env\nCGI_get_query\nCGI_cleanup\n", false},
        {"", nullptr, 0,
         "CGI_save_env\nCGI_get_query\nCGI_get_value schemaversion\nCGI_xml_setup\nCGI_cleanup\n",
         true},
        {"", "1.2", 0,
         "CGI_save_env\nCGI_get_query\nCGI_get_value schemaversion\nCGI_xml_setup\nCGI_cleanup\n",
         true},
    };
    for (const script_case &c : cases) {
        program_options options;
        options.env = cgi_env("");
        options.env.push_back(std::string("SCRIPTED_CGI_FAIL=") + c.fail);
        // A null value leaves the variable unset, which stands for a request without the
        // parameter; an empty string would be a different case.
        if (c.value != nullptr)
            options.env.push_back(std::string("SCRIPTED_CGI_VALUE=") + c.value);
        const program_result result = run_program(LIST_PROFILES_SCRIPTED_CGI, options);
        EXPECT_EQ(result.exit_status, c.want_status) << c.fail;
        // The scripted library reports its calls on standard error. Comparing the whole text makes
        // an extra, repeated or reordered call fail, not just a missing one.
        EXPECT_EQ(result.err, c.want_calls) << c.fail;
        EXPECT_EQ(!result.out.empty(), c.want_document) << c.fail;
    }
}

TEST(ListProfiles, LogsAndAnswersErrorTenWhenNoProfileTableIsAvailable)
{
    // The log must be open before the program starts, or its record would have no receiver. Where
    // that can't be arranged the test is skipped, not failed.
    brevix_test::dev_log log;
    std::string why;
    if (!log.open(&why))
        GTEST_SKIP() << "no private /dev/log here: " << why;

    const program_result result = request(LIST_PROFILES_NO_PROFILES, "schemaversion=1.3");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, INTERNAL_ERROR);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    // A syslog priority is the facility times 8 plus the severity: user is 1 and error is 3, so
    // 11.
    EXPECT_EQ(records[0].priority, 8 * 1 + 3) << "user facility, error priority";
    EXPECT_EQ(records[0].ident, "list_profiles_no_profiles");
    // The line number in the message is looked up by file, function and text, so moving the
    // statement in the source needs no change here.
    EXPECT_EQ(records[0].message, "Error: src/list_profiles.cpp[" +
                                      std::to_string(brevix_test::log_statement_line(
                                          "src/list_profiles.cpp", "main",
                                          "Unable to get valid Brevix Profile values")) +
                                      "]main(): Unable to get valid Brevix Profile values\n");
}

TEST(ListProfiles, ChecksTheVersionBeforeLookingUpProfiles)
{
    brevix_test::dev_log log;
    std::string why;
    if (!log.open(&why))
        GTEST_SKIP() << "no private /dev/log here: " << why;

    // This build has no profiles, so a lookup made first would answer error 10 and leave a log
    // record. The version error together with an empty log shows that the lookup was never
    // reached.
    const program_result result = request(LIST_PROFILES_NO_PROFILES, "schemaversion=1.1");
    EXPECT_EQ(result.out, INVALID_VERSION);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
