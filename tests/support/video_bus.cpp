/*
 * Starts a private dbus-daemon and the simulated video service as child processes and reads back
 * what the service recorded. Both start methods fork, exec the program and block in read_until
 * until the child's pipe carries its ready text, so a true result means that the child can be
 * used. The service is given the address of a started bus and a folder for its report file, which
 * is read afresh on each query. The destructors end the children through stop.
 */
#include "video_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "run_program.h"
#include "test_config.h"

namespace brevix_test {

namespace {

// The configuration of a test's bus, with @LISTEN@ for its address.
constexpr const char BUS_CONFIG_TEMPLATE[] = BREVIX_SOURCE_DIR "/tests/support/private_bus.conf";

// stop: ends the child pid (one of ours) and reaps it.
void stop(pid_t pid)
{
    // A pid of -1 means that nothing was started; passed to kill, it would signal every process
    // that the user may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Polls for up to 2 s (100 rounds of 20 ms) so that the child can clean up; one that ignores
    // SIGTERM is then killed, and the last waitpid blocks until it is reaped.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(20 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// read_until: reads fd, the read end of a child's pipe, until marker has
// come (true) or the child closed it or stayed silent for 10 s (false).
// Closes fd.
bool read_until(int fd, const std::string &marker)
{
    std::string out;
    pollfd ready = {fd, POLLIN, 0};
    // The search runs over all text so far, so a marker split between two reads is still found;
    // the 10 s start again with each piece that arrives.
    while (out.find(marker) == std::string::npos && poll(&ready, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out.find(marker) != std::string::npos;
}

}  // namespace

private_bus::private_bus()
{
    char dir_template[] = "/tmp/brevix-bus-XXXXXX";
    if (mkdtemp(dir_template) != nullptr)
        dir_ = dir_template;
    address_ = "unix:path=" + dir_ + "/bus";
}

private_bus::~private_bus()
{
    stop(pid_);
    if (!dir_.empty()) {
        const std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0) {
        }
    }
}

bool private_bus::start(std::string *why)
{
    if (dir_.empty()) {
        *why = "mkdtemp failed";
        return false;
    }
    std::ifstream template_file(BUS_CONFIG_TEMPLATE);
    std::stringstream template_text;
    template_text << template_file.rdbuf();
    std::string config = template_text.str();
    const size_t listen = config.find("@LISTEN@");
    if (listen == std::string::npos) {
        *why = std::string("no @LISTEN@ in ") + BUS_CONFIG_TEMPLATE;
        return false;
    }
    config.replace(listen, 8, address_);
    const std::string config_path = dir_ + "/bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon is forked.
    std::ofstream(config_path) << config;

    // The daemon prints its address once it accepts connections.
    int ready[2];
    // A plain pipe without close-on-exec: the daemon writes its address to the inherited ready[1],
    // whose number it gets in --print-address.
    if (pipe(ready) != 0) {
        *why = "pipe failed";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        const int null_fd = open("/dev/null", O_RDWR);
        const int log_fd = open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog",
               ("--config-file=" + config_path).c_str(),
               ("--print-address=" + std::to_string(ready[1])).c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    // Without this close the parent would itself hold the pipe open, and a daemon that exits early
    // would show only as 10 s of silence.
    close(ready[1]);
    if (!read_until(ready[0], "\n")) {
        *why = "dbus-daemon did not come up (is it installed?); see " + dir_ + "/bus.log";
        return false;
    }
    return true;
}

video_service::~video_service()
{
    stop(pid_);
}

bool video_service::start(const std::string &address, const std::string &dir,
                          const std::vector<std::string> &options, std::string *why)
{
    // Each start in this process gets its own report name, so a later service in the same folder
    // begins without the lines of an earlier one.
    static int serial = 0;
    report_path_ = dir + "/report-" + std::to_string(++serial);
    std::vector<std::string> argv_texts = emulator_prefix();
    argv_texts.push_back(VIDEO_SERVICE_SIM);
    argv_texts.insert(argv_texts.end(), {"--address", address, "--report", report_path_});
    argv_texts.insert(argv_texts.end(), options.begin(), options.end());
    std::vector<char *> argv = c_strings(argv_texts);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copy, so only the service's standard output keeps the
        // pipe open after exec.
        dup2(ready[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    if (!read_until(ready[0], "ready\n")) {
        *why = "the video service did not come up";
        return false;
    }
    return true;
}

std::vector<std::string> video_service::report() const
{
    std::ifstream in(report_path_);
    std::stringstream text;
    text << in.rdbuf();
    return split_lines(text.str());
}

int video_service::count(const std::string &line) const
{
    int n = 0;
    for (const std::string &reported : report())
        n += reported == line;
    return n;
}

int video_service::count_prefix(const std::string &prefix) const
{
    int n = 0;
    for (const std::string &line : report())
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::vector<std::string> client_env(const std::string &address)
{
    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address};
    for (const char *name :
         {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "G_SLICE", "G_DEBUG"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line feed adds no empty line, but an empty line before it stays: "7\n\n" gives "7"
    // and "".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace brevix_test
