#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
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
// A drain that runs into its bound ends within this (the bound, and a
// scheduler's slack).
constexpr double BOUND_AT_MOST = 2.5;

// save_request: captures a request of method with CONTENT_LENGTH
// content_length (none when null); CGI_save_env's result.
int save_request(const char *method, const char *content_length)
{
    std::vector<std::string> texts = {std::string("REQUEST_METHOD=") + method};
    if (content_length != nullptr)
        texts.push_back(std::string("CONTENT_LENGTH=") + content_length);
    std::vector<char *> envp;
    for (std::string &text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    return CGI_save_env(envp.data());
}

// drain: captures a request of method with CONTENT_LENGTH content_length
// (none when null), standard input on in, and times CGI_cleanup, which
// drains the body. Standard input is given back afterwards.
seconds drain(const char *method, const char *content_length, int in)
{
    const int saved = dup(STDIN_FILENO);
    dup2(in, STDIN_FILENO);
    const bool captured = save_request(method, content_length) == 0;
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

// open_descriptors: the open descriptors below 256, found without opening
// any (so also where no descriptor can be opened).
std::vector<int> open_descriptors()
{
    std::vector<int> open;
    for (int fd = 0; fd < 256; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            open.push_back(fd);
    }
    return open;
}

// exit_within: waits up to limit seconds for the child pid to end, and
// kills it then. Its exit status, or -1 when it was killed or ended by a
// signal.
int exit_within(pid_t pid, double limit)
{
    const auto until = std::chrono::steady_clock::now() + seconds(limit);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int bytes_waiting(int fd)
{
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// wait_for_bytes: waits up to limit seconds for fd to hold count bytes
// unread (a terminal passes on what its other side writes a moment later);
// how many it holds then.
int wait_for_bytes(int fd, int count, double limit)
{
    const auto until = std::chrono::steady_clock::now() + seconds(limit);
    while (bytes_waiting(fd) != count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return bytes_waiting(fd);
}

bool has_controlling_terminal()
{
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;  // ENXIO: none
    close(tty);
    return true;
}

std::string temp_folder()
{
    const char *folder = getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// The kinds of standard input that the drain meets.
enum class input_kind { pipe, socket, seqpacket, terminal, pipe_write_end, fifo_path };

// An input for a drain in a child: drained becomes the child's descriptor
// 0, the test writes the body to feed and sees what is left of it on watch.
struct drain_input {
    int drained = -1, feed = -1, watch = -1;
    std::vector<int> fds;  // closed with the input
    ~drain_input()
    {
        for (int fd : fds)
            close(fd);
    }
};

bool make_input(input_kind kind, drain_input *in)
{
    int ends[2];
    switch (kind) {
    case input_kind::pipe:
    case input_kind::pipe_write_end:
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        in->fds = {ends[0], ends[1]};
        in->drained = kind == input_kind::pipe ? ends[0] : ends[1];
        in->feed = ends[1];
        in->watch = ends[0];
        return true;
    case input_kind::socket:
    case input_kind::seqpacket:
        if (socketpair(AF_UNIX,
                       (kind == input_kind::socket ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC,
                       0, ends) != 0)
            return false;
        in->fds = {ends[0], ends[1]};
        in->drained = in->watch = ends[1];
        in->feed = ends[0];
        return true;
    case input_kind::terminal: {
        // The slave side of a pseudo-terminal, raw: each byte readable as
        // it comes, no echo.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            return false;
        in->fds = {master};
        if (grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            return false;
        in->fds.push_back(slave);
        termios raw {};
        if (tcgetattr(slave, &raw) != 0)
            return false;
        cfmakeraw(&raw);
        if (tcsetattr(slave, TCSANOW, &raw) != 0)
            return false;
        in->drained = in->watch = slave;
        in->feed = master;
        return true;
    }
    case input_kind::fifo_path: {
        // A descriptor that names a FIFO (O_PATH), open for neither reading
        // nor writing; the test writes into the FIFO through one of its own.
        const std::string path = temp_folder() + "/cgiparser-test-fifo-" + std::to_string(getpid());
        if (mkfifo(path.c_str(), 0600) != 0)
            return false;
        const int both = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const int named = open(path.c_str(), O_PATH | O_CLOEXEC);
        unlink(path.c_str());
        for (int fd : {both, named}) {
            if (fd >= 0)
                in->fds.push_back(fd);
        }
        in->drained = named;
        in->feed = in->watch = both;
        return both >= 0 && named >= 0;
    }
    }
    return false;
}

// What a child that drained reports of its descriptor 0.
struct drain_report {
    int flags_before = -2, flags_after = -2;  // F_GETFL, -1 when closed
    bool same_descriptors = false;
    bool controlling_terminal = true;
};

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

// reopened_flags: the status flags of the descriptor other than 0 that the
// process pid holds on the file of its descriptor 0 (a description opened
// anew), or -1 when it holds none.
int reopened_flags(pid_t pid)
{
    const std::string process = "/proc/" + std::to_string(pid);
    char input[PATH_MAX], other[PATH_MAX];
    const ssize_t length = readlink((process + "/fd/0").c_str(), input, sizeof input);
    if (length <= 0)
        return -1;
    for (int fd = 1; fd < 256; ++fd) {
        const std::string name = std::to_string(fd);
        if (readlink((process + "/fd/" + name).c_str(), other, sizeof other) != length ||
            memcmp(other, input, static_cast<size_t>(length)) != 0)
            continue;
        std::ifstream info(process + "/fdinfo/" + name);
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) == 0)
                return std::stoi(line.substr(6), nullptr, 8);
        }
    }
    return -1;
}

// Each kind of standard input through the drain of a body of 4 bytes, in a
// child that leads a session of its own: the test writes one byte, and once
// the drain has taken it, the other three and three more, keeping the input
// open. Where there is a body to read, the drain takes exactly it and ends
// as soon as it is whole; where there is none (descriptor 0 open for
// writing only, naming a file without opening it, or closed after the
// capture) or no way to wait for it (no descriptor left for poll), it ends
// at once and leaves the byte. While it waits, the drain reads through a
// non-blocking description: one of its own, opened anew through /proc,
// which leaves descriptor 0's alone; or, where that cannot be (a socket;
// any input without /proc), descriptor 0's own, made non-blocking.
// Afterwards descriptor 0 has the status flags it had, no descriptor is
// left behind, and the process has taken no controlling terminal.
TEST(CgiCleanup, DrainsEachKindOfInputAndLeavesItAsItWas)
{
    enum class room { as_is, no_proc, no_descriptors, closed_after_capture };
    enum class through { own, shared, nothing };  // what the drain reads through
    struct input_case {
        const char *name;
        input_kind kind;
        int added_flags;  // set on the input before the drain
        room left;
        through reads;
    };
    const input_case cases[] = {
        {"pipe", input_kind::pipe, 0, room::as_is, through::own},
        {"pipe, non-blocking", input_kind::pipe, O_NONBLOCK, room::as_is, through::own},
        {"pipe, O_APPEND", input_kind::pipe, O_APPEND, room::as_is, through::own},
        {"socket", input_kind::socket, 0, room::as_is, through::shared},
        {"socket, non-blocking", input_kind::socket, O_NONBLOCK, room::as_is, through::shared},
        {"socket, O_APPEND", input_kind::socket, O_APPEND, room::as_is, through::shared},
        {"SOCK_SEQPACKET socket", input_kind::seqpacket, 0, room::as_is, through::shared},
        {"terminal", input_kind::terminal, 0, room::as_is, through::own},
        {"pipe without /proc", input_kind::pipe, 0, room::no_proc, through::shared},
        {"pipe without /proc, non-blocking", input_kind::pipe, O_NONBLOCK, room::no_proc,
         through::shared},
        {"pipe without /proc, O_APPEND", input_kind::pipe, O_APPEND, room::no_proc, through::shared},
        {"pipe, RLIMIT_NOFILE 0", input_kind::pipe, 0, room::no_descriptors, through::nothing},
        {"socket, RLIMIT_NOFILE 0", input_kind::socket, 0, room::no_descriptors, through::nothing},
        {"the write end of a pipe", input_kind::pipe_write_end, 0, room::as_is, through::nothing},
        {"O_PATH of a FIFO", input_kind::fifo_path, 0, room::as_is, through::nothing},
        {"closed after the capture", input_kind::pipe, 0, room::closed_after_capture,
         through::nothing},
    };
    for (const input_case &c : cases) {
        drain_input in;
        ASSERT_TRUE(make_input(c.kind, &in)) << c.name << ": " << strerror(errno);
        if (c.added_flags != 0)
            ASSERT_EQ(fcntl(in.drained, F_SETFL, fcntl(in.drained, F_GETFL) | c.added_flags), 0)
                << c.name;
        int report_ends[2];
        ASSERT_EQ(pipe2(report_ends, O_CLOEXEC), 0);
        write_all(in.feed, "a");
        ASSERT_EQ(wait_for_bytes(in.watch, 1, 1.5), 1) << c.name;
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setsid() < 0)
                _exit(3);
            if (c.left == room::no_proc)
                brevix_test::hide_proc();
            dup2(in.drained, STDIN_FILENO);
            for (int fd : in.fds)
                close(fd);  // descriptor 0 is the child's only one on the input
            if (save_request("POST", "4") != 0)
                _exit(2);
            if (c.left == room::closed_after_capture)
                close(STDIN_FILENO);
            drain_report report;
            report.flags_before = fcntl(STDIN_FILENO, F_GETFL);
            const std::vector<int> before = open_descriptors();
            rlimit limit {};
            getrlimit(RLIMIT_NOFILE, &limit);
            if (c.left == room::no_descriptors) {
                const rlimit none = {0, limit.rlim_max};
                if (setrlimit(RLIMIT_NOFILE, &none) != 0)
                    _exit(4);
            }
            CGI_cleanup();
            setrlimit(RLIMIT_NOFILE, &limit);
            report.flags_after = fcntl(STDIN_FILENO, F_GETFL);
            report.same_descriptors = open_descriptors() == before;
            report.controlling_terminal = has_controlling_terminal();
            _exit(write(report_ends[1], &report, sizeof report) == sizeof report ? 0 : 5);
        }
        close(report_ends[1]);
        auto start = std::chrono::steady_clock::now();
        if (c.reads != through::nothing) {
            // The drain waits for the rest once it has taken the first byte.
            siginfo_t ended {};
            while (bytes_waiting(in.watch) != 0 &&
                   std::chrono::steady_clock::now() - start < seconds(1.5) &&
                   waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   ended.si_pid == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const bool unprivileged =
                ended.si_pid != 0 && ended.si_code == CLD_EXITED && ended.si_status == 125;
            if (unprivileged) {
                // It could not hide /proc: skipped below.
            } else if (ended.si_pid == 0 && bytes_waiting(in.watch) == 0) {
                const int shared = fcntl(in.drained, F_GETFL);
                const int own = reopened_flags(pid);
                const bool was_nonblocking = (c.added_flags & O_NONBLOCK) != 0;
                EXPECT_EQ((shared & O_NONBLOCK) != 0, c.reads == through::shared || was_nonblocking)
                    << c.name << ": descriptor 0 non-blocking during the drain";
                EXPECT_EQ(own >= 0, c.reads == through::own)
                    << c.name << ": a description of the drain's own";
                if (own >= 0)
                    EXPECT_NE(own & O_NONBLOCK, 0) << c.name << ": the drain's own description";
            } else {
                ADD_FAILURE() << c.name << ": the drain did not take the first byte within 1.5 s";
            }
            start = std::chrono::steady_clock::now();
            write_all(in.feed, "bcd");
            write_all(in.feed, "XYZ");
        }
        const int status = exit_within(pid, 5);
        const seconds took = std::chrono::steady_clock::now() - start;
        drain_report report;
        const bool reported = read(report_ends[0], &report, sizeof report) == sizeof report;
        close(report_ends[0]);
        if (status == 125) {
            std::cout << c.name << ": skipped, no /proc to hide here (root only)\n";
            continue;
        }
        ASSERT_EQ(status, 0) << c.name;
        ASSERT_TRUE(reported) << c.name;
        EXPECT_LT(took.count(), AT_ONCE) << c.name << ": the drain waited";
        const int left = c.reads != through::nothing ? 3 : 1;
        EXPECT_EQ(wait_for_bytes(in.watch, left, 0.5), left) << c.name << ": bytes left unread";
        EXPECT_EQ(report.flags_after, report.flags_before) << c.name << ": descriptor 0's flags";
        EXPECT_TRUE(report.same_descriptors) << c.name << ": a descriptor opened or closed";
        EXPECT_FALSE(report.controlling_terminal) << c.name << ": a controlling terminal taken";
    }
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
        EXPECT_LT(took.count(), BOUND_AT_MOST) << name << ": past the 2 s bound";
        if (!c.trickle)
            EXPECT_EQ(unread(body.read), "") << name << ": what came is drained";
    }
}

// A body far larger than any pipe's buffer, all of it there within the
// bound, is drained whole: only the time bounds the drain.
TEST(CgiCleanup, DrainsABodyOfAnySizeThatArrivesWithinItsBound)
{
    constexpr size_t size = 24 * 1024 * 1024;
    const std::string length = std::to_string(size);
    for (const char *content_length : {length.c_str(), static_cast<const char *>(nullptr)}) {
        const std::string name = content_length ? content_length : "(no length)";
        pipe_ends body;
        ASSERT_GE(body.read, 0);
        std::thread writer([&] {
            write_all(body.write, std::string(size, 'b') + (content_length ? "XYZ" : ""));
            body.close_write();
        });
        drain("POST", content_length, body.read);
        const std::string left = unread(body.read);  // before the join: a short drain leaves the writer blocked
        writer.join();
        EXPECT_EQ(left.size(), content_length ? 3 : 0) << name;
    }
}

// Data always ready: the deadline alone ends the drain, with a length too
// large to reach or without one, on /dev/zero, never empty, and on a pipe
// that the test keeps full. The drains run at once, each in a child that is
// killed after 8 s, so that a drain without a bound fails the test instead
// of hanging it.
TEST(CgiCleanup, EndsAnEndlessBodyAtItsTimeBound)
{
    struct endless_case {
        const char *name;
        bool zero;                   // /dev/zero, or a pipe
        const char *content_length;  // null: none
    };
    const endless_case cases[] = {
        {"/dev/zero, no length", true, nullptr},
        {"/dev/zero, 2^64 - 1", true, "18446744073709551615"},
        {"pipe, no length", false, nullptr},
        {"pipe, 2^64 - 1", false, "18446744073709551615"},
    };
    struct running {
        pid_t pid = -1;
        int feed = -1, read = -1;
        double took = -1;
    };
    std::vector<running> all(std::size(cases));
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
        running &r = all[i];
        if (cases[i].zero) {
            r.read = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        } else {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            r.read = ends[0];
            r.feed = ends[1];
            // The test holds the read end too: a write never fails, and never
            // waits for room.
            fcntl(r.feed, F_SETFL, O_NONBLOCK);
        }
        ASSERT_GE(r.read, 0);
        r.pid = fork();
        ASSERT_GE(r.pid, 0);
        if (r.pid == 0) {
            dup2(r.read, STDIN_FILENO);
            if (save_request("POST", cases[i].content_length) != 0)
                _exit(2);
            CGI_cleanup();
            _exit(0);
        }
    }
    const std::string chunk(65536, 'e');
    for (size_t left = all.size(); left > 0 && std::chrono::steady_clock::now() - start < seconds(8);) {
        std::vector<pollfd> room;
        for (const running &r : all) {
            if (r.feed >= 0 && r.took < 0)
                room.push_back({r.feed, POLLOUT, 0});
        }
        if (poll(room.data(), room.size(), 10) > 0) {
            for (const pollfd &out : room) {
                if ((out.revents & POLLOUT) != 0 && write(out.fd, chunk.data(), chunk.size()) < 0) {
                }
            }
        }
        for (running &r : all) {
            int status = 0;
            if (r.took < 0 && waitpid(r.pid, &status, WNOHANG) == r.pid) {
                r.took = seconds(std::chrono::steady_clock::now() - start).count();
                --left;
            }
        }
    }
    for (size_t i = 0; i < all.size(); ++i) {
        running &r = all[i];
        if (r.took < 0) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
        close(r.read);
        if (r.feed >= 0)
            close(r.feed);
        EXPECT_GE(r.took, 1.5) << cases[i].name << ": ended before its bound, or still reading after 8 s";
        EXPECT_LT(r.took, BOUND_AT_MOST) << cases[i].name << ": past the 2 s bound";
    }
}

// A request without a body: CGI_cleanup neither flushes standard output
// (fully buffered on a pipe) nor opens or reads standard input (a file
// with bytes in it, watched for both).
TEST(CgiCleanup, TouchesNeitherOutputNorInputWithoutABody)
{
    std::string name_template = temp_folder() + "/cgiparser-test-input-XXXXXX";
    const int file = mkstemp(name_template.data());
    const char *path = name_template.c_str();
    ASSERT_GE(file, 0);
    write_all(file, "abc");
    close(file);
    struct no_body_case {
        const char *method;
        const char *content_length;
    };
    for (const no_body_case &c : {no_body_case{"GET", nullptr}, no_body_case{"HEAD", nullptr},
                                  no_body_case{"POST", "0"}}) {
        const std::string name = std::string(c.method) + (c.content_length ? " 0" : "");
        pipe_ends out;
        ASSERT_GE(out.read, 0);
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int in = open(path, O_RDONLY);
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out.write, STDOUT_FILENO) < 0 ||
                watch < 0 || inotify_add_watch(watch, path, IN_OPEN | IN_ACCESS) < 0)
                _exit(2);
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            fputs("the document\n", stdout);
            if (save_request(c.method, c.content_length) != 0)
                _exit(3);
            CGI_cleanup();
            char events[4096];
            _exit(read(watch, events, sizeof events) > 0 ? 1 : 0);  // no flush on the way out
        }
        out.close_write();
        EXPECT_EQ(unread(out.read), "") << name << ": standard output flushed";
        EXPECT_EQ(exit_within(pid, 5), 0) << name << ": 1: standard input opened or read";
    }
    unlink(path);
}

// The drain flushes what the program wrote before it waits for the body: a
// stalled body does not hold the document back.
TEST(CgiCleanup, FlushesStandardOutputBeforeItWaitsForTheBody)
{
    pipe_ends body, out;
    ASSERT_GE(body.read, 0);
    ASSERT_GE(out.read, 0);
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out.write, STDOUT_FILENO);
        fputs("the document\n", stdout);  // into the buffer of a pipe's stream
        std::string method = "REQUEST_METHOD=POST", length = "CONTENT_LENGTH=100";
        char *envp[] = {method.data(), length.data(), nullptr};
        dup2(body.read, STDIN_FILENO);
        if (CGI_save_env(envp) != 0)
            _exit(2);
        CGI_cleanup();
        fflush(stdout);
        _exit(0);
    }
    out.close_write();
    pollfd ready = {out.read, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 1000), 1) << "nothing written within 1 s of the drain's start";
    char text[64] = {};
    EXPECT_GT(read(out.read, text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "the document\n");
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the drain ended before its bound";
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Another process reads the same input: poll says readable, the other
// reader takes the byte, and a read that waited would wait for the next
// byte, or for the writer to close. The writer sends a byte every 10 ms for
// 0.5 s, then holds its end silent. Sixteen drains at once, on pipes and on
// sockets (as mod_cgid hands over), each beside its own second reader, so
// that the race is met: each drain must run until its bound (a lost race is
// no end of the body) and end by it, and spin on no failed read.
TEST(CgiCleanup, KeepsItsTimeBoundWhenAnotherProcessReadsTheSameInput)
{
    constexpr int rounds = 16;
    struct round {
        int read = -1, write = -1;
        pid_t drainer = -1, reader = -1;
        double took = -1;
        double cpu = 0;
    };
    std::vector<round> all(rounds);
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
        int ends[2];
        const int made = i % 2 == 0 ? pipe2(ends, O_CLOEXEC)
                                    : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        ASSERT_EQ(made, 0);
        all[i].read = ends[0];
        all[i].write = ends[1];
    }
    for (round &r : all) {
        r.reader = fork();
        ASSERT_GE(r.reader, 0);
        if (r.reader == 0) {
            for (round &other : all)
                close(other.write);  // the writer's close alone ends the body
            char byte;
            while (read(r.read, &byte, 1) != 0) {
            }
            _exit(0);
        }
        r.drainer = fork();
        ASSERT_GE(r.drainer, 0);
        if (r.drainer == 0) {
            for (round &other : all)
                close(other.write);
            dup2(r.read, STDIN_FILENO);
            std::string method = "REQUEST_METHOD=POST", length = "CONTENT_LENGTH=100000";
            char *envp[] = {method.data(), length.data(), nullptr};
            if (CGI_save_env(envp) != 0)
                _exit(2);
            CGI_cleanup();
            _exit(0);
        }
    }
    for (int i = 0; i < 50; ++i) {
        for (round &r : all)
            write_all(r.write, "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Wait up to 5 s for the drains; a read that waits ends only when the
    // writer closes, after that.
    int left = rounds;
    while (left > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        for (round &r : all) {
            int status = 0;
            rusage usage {};
            if (r.took < 0 && wait4(r.drainer, &status, WNOHANG, &usage) == r.drainer) {
                r.took = seconds(std::chrono::steady_clock::now() - start).count();
                r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                --left;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (round &r : all)
        close(r.write);
    for (round &r : all) {
        int status = 0;
        if (r.took < 0) {
            kill(r.drainer, SIGKILL);
            waitpid(r.drainer, &status, 0);
        }
        waitpid(r.reader, &status, 0);
        close(r.read);
    }
    for (int i = 0; i < rounds; ++i) {
        const round &r = all[i];
        EXPECT_GE(r.took, 0) << "drain " << i << ": still reading after 5 s";
        if (r.took < 0)
            continue;
        EXPECT_GE(r.took, 1.5) << "drain " << i << ": gave up before its bound";
        EXPECT_LT(r.took, BOUND_AT_MOST + 0.5) << "drain " << i << ": past the 2 s bound";
        EXPECT_LT(r.cpu, 0.5) << "drain " << i << ": busy while it waited";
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

// descriptor_1_is: what standard output has become, in words.
std::string descriptor_1_is(dev_t null_device)
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0)
        return "closed";
    if (S_ISCHR(status.st_mode) && status.st_rdev == null_device)
        return "/dev/null";
    if (S_ISFIFO(status.st_mode))
        return "a pipe";
    return write(STDOUT_FILENO, "x", 1) < 0 ? "refusing writes" : "something else";
}

// CGI_xml_setup's result, and what then reaches standard output of the
// header and of a body written after it (as the writer does, which never
// looks at the result): a HEAD request's body never goes out, whether there
// is a /dev/null to send it to or not, and even when no descriptor at all
// can be opened. Standard output is fully buffered, as on a pipe. Then what
// descriptor 1 is (the sink: /dev/null where there is one), and that no
// other descriptor is left open once the request is done, also when the
// caller closed descriptor 0 after the capture (the sink is opened there).
TEST(CgiXmlSetup, HoldsBackTheBodyOfAHeadRequestOnEveryPath)
{
    const std::string header = "Content-Type: text/xml; charset=utf-8\n\n";
    const std::string body = "<body/>\n";
    enum output { to_pipe, to_full };
    enum room { as_is, no_dev, no_descriptor, no_input };
    struct setup_case {
        const char *name;
        const char *method;
        output out;
        room left;
        int want_result;
        std::string want_out;           // what a pipe receives
        const char *want_descriptor_1;  // what descriptor 1 is afterwards
    };
    const setup_case cases[] = {
        {"GET", "GET", to_pipe, as_is, 0, header + body, "a pipe"},
        {"HEAD", "HEAD", to_pipe, as_is, 0, header, "/dev/null"},
        {"HEAD without /dev/null", "HEAD", to_pipe, no_dev, 0, header, "refusing writes"},
        {"HEAD, no descriptor to open", "HEAD", to_pipe, no_descriptor, -1, header, "closed"},
        {"HEAD, output full", "HEAD", to_full, as_is, -1, "", "/dev/null"},
        {"HEAD, descriptor 0 closed after the capture", "HEAD", to_pipe, no_input, 0, header,
         "/dev/null"},
        // Buffered, a GET's header meets the full device at the writer's flush.
        {"GET, output full", "GET", to_full, as_is, 0, "", "refusing writes"},
    };
    struct stat null_status {};
    ASSERT_EQ(stat("/dev/null", &null_status), 0);
    for (const setup_case &c : cases) {
        pipe_ends out, report;
        ASSERT_GE(out.read, 0);
        ASSERT_GE(report.read, 0);
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int target = c.out == to_pipe ? out.write : open("/dev/full", O_WRONLY);
            if (target < 0 || dup2(target, STDOUT_FILENO) < 0)
                _exit(2);
            close(out.write);
            close(out.read);
            close(report.read);
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            if (c.left == no_dev)
                brevix_test::hide_dev_null();
            std::vector<int> before = open_descriptors();
            // The capture has the sink (before the confinement would refuse it).
            if (c.left == no_descriptor) {
                const rlimit three = {3, 3};  // descriptors 0 to 2, no other
                if (setrlimit(RLIMIT_NOFILE, &three) != 0)
                    _exit(4);
            }
            std::string method = std::string("REQUEST_METHOD=") + c.method;
            char *envp[] = {method.data(), nullptr};
            if (CGI_save_env(envp) != 0)
                _exit(3);
            if (c.left == no_input) {
                close(STDIN_FILENO);
                before.erase(std::remove(before.begin(), before.end(), 0), before.end());
            }
            const int result = CGI_xml_setup();
            fputs(body.c_str(), stdout);
            fflush(stdout);
            CGI_cleanup();
            std::string what = descriptor_1_is(null_status.st_rdev);
            std::vector<int> after = open_descriptors();
            before.erase(std::remove(before.begin(), before.end(), 1), before.end());
            after.erase(std::remove(after.begin(), after.end(), 1), after.end());
            if (after != before)
                what += ", a descriptor left open";
            write_all(report.write, what);
            _exit(100 + result);
        }
        out.close_write();
        report.close_write();
        const std::string got = unread(out.read);
        const std::string what = unread(report.read);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == 125) {
            std::cout << c.name << ": skipped, no empty /dev here (root only)\n";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status) - 100, c.want_result) << c.name << ": CGI_xml_setup's result";
        if (c.out == to_pipe)
            EXPECT_EQ(got, c.want_out) << c.name;
        EXPECT_EQ(what, c.want_descriptor_1) << c.name << ": descriptor 1 afterwards";
    }
}

}  // namespace
