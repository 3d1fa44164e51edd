#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cgiparser.h"
#include "run_program.h"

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

// A closed standard output with no /dev/null to put there: the call fails
// with exactly the -1 its contract names (a caller may test for it).
TEST(CgiSaveEnv, ReturnsMinusOneWhenStandardOutputIsClosedAndDevNullCannotBeOpened)
{
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        brevix_test::hide_dev_null();
        close(STDOUT_FILENO);
        std::string method = "REQUEST_METHOD=GET";
        char *envp[] = {method.data(), nullptr};
        _exit(100 + CGI_save_env(envp));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125)
        GTEST_SKIP() << "no empty /dev here (root only)";
    EXPECT_EQ(WEXITSTATUS(status) - 100, -1) << "CGI_save_env's result";
}

// ---- The drain of the request body in CGI_cleanup.

using seconds = std::chrono::duration<double>;

// The drain's time bound is 2 s: a drain that ends at the end of its input or
// at a failed read takes far less.
constexpr double AT_ONCE = 1.0;

// drain: captures a request of method with CONTENT_LENGTH content_length
// (none when null), standard input on in, and times CGI_cleanup, which
// drains the body. Standard input is given back afterwards.
seconds drain(const char *method, const char *content_length, int in)
{
    std::vector<std::string> texts = {std::string("REQUEST_METHOD=") + method};
    if (content_length != nullptr)
        texts.push_back(std::string("CONTENT_LENGTH=") + content_length);
    std::vector<char *> envp;
    for (std::string &text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const int saved = dup(STDIN_FILENO);
    dup2(in, STDIN_FILENO);
    const bool captured = CGI_save_env(envp.data()) == 0;
    const auto start = std::chrono::steady_clock::now();
    CGI_cleanup();
    const seconds took = std::chrono::steady_clock::now() - start;
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_TRUE(captured);
    return took;
}

// unread: what is left in the pipe after the drain (its writer closed).
std::string unread(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return text;
}

struct pipe_ends {
    int read = -1, write = -1;
    pipe_ends()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    void close_write()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
    ~pipe_ends()
    {
        close_write();
        if (read >= 0)
            close(read);
    }
};

void write_all(int fd, const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

volatile sig_atomic_t interruptions = 0;
void count_interruption(int) { interruptions = interruptions + 1; }

// A body of 10 bytes that comes in two pieces, one byte and, after a pause,
// the rest and 3 bytes more; with interrupt, a signal whose handler does
// not restart calls reaches the draining thread during the pause.
TEST(CgiCleanup, DrainsABodyThatArrivesInPiecesAlsoAcrossASignal)
{
    struct sigaction action {}, old {};
    action.sa_handler = count_interruption;  // no SA_RESTART: a waiting call fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    struct piece_case {
        const char *method;
        const char *content_length;
        bool interrupt;
        const char *want_left;
    };
    const piece_case cases[] = {
        {"POST", "10", false, "XYZ"},
        {"POST", nullptr, false, ""},  // no length: to the end of input
        {"POST", "10", true, "XYZ"},
        {"POST", nullptr, true, ""},
        {"GET", "10", true, "XYZ"},
    };
    for (const piece_case &c : cases) {
        const std::string name = std::string(c.method) + " " +
                                 (c.content_length ? c.content_length : "(no length)") +
                                 (c.interrupt ? ", interrupted" : "");
        pipe_ends body;
        ASSERT_GE(body.read, 0);
        write_all(body.write, "a");
        interruptions = 0;
        const pthread_t drainer = pthread_self();
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (c.interrupt)
                pthread_kill(drainer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            write_all(body.write, "bcdefghijXYZ");
            body.close_write();
        });
        const seconds took = drain(c.method, c.content_length, body.read);
        writer.join();
        EXPECT_EQ(unread(body.read), c.want_left) << name;
        EXPECT_LT(took.count(), AT_ONCE + 0.4) << name << ": waited for the bound";
        if (c.interrupt)
            EXPECT_GT(interruptions, 0) << name << ": the signal came too late";
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// A file descriptor that poll() calls readable and whose reads fail.
TEST(CgiCleanup, EndsTheDrainAtOnceWhenAReadFails)
{
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read: EISDIR
    ASSERT_GE(directory, 0);
    // The stat file of a process that is gone: read gives ESRCH.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    const int gone = open(("/proc/" + std::to_string(child) + "/stat").c_str(),
                          O_RDONLY | O_CLOEXEC);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GE(gone, 0);
    char probe;
    ASSERT_EQ(read(gone, &probe, 1), -1);
    ASSERT_EQ(errno, ESRCH);

    for (const auto &[fd, what] : {std::pair{directory, "a directory"},
                                   std::pair{gone, "a process's file, the process gone"}}) {
        for (const char *content_length : {"100", static_cast<const char *>(nullptr)}) {
            const seconds took = drain("POST", content_length, fd);
            EXPECT_LT(took.count(), AT_ONCE)
                << what << ", CONTENT_LENGTH " << (content_length ? content_length : "none");
        }
    }
    close(directory);
    close(gone);
}

// The client declares more than it sends and holds the connection, or sends
// a body without a length a byte now and then: the drain gives up after its
// time bound either way. The writer lets go after 8 s, so that a drain
// without a bound fails the test instead of hanging it.
TEST(CgiCleanup, GivesUpOnAStalledOrTricklingBodyAfterItsTimeBound)
{
    struct slow_case {
        const char *content_length;  // null: none
        bool trickle;                // a byte every 100 ms, or nothing more
    };
    for (const slow_case &c : {slow_case{"100", false}, slow_case{nullptr, true}}) {
        const std::string name = c.trickle ? "no length, a byte every 100 ms" : "100, stalled";
        pipe_ends body;
        ASSERT_GE(body.read, 0);
        write_all(body.write, "abc");
        std::atomic<bool> drained{false};
        std::thread holder([&] {
            for (int i = 0; i < 160 && !drained; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (c.trickle && i % 2 == 1)
                    write_all(body.write, "t");
            }
            body.close_write();
        });
        const seconds took = drain("POST", c.content_length, body.read);
        drained = true;
        holder.join();
        EXPECT_GE(took.count(), 1.5) << name << ": a slow client is given its time";
        EXPECT_LT(took.count(), 5.0) << name;
        if (!c.trickle)
            EXPECT_EQ(unread(body.read), "") << name << ": what came is drained";
    }
}

// An endless body, with or without a length, is drained up to 8 MiB only.
TEST(CgiCleanup, DrainsAtMostItsBoundInBytes)
{
    constexpr size_t bound = 8 * 1024 * 1024;
    for (const char *content_length : {"18446744073709551615", static_cast<const char *>(nullptr)}) {
        const std::string name = content_length ? content_length : "(no length)";
        pipe_ends body;
        ASSERT_GE(body.read, 0);
        std::thread writer([&] {
            write_all(body.write, std::string(bound, 'b') + "XYZ");
            body.close_write();
        });
        drain("POST", content_length, body.read);
        writer.join();
        EXPECT_EQ(unread(body.read), "XYZ") << name;
    }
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
