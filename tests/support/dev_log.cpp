/*
 * Diverts this process's system log to a datagram socket in a temporary directory and parses what
 * arrives there. open creates the directory, covers /dev with a private tmpfs the first time,
 * binds the socket and points /dev/log at it; records then drains the socket. Later objects reuse
 * that /dev and move the link, so the one opened last gets the messages. log_statement_line works
 * on source text alone and finds the line of a log statement.
 */
#include "dev_log.h"

#include "test_config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace brevix_test {

namespace {

// The private /dev: a tmpfs whose entries link to the real ones, but for
// "log". Made once per process; later sockets only move the link.
bool make_private_dev(const std::string &dir, std::string *why)
{
    // Set only after the mounts have succeeded, so a failed attempt is tried again by the next
    // open.
    static bool made = false;
    if (made)
        return true;
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // Mounts can propagate between namespaces; without this step, the ones made below could reach
    // the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("make / private: ") + strerror(errno);
        return false;
    }
    const std::string real_dev = dir + "/dev";
    mkdir(real_dev.c_str(), 0755);
    // The order matters: the tmpfs covers /dev, so the real one must be bound elsewhere first for
    // the links to have a target.
    if (mount("/dev", real_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("mount a private /dev: ") + strerror(errno);
        return false;
    }
    if (DIR *entries = opendir(real_dev.c_str())) {
        while (dirent *entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "log")
                continue;
            symlink((real_dev + "/" + name).c_str(), ("/dev/" + name).c_str());
        }
        closedir(entries);
    }
    made = true;
    return true;
}

}  // namespace

dev_log::~dev_log()
{
    if (fd_ >= 0)
        close(fd_);
    closelog();
    // Only the socket's file is removed. The first object's directory also carries the bind mount
    // that the links in /dev lead to.
    if (!dir_.empty())
        unlink((dir_ + "/log").c_str());
}

bool dev_log::open(std::string *why)
{
    char dir_template[] = "/tmp/brevix-dev-log-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    dir_ = dir_template;
    if (!make_private_dev(dir_, why))
        return false;

    const std::string socket_path = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated.
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *why = std::string("bind the log socket: ") + strerror(errno);
        return false;
    }
    // symlink fails if the name exists, as it does after an earlier open. On the first open there
    // is nothing to remove, so the result is ignored.
    unlink("/dev/log");
    if (symlink(socket_path.c_str(), "/dev/log") != 0) {
        *why = std::string("link /dev/log: ") + strerror(errno);
        return false;
    }
    // syslog(3) keeps its connection: the next line must find the new socket.
    closelog();
    return true;
}

std::vector<log_record> dev_log::records(int wait_ms)
{
    std::vector<log_record> result;
    if (fd_ < 0)
        return result;
    pollfd ready = {fd_, POLLIN, 0};
    int wait = wait_ms;
    // The first wait lasts up to wait_ms, later ones 50 ms, so reading ends at the first pause
    // after a message.
    while (poll(&ready, 1, wait) > 0) {
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            break;
        result.push_back(parse_log_record(std::string(buffer, static_cast<size_t>(n))));
        wait = 50;
    }
    return result;
}

log_record parse_log_record(const std::string &datagram)
{
    // Group 3, the optional process number in brackets, is matched but not kept. The message uses
    // [\s\S] because a dot would stop at a line break.
    static const std::regex form(R"(^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^:\[ ]+)(\[[0-9]+\])?: ([\s\S]*)$)");
    log_record record;
    record.raw = datagram;
    std::smatch match;
    if (std::regex_match(datagram, match, form)) {
        record.priority = std::atoi(match[1].str().c_str());
        record.ident = match[2];
        record.message = match[4];
    }
    return record;
}

int log_statement_line(const std::string &source, const std::string &function,
                       const std::string &fragment, int nth)
{
    std::ifstream in(BREVIX_SOURCE_DIR "/" + source);
    std::string current;
    int statement = 0;  // the line naming SYSLOG_ERROR of the statement open here, or 0
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const size_t paren = line.find('(');
        // Takes a line as a function header if it starts in the first column, has a parenthesis
        // and does not end in a semicolon. The name is read backwards from the first parenthesis.
        if (!line.empty() && !isspace(static_cast<unsigned char>(line[0])) &&
            paren != std::string::npos && line.back() != ';') {
            size_t start = paren;
            while (start > 0 && (isalnum(static_cast<unsigned char>(line[start - 1])) ||
                                 line[start - 1] == '_'))
                --start;
            current = line.substr(start, paren - start);
        }
        if (current == function && line.find("SYSLOG_ERROR(") != std::string::npos)
            statement = number;
        // The fragment may stand on a later line than SYSLOG_ERROR, so the statement's first line
        // is returned. nth drops by one for each matching line.
        if (statement != 0 && line.find(fragment) != std::string::npos && --nth == 0)
            return statement;
        const size_t last = line.find_last_not_of(" \t");
        if (last != std::string::npos && line[last] == ';')
            statement = 0;
    }
    return -1;
}

}  // namespace brevix_test
