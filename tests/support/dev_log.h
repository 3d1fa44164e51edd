// A stand-in for the system log, at the real path: /dev/log of this process
// (and of the children it starts) becomes a datagram socket that the test
// reads, inside a private mount namespace, so that nothing reaches the
// machine's own log and the program under test needs no change.
#pragma once

#include <string>
#include <vector>

namespace brevix_test {

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE".
struct log_record {
    int priority = -1;     // facility * 8 + severity
    std::string ident;
    std::string message;   // everything after "IDENT: ", unchanged
    std::string raw;
};

class dev_log {
public:
    dev_log() = default;
    dev_log(const dev_log &) = delete;
    dev_log &operator=(const dev_log &) = delete;
    ~dev_log();

    // open: points /dev/log at a fresh socket. Returns false, with the reason
    // in *why, where the process may not make a mount namespace (not root).
    bool open(std::string *why);

    // records: the datagrams that arrived, waiting up to wait_ms for the first.
    std::vector<log_record> records(int wait_ms = 200);

private:
    int fd_ = -1;
    std::string socket_path_;
};

// parse_log_record: splits one datagram; priority stays -1 when it is not in
// the syslog(3) form.
log_record parse_log_record(const std::string &datagram);

// log_statement_line: the line that the nth log statement (SYSLOG_ERROR)
// holding fragment in function of source (a path below the source tree)
// records, that is the line that names SYSLOG_ERROR; -1 when there is none.
int log_statement_line(const std::string &source, const std::string &function,
                       const std::string &fragment, int nth = 1);

}  // namespace brevix_test
