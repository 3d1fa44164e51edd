#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cgiparser.h"

namespace {

// A captured request for query, released when the test is done with it.
// before: environment texts that stand ahead of the request's own.
class captured_query {
public:
    explicit captured_query(const std::string &query, bool with_method = true,
                            const std::vector<std::string> &before = {})
        : texts_(before)
    {
        if (with_method)
            texts_.push_back("REQUEST_METHOD=GET");
        texts_.push_back("QUERY_STRING=" + query);
        for (std::string &text : texts_)
            envp_.push_back(text.data());
        envp_.push_back(nullptr);
        saved_ = CGI_save_env(envp_.data());
        query_result_ = CGI_get_query();
    }
    ~captured_query() { CGI_cleanup(); }

    int saved() const { return saved_; }
    const cgi_query *query() const { return query_result_; }

private:
    std::vector<std::string> texts_;
    std::vector<char *> envp_;
    int saved_;
    const cgi_query *query_result_;
};

struct lookup_case {
    const char *query;
    const char *name;
    const char *want;  // null: no such parameter
};

TEST(CgiGetValue, DecodesFormEncodedPairs)
{
    const lookup_case cases[] = {
        {"schemaversion=1.3", "schemaversion", "1.3"},
        {"", "schemaversion", nullptr},
        {"channel=2", "schemaversion", nullptr},
        {"a=1&schemaversion=1&schemaversion=2", "schemaversion", "1"},  // the first one decides
        {"schemaversion", "schemaversion", ""},                         // a name without "="
        {"a&b&schemaversion=2&c&d", "schemaversion", "2"},              // names without "=" around
        {"a&b&schemaversion=2&c&d", "b", ""},
        {"a&b&schemaversion=2&c&d", "d", ""},
        {"schemaversion=", "schemaversion", ""},
        {"&&schemaversion=1.3&&", "schemaversion", "1.3"},              // empty pairs skipped
        {"=v", "", "v"},
        {"SchemaVersion=1.3", "schemaversion", nullptr},                // names match exactly
        {"schemaversio=1&schemaversionx=2", "schemaversion", nullptr},
        {"schema%76ersion=1%2E3", "schemaversion", "1.3"},              // names decode too
        {"a=b+c", "a", "b c"},
        {"a%2Bb=1", "a+b", "1"},
        {"a=%41%6a%6A", "a", "Ajj"},                                    // either case
        {"a=b=c", "a", "b=c"},                                          // the first "=" splits
        {"a=x%26y%3Dz", "a", "x&y=z"},                                  // escaped "&" and "=" stay inside
        {"a%3Db=1&a=2", "a=b", "1"},
        {"a=%252E", "a", "%2E"},                                        // decoded once only
        {"a=%zz", "a", "%zz"},
        {"a=%4", "a", "%4"},
        {"a=%", "a", "%"},
        {"a=%%41", "a", "%A"},
        {"a=% 41", "a", "% 41"},
        {"a=%4 1", "a", "%4 1"},
        {"a=%-9", "a", "%-9"},
        {"a=%+1", "a", "% 1"},       // no sign makes an escape; the "+" is still a space
        {"a=%0x1", "a", "%0x1"},
        {"a=1%00x", "a", "1%00x"},   // an encoded NUL: given back as sent
        {"a=1+%00", "a", "1+%00"},
        {"a=1%00%2E3", "a", "1%00%2E3"},  // the NUL decides even before another escape
        {"a=%00%41", "a", "%00%41"},
        {"a%00%41=1", "a", nullptr},
        {"a%00%41=1", "a%00%41", "1"},
        {"schemaversion%00=1.3", "schemaversion", nullptr},
        {"schemaversion%00=1.3", "schemaversion%00", "1.3"},
        {"a=%C3%A9", "a", "\xC3\xA9"},
        {"a=\xFF\x80", "a", "\xFF\x80"},
        {"a=%\xFF", "a", "%\xFF"},
        {"a=%0D%0AContent-Type:+x", "a", "\r\nContent-Type: x"},
        {"a=%3Cx%3E%26", "a", "<x>&"},
        {"%&%", "%", ""},                       // bytes below and above "&" in the pairs
        {"%=1&x%=2", "x%", "2"},
        {"\xC3\xA9&\xC3\xA9=2", "\xC3\xA9", ""},
        {"a=\xC3\xA9&\xC3\xA9=\xC3\xA9&b=3", "b", "3"},
    };
    for (const lookup_case &c : cases) {
        captured_query request(c.query);
        ASSERT_NE(request.query(), nullptr) << c.query;
        const char *have = CGI_get_value(c.name);
        if (c.want == nullptr)
            EXPECT_EQ(have, nullptr) << "query " << c.query << ", name " << c.name;
        else
            EXPECT_STREQ(have, c.want) << "query " << c.query << ", name " << c.name;
    }
}

TEST(CgiGetValue, HandlesQueriesAsLargeAsTheEnvironmentHolds)
{
    const std::string long_value(128 * 1024 - 64, 'v');
    {
        captured_query request("x=" + long_value + "&schemaversion=1");
        EXPECT_EQ(CGI_get_value("x"), long_value);
        EXPECT_STREQ(CGI_get_value("schemaversion"), "1");
    }
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    many += "schemaversion=1.3";
    {
        captured_query request(many);
        EXPECT_STREQ(CGI_get_value("p19999"), "19999");
        EXPECT_STREQ(CGI_get_value("schemaversion"), "1.3");
    }
    std::string bare;
    for (int i = 0; i < 20000; ++i)
        bare += "n" + std::to_string(i % 10) + "&";
    {
        captured_query request(bare + "schemaversion=1.3&" + bare + "last");
        EXPECT_STREQ(CGI_get_value("n9"), "");
        EXPECT_STREQ(CGI_get_value("schemaversion"), "1.3");
        EXPECT_STREQ(CGI_get_value("last"), "");
    }
    const std::string percents(100000, '%');
    {
        captured_query request("schemaversion=" + percents);
        EXPECT_EQ(CGI_get_value("schemaversion"), percents);
    }
    const std::string ampersands(100000, '&');
    {
        captured_query request(ampersands + "schemaversion=1" + ampersands);
        EXPECT_STREQ(CGI_get_value("schemaversion"), "1");
    }
}

// Names of the same length as the one looked up stand first, as web servers
// set them: CONTENT_TYPE and SERVER_ADMIN beside QUERY_STRING,
// REQUEST_SCHEME beside REQUEST_METHOD.
TEST(CgiSaveEnv, ReadsTheVariableAskedForPastOthersOfTheSameLength)
{
    const std::vector<std::string> before = {
        "CONTENT_TYPE=application/x-www-form-urlencoded", "SERVER_ADMIN=schemaversion=2",
        "REQUEST_SCHEME=http", "QUERY_STRINGS=schemaversion=3", "QUERY_STRIN=schemaversion=4"};
    captured_query request("schemaversion=1.3", /*with_method=*/true, before);
    ASSERT_EQ(request.saved(), 0);
    EXPECT_STREQ(CGI_get_value("schemaversion"), "1.3");
}

TEST(CgiSaveEnv, FailsWithALineOnStandardErrorWhenNotStartedByAWebServer)
{
    testing::internal::CaptureStderr();
    captured_query request("schemaversion=1", /*with_method=*/false,
                           {"REQUEST_SCHEME=http", "REQUEST_METHODS=GET"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(request.saved(), -1);
    EXPECT_EQ(request.query(), nullptr);
    EXPECT_EQ(CGI_get_value("schemaversion"), nullptr);
    EXPECT_NE(err.find("REQUEST_METHOD is not set"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(CgiSaveEnv, TreatsAMissingQueryStringAsAnEmptyQuery)
{
    std::string method = "REQUEST_METHOD=GET";
    char *envp[] = {method.data(), nullptr};
    ASSERT_EQ(CGI_save_env(envp), 0);
    EXPECT_NE(CGI_get_query(), nullptr);
    EXPECT_EQ(CGI_get_value("schemaversion"), nullptr);
    CGI_cleanup();
}

TEST(CgiSaveEnv, ReplacesTheRequestCapturedBefore)
{
    std::string method = "REQUEST_METHOD=GET", first = "QUERY_STRING=old=1&schemaversion=1",
                second = "QUERY_STRING=schemaversion=2";
    char *first_env[] = {method.data(), first.data(), nullptr};
    char *second_env[] = {method.data(), second.data(), nullptr};
    ASSERT_EQ(CGI_save_env(first_env), 0);
    ASSERT_NE(CGI_get_query(), nullptr);
    EXPECT_STREQ(CGI_get_value("schemaversion"), "1");
    // No CGI_cleanup between the two.
    ASSERT_EQ(CGI_save_env(second_env), 0);
    ASSERT_NE(CGI_get_query(), nullptr);
    EXPECT_STREQ(CGI_get_value("schemaversion"), "2");
    EXPECT_EQ(CGI_get_value("old"), nullptr);
    CGI_cleanup();
}

TEST(CgiGetValue, ReturnsNullForANullName)
{
    captured_query request("schemaversion=1.3&=empty");
    EXPECT_EQ(CGI_get_value(nullptr), nullptr);
    EXPECT_STREQ(CGI_get_value("schemaversion"), "1.3");
}

TEST(CgiCleanup, IsSafeBeforeAnyCaptureAndTwice)
{
    CGI_cleanup();
    {
        captured_query request("schemaversion=1.3");
        EXPECT_STREQ(CGI_get_value("schemaversion"), "1.3");
    }
    CGI_cleanup();
    EXPECT_EQ(CGI_get_value("schemaversion"), nullptr);
    EXPECT_EQ(CGI_get_query(), nullptr);
}

TEST(CgiXmlSetup, WritesTheXmlContentTypeAndTheEmptyLine)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(CGI_xml_setup(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Content-Type: text/xml; charset=utf-8\n\n");
}

// Unbuffered, the header meets the full device within the call (buffered, it
// would meet it at the writer's flush, whose result the writer returns).
TEST(CgiXmlSetup, ReturnsMinusOneWhenStandardOutputIsFull)
{
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
            _exit(2);
        setvbuf(stdout, nullptr, _IONBF, 0);
        _exit(CGI_xml_setup() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: CGI_xml_setup did not return -1; 2: no /dev/full";
}

}  // namespace
