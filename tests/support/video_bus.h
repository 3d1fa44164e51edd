// A private message bus and the project's video service on it, for tests of
// the video service client. Nothing here touches the machine's system bus:
// the client is pointed at the private bus with DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace brevix_test {

// A dbus-daemon of its own, listening on a socket in a fresh folder.
class private_bus {
public:
    private_bus();  // makes the folder; the address is known from here on
    private_bus(const private_bus &) = delete;
    private_bus &operator=(const private_bus &) = delete;
    ~private_bus();  // stops the daemon and removes the folder

    // start: runs the daemon and waits until it accepts connections.
    bool start(std::string *why);
    const std::string &address() const { return address_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// The video service (platform/video_service_sim) on a bus.
class video_service {
public:
    video_service() = default;
    video_service(const video_service &) = delete;
    video_service &operator=(const video_service &) = delete;
    ~video_service();  // stops the service

    // start: runs the service with options on the bus at address and waits
    // until it owns its name. The report goes to a file in dir.
    bool start(const std::string &address, const std::string &dir,
               const std::vector<std::string> &options, std::string *why);
    // report: every line the service reported so far.
    std::vector<std::string> report() const;
    // count: how many report lines are line; count_prefix: how many start
    // with prefix.
    int count(const std::string &line) const;
    int count_prefix(const std::string &prefix) const;

private:
    std::string report_path_;
    pid_t pid_ = -1;
};

// The environment of a client process on the bus at address: the bus as its
// system bus, and the sanitizer and GLib allocator settings of this test.
std::vector<std::string> client_env(const std::string &address);

// split_lines: text cut at line feeds, without them.
std::vector<std::string> split_lines(const std::string &text);

}  // namespace brevix_test
