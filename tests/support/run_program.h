// Runs one of the project's programs as a child process, the way a web
// server runs a CGI: a given environment, standard output captured (or
// closed, or full), standard error captured. Cross builds run the child
// under the emulator that CTest uses.
#pragma once

#include <string>
#include <vector>

namespace brevix_test {

enum class stdout_mode { capture, closed, full };

struct program_options {
    std::vector<std::string> args;       // after argv[0]
    std::vector<std::string> env;        // "NAME=value"; the whole environment
    stdout_mode out = stdout_mode::capture;
    int timeout_seconds = 60;
    bool native = false;                 // a host tool: never under the emulator
    void (*in_child)() = nullptr;        // called in the child right before exec
};

struct program_result {
    int exit_status = -1;   // 0..255 when the child exited
    int signal = 0;         // the signal that ended the child, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// run_program: runs path with options and waits for it. The child's
// environment is exactly options.env.
program_result run_program(const std::string &path, const program_options &options);

// emulator_prefix: the command words that run a program of this build (empty
// for a native build).
std::vector<std::string> emulator_prefix();

// c_strings: pointers to texts' characters, ended by null, for exec; valid
// while texts lives unchanged.
std::vector<char *> c_strings(std::vector<std::string> &texts);

// hide_dev_null: for a child process: an empty /dev in a mount namespace of
// its own, so that /dev/null cannot be opened. Exits 125, saying why on
// standard error, where the process may not make one (not root).
void hide_dev_null();

// hide_proc: the same for /proc: an empty folder in its place, so that no
// /proc/self path can be opened.
void hide_proc();

// cgi_env: the environment of a GET request for the CGI, with the query.
std::vector<std::string> cgi_env(const std::string &query);

}  // namespace brevix_test
