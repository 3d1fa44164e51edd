// A request with a body (a POST): the program answers it as any other, and
// reads what is left of the body before it exits, never more than
// CONTENT_LENGTH bytes. Apache's mod_cgid runs a CGI with its standard input
// and output on one socket: a body left unread there resets the socket when
// the program exits, and the web server cuts the answer.
#include <gtest/gtest.h>

#include <cerrno>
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

// start_post: forks the CGI for a POST with CONTENT_LENGTH content_length
// (none when null), its stdin and stdout on the descriptors given; returns
// its pid.
pid_t start_post(const char *content_length, int in, int out)
{
    std::vector<std::string> env = cgi_env("schemaversion=1.3");
    for (std::string &entry : env) {
        if (entry.rfind("REQUEST_METHOD=", 0) == 0)
            entry = "REQUEST_METHOD=POST";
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
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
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

TEST(RequestBody, ReadsAtMostContentLengthBytes)
{
    const std::string body = "schemaversion=2&a=b";  // a body never changes the answer
    struct length_case {
        const char *content_length;  // null: none
        size_t want_left;            // bytes of the body that the program leaves
    };
    const length_case cases[] = {
        {"5", body.size() - 5},
        {"19", 0},
        {"1000", 0},  // the body ends first: the program does not wait for more
        {nullptr, body.size()},
        {"0", body.size()},
        {"", body.size()},
        {"-5", body.size()},
        {"+5", body.size()},
        {" 5", body.size()},
        {"5x", body.size()},
        {"0x10", body.size()},
        {"99999999999999999999999", body.size()},
    };
    for (const length_case &c : cases) {
        const std::string name = c.content_length ? c.content_length : "(none)";
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        close(in[1]);
        const pid_t pid = start_post(c.content_length, in[0], out[1]);
        close(out[1]);
        int error = 0;
        EXPECT_EQ(read_to_end(out[0], &error), PROFILE_LIST) << name;
        EXPECT_EQ(exit_status_of(pid), 0) << name;
        EXPECT_EQ(read_to_end(in[0], &error).size(), c.want_left) << name;
        close(in[0]);
        close(out[0]);
    }
}

}  // namespace
