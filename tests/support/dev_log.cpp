#include "dev_log.h"

#include "test_config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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
// "log", and which holds the log sockets too, so that nothing of the test's
// stays behind on the machine's file systems. The real /dev, with what is
// mounted on it (pts, shm), is bound at /dev/.real, taken through a
// descriptor opened before the tmpfs covers it; the recursive bind copies
// that tmpfs too (it is mounted on the real /dev), and the copy, the top one
// at /dev/.real, is taken away again. Made once per process; later sockets
// only move the link.
constexpr const char REAL_DEV[] = "/dev/.real";

bool make_private_dev(std::string *why)
{
    static bool made = false;
    if (made)
        return true;
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("make / private: ") + strerror(errno);
        return false;
    }
    const int real_dev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string real_dev_path = "/proc/self/fd/" + std::to_string(real_dev);
    const bool mounted = real_dev >= 0 && mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0 &&
                         mkdir(REAL_DEV, 0755) == 0 &&
                         mount(real_dev_path.c_str(), REAL_DEV, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                         umount2(REAL_DEV, MNT_DETACH) == 0;
    if (real_dev >= 0)
        close(real_dev);
    if (!mounted) {
        *why = std::string("mount a private /dev: ") + strerror(errno);
        return false;
    }
    if (DIR *entries = opendir(REAL_DEV)) {
        while (dirent *entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "log")
                continue;
            symlink((std::string(REAL_DEV) + "/" + name).c_str(), ("/dev/" + name).c_str());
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
    if (!socket_path_.empty())
        unlink(socket_path_.c_str());
}

bool dev_log::open(std::string *why)
{
    if (!make_private_dev(why))
        return false;
    // A path of its own for each socket: a record sent to an earlier one
    // never reaches this one.
    static int sockets = 0;
    socket_path_ = "/dev/.log-" + std::to_string(++sockets);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *why = std::string("bind the log socket: ") + strerror(errno);
        return false;
    }
    unlink("/dev/log");
    if (symlink(socket_path_.c_str(), "/dev/log") != 0) {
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
