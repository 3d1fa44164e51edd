// A request with a body (a POST): the program answers it as any other, and
// reads what is left of the body before it exits, never more than
// CONTENT_LENGTH bytes. Apache's mod_cgid runs a CGI with its standard input
// and output on one socket: a body left unread there resets the socket when
// the program exits, and the web server cuts the answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "expected_documents.h"
#include "run_program.h"

namespace {

using brevix_test::c_strings;
using brevix_test::cgi_env;
using brevix_test::emulator_prefix;

const std::string PROFILE_LIST = PROFILE_LIST_DOCUMENT;

// start_request: forks the CGI for a request of method with CONTENT_LENGTH
// content_length (none when null), its stdin and stdout on the descriptors
// given; returns its pid.
pid_t start_request(const char *method, const char *content_length, int in, int out,
                    bool ignore_sigpipe = false)
{
    std::vector<std::string> env = cgi_env("schemaversion=1.3");
    for (std::string &entry : env) {
        if (entry.rfind("REQUEST_METHOD=", 0) == 0)
            entry = std::string("REQUEST_METHOD=") + method;
    }
    if (content_length != nullptr) {
        env.push_back(std::string("CONTENT_LENGTH=") + content_length);
        env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    std::vector<std::string> argv_texts = emulator_prefix();
    argv_texts.push_back(LIST_PROFILES);
    std::vector<char *> argv = c_strings(argv_texts);
    std::vector<char *> envp = c_strings(env);
    const pid_t pid = fork();
    if (pid == 0) {
        if (ignore_sigpipe)
            signal(SIGPIPE, SIG_IGN);  // kept across exec, as some web servers start a CGI
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

pid_t start_post(const char *content_length, int in, int out)
{
    return start_request("POST", content_length, in, out);
}

int exit_status_of(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// read_to_end: everything that fd gives up to its end; *error is the errno
// of a read that failed before the end (0 when it ended cleanly).
std::string read_to_end(int fd, int *error)
{
    std::string text;
    char buffer[65536];
    *error = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            return text;
        else if (errno != EINTR) {
            *error = errno;
            return text;
        }
    }
}

struct socket_run {
    int exit_status = -1;
    std::string out;
    int read_error = 0;
    size_t body_sent = 0;
};

// post_on_one_socket: the request as mod_cgid hands it over: one socket for
// stdin and stdout, the body written while the answer is read.
socket_run post_on_one_socket(const std::string &body)
{
    socket_run run;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return run;
    const std::string length = std::to_string(body.size());
    const pid_t pid = start_post(length.c_str(), pair[1], pair[1]);
    close(pair[1]);
    std::thread writer([&] {
        while (run.body_sent < body.size()) {
            const ssize_t n = send(pair[0], body.data() + run.body_sent,
                                   body.size() - run.body_sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            run.body_sent += static_cast<size_t>(n);
        }
    });
    run.out = read_to_end(pair[0], &run.read_error);
    run.exit_status = exit_status_of(pid);
    writer.join();
    close(pair[0]);
    return run;
}

TEST(RequestBody, OneSocketForBodyAndAnswerEndsCleanly)
{
    // A form's few bytes, and a body larger than the socket's buffers.
    for (const size_t size : {size_t{21}, size_t{1} << 20}) {
        const std::string body(size, 'b');
        const socket_run run = post_on_one_socket(body);
        EXPECT_EQ(run.exit_status, 0) << size;
        EXPECT_EQ(run.read_error, 0) << size << ": " << strerror(run.read_error);
        EXPECT_EQ(run.body_sent, body.size()) << size;
        EXPECT_EQ(run.out, PROFILE_LIST) << size;
    }
}

// A POST without a usable length is drained to the end of its input; a GET
// or HEAD then has no body, so the GET rows show which texts are lengths.
TEST(RequestBody, ReadsAtMostContentLengthBytes)
{
    const std::string body = "schemaversion=2&a=b";  // a body never changes the answer
    struct length_case {
        const char *method;
        const char *content_length;  // null: none
        size_t want_left;            // bytes of the body that the program leaves
    };
    const size_t all = body.size();
    const length_case cases[] = {
        {"POST", "5", all - 5},
        {"POST", "1", all - 1},
        {"POST", "19", 0},
        {"POST", "1000", 0},  // the body ends first: the program does not wait for more
        {"POST", "0", all},
        {"POST", nullptr, 0},
        {"POST", "", 0},
        {"POST", "5x", 0},
        {"POST", "18446744073709551616", 0},  // 2^64: no length (to the end), never 0
        {"DELETE", nullptr, 0},  // any method but GET and HEAD may carry a body
        {"PUT", nullptr, 0},
        {"OPTIONS", nullptr, 0},
        {"GET", "5", all - 5},
        {"GET", "1", all - 1},
        {"GET", "18446744073709551615", 0},  // the largest length
        {"GET", "18446744073709551614", 0},
        {"GET", "18446744073709551610", 0},
        {"GET", "18446744073709551600", 0},
        {"GET", "17000000000000000000", 0},
        {"GET", "10000000000000000000", 0},
        {"GET", nullptr, all},
        {"HEAD", nullptr, all},
        {"GET", "0", all},
        {"GET", "", all},
        {"GET", "-5", all},
        {"GET", "+5", all},
        {"GET", " 5", all},
        {"GET", "5x", all},
        {"GET", "5\xe9", all},
        {"GET", "0x10", all},
        {"GET", "18446744073709551619", all},  // 2^64 + 3: no length, never 3
        {"GET", "18446744073709551621", all},  // 2^64 + 5
        {"GET", "99999999999999999999999", all},
    };
    for (const length_case &c : cases) {
        const std::string name =
            std::string(c.method) + " " + (c.content_length ? c.content_length : "(none)");
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        close(in[1]);
        const pid_t pid = start_request(c.method, c.content_length, in[0], out[1]);
        close(out[1]);
        int error = 0;
        const std::string want = strcmp(c.method, "HEAD") == 0 ? CGI_HEADER_TEXT : PROFILE_LIST;
        EXPECT_EQ(read_to_end(out[0], &error), want) << name;
        EXPECT_EQ(exit_status_of(pid), 0) << name;
        EXPECT_EQ(read_to_end(in[0], &error).size(), c.want_left) << name;
        close(in[0]);
        close(out[0]);
    }
}

// Standard input is the write end of the pipe that standard output writes
// ("0>&1"): there is no body to read, and the answer stays in the pipe for
// its reader, who here reads only once the program has ended.
TEST(RequestBody, LeavesItsAnswerInThePipeThatStandardInputWrites)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_post("100000", out[1], out[1]);
    close(out[1]);
    EXPECT_EQ(exit_status_of(pid), 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    int error = 0;
    EXPECT_EQ(read_to_end(out[0], &error), PROFILE_LIST);
    EXPECT_LT(took.count(), 1.5) << "waited for a body on a descriptor open for writing";
    close(out[0]);
}

// A client that declares a body and sends only part of it, holding the
// connection: the answer reaches it whole while the program waits, and the
// program ends after the drain's bound (2 s), not when the client lets go.
TEST(RequestBody, AnswersWholeAndEndsSoonWhenTheBodyStalls)
{
    for (const char *content_length : {"100", static_cast<const char *>(nullptr)}) {
        const std::string name = content_length ? content_length : "(none)";
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(write(in[1], "abc", 3), 3);
        const pid_t pid = start_post(content_length, in[0], out[1]);
        close(out[1]);
        // The whole document, read while the program still runs.
        std::string answer;
        char buffer[4096];
        while (answer.size() < PROFILE_LIST.size()) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(answer, PROFILE_LIST) << name;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << name << ": ended before its drain";
        // It must be gone within 10 s (the bound and a slow start).
        pid_t ended = 0;
        for (int i = 0; i < 200 && ended == 0; ++i) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0)
                usleep(50 * 1000);
        }
        EXPECT_EQ(ended, pid) << name << ": still waiting for the body after 10 s";
        if (ended != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(in[1]);
        close(in[0]);
        close(out[0]);
    }
}

// The client has gone before the answer's end (a closed pipe, SIGPIPE
// ignored) or standard output refuses it: nothing is left to deliver, so the
// program does not wait for the body that the client declared.
TEST(RequestBody, EndsAtOnceWhenStandardOutputHasFailed)
{
    struct failed_case {
        const char *method;
        bool gone;  // the client's pipe closed, or /dev/full
    };
    for (const failed_case c : {failed_case{"POST", true}, failed_case{"POST", false},
                                failed_case{"HEAD", false}}) {
        const bool gone = c.gone;
        const std::string name = std::string(c.method) + (gone ? ", client gone" : ", output full");
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ASSERT_EQ(write(in[1], "abc", 3), 3);
        close(out[0]);  // no reader: every write fails with EPIPE
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = start_request(c.method, "100", in[0], gone ? out[1] : full, true);
        close(out[1]);
        close(full);
        const int status = exit_status_of(pid);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 0) << name;
        EXPECT_LT(took.count(), 1.5) << name << ": waited for a body nobody answers";
        close(in[1]);
        close(in[0]);
    }
}

}  // namespace
