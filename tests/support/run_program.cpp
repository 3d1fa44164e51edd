/*
 * Starts a program in a child process with an empty standard input, gathers what it writes and
 * reports how it ended. Its words and environment are laid out as C arrays before the fork; the
 * child then sets up its descriptors, runs the optional hook and calls exec. The parent drains
 * both pipes together until they close or the deadline passes, then reaps the child. The hooks
 * that hide a folder run between fork and exec, so their mounts affect the child and not the test.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_config.h"

namespace brevix_test {

std::vector<std::string> emulator_prefix()
{
    std::vector<std::string> words;
    std::istringstream in(BREVIX_TEST_EMULATOR);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

namespace {

// cover_with_tmpfs: for a child process: an empty tmpfs over folder, in a
// mount namespace of its own, so that hidden can no longer be opened; exits
// 125, saying why on standard error, where the process may not make one (not
// root).
void cover_with_tmpfs(const char *folder, const char *hidden)
{
    // The order counts: the new namespace comes first, then its mounts are made private so that
    // the tmpfs does not spread back to the parent's namespace. The chain stops at the first
    // failure, whose errno goes into the message.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", folder, "tmpfs", 0, nullptr) != 0) {
        const std::string why =
            std::string("cannot hide ") + hidden + ": " + strerror(errno) + "\n";
        if (write(STDERR_FILENO, why.data(), why.size()) < 0) {
        }
        _exit(125);
    }
}

}  // namespace

void hide_dev_null()
{
    cover_with_tmpfs("/dev", "/dev/null");
}

void hide_proc()
{
    cover_with_tmpfs("/proc", "/proc");
}

std::vector<std::string> cgi_env(const std::string &query)
{
    return {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=" + query,
            "SERVER_PROTOCOL=HTTP/1.1", "SCRIPT_NAME=/cgi-bin/list_profiles.cgi",
            "PATH=/usr/bin:/bin"};
}

std::vector<char *> c_strings(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (std::string &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

program_result run_program(const std::string &path, const program_options &options)
{
    std::vector<std::string> argv_texts;
    if (!options.native)
        argv_texts = emulator_prefix();
    argv_texts.push_back(path);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_texts = options.env;
    std::vector<char *> argv = c_strings(argv_texts);
    std::vector<char *> envp = c_strings(env_texts);

    // dup2 clears close-on-exec on its copies, so the program keeps descriptors 1 and 2 but not
    // the pipe ends themselves.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {};

    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input first: opened after a closed standard output, it
        // would take descriptor 1 and leave it open.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        switch (options.out) {
        case stdout_mode::capture:
            dup2(out_pipe[1], STDOUT_FILENO);
            break;
        case stdout_mode::closed:
            close(STDOUT_FILENO);
            break;
        case stdout_mode::full: {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
            break;
        }
        }
        dup2(err_pipe[1], STDERR_FILENO);
        // Runs after the redirections: its messages reach result.err, and /dev/null is already
        // open when hide_dev_null covers /dev.
        if (options.in_child != nullptr)
            options.in_child();
        execve(argv[0][0] == '/' ? argv[0] : path.c_str(), argv.data(), envp.data());
        if (errno == ENOENT || argv[0][0] != '/')
            execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Without these two closes the parent would itself hold the pipes open for writing, and read
    // would never return 0.
    close(out_pipe[1]);
    close(err_pipe[1]);

    program_result result;
    const time_t deadline = time(nullptr) + options.timeout_seconds;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // Whole seconds are compared with >, and poll may sleep 500 ms, so a limit of 60 can take
        // a little over 61 seconds to fire.
        if (time(nullptr) > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 500) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the other pipe is still served.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline gives signal 9 and leaves exit_status at -1; a failed exec
    // gives exit_status 127.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

}  // namespace brevix_test
