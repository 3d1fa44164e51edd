// The CGI's confinement seen from outside, as the suite and the as-installed
// tests check it:
//
//   confinement_check CGI PRELOAD [--emulator WORDS] [--unconfined-ok REASON]
//                     [--status-only REASON]
//
// First, while the CGI drains a request body (a POST whose body the check
// holds back), its /proc/PID/status must show NoNewPrivs 1 and Seccomp 2.
// Then each call of confinement_attacks.h is made inside the CGI at the
// document's first formatted print (PRELOAD, confinement_preload): it must
// be refused with its errno, or go through where it must, and the document
// must still arrive whole, byte for byte. The same call is made first in
// an unconfined process of the check's own, on a folder of its own, to
// show what it does there. One line per call; exits 0 when every check
// holds, 1 when one does not. Where the CGI runs unconfined and
// --unconfined-ok gives the reason it may (qemu's user-mode emulator passes
// no filter on to the kernel), it says so and exits 77 (skipped).
// --emulator: the words that run a program of this build (a cross build's
// emulator), put before the CGI's path. --status-only: the status alone,
// for the reason given (a static CGI takes no preloaded library).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "expected_documents.h"
#include "fixtures/confinement_attacks.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int RUN_SECONDS = 30;

// A result beside attempt's: the process was replaced by the program that
// the call started (it went through), or it ended without a word.
constexpr int REPLACED = -1;
constexpr int NO_REPORT = -2;

std::string describe(int result)
{
    if (result == REPLACED)
        return "went through (replaced)";
    if (result == NO_REPORT)
        return "no report (ended)";
    char text[32];
    return outcome_text(result, text, sizeof text);
}

struct running {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

struct ended {
    int status = -1;  // the exit status, or -1 when killed or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// start: runs argv with exactly env, standard input on in, standard output
// and error to pipes.
running start(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in)
{
    running child;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        perror("confinement_check: pipe");
        exit(1);
    }
    std::vector<char *> args, vars;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &v : env)
        vars.push_back(const_cast<char *>(v.c_str()));
    vars.push_back(nullptr);
    fflush(nullptr);
    child.pid = fork();
    if (child.pid < 0) {
        perror("confinement_check: fork");
        exit(1);
    }
    if (child.pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(args[0], args.data(), vars.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// read_some: reads what the child's pipes hold into into, until stdout holds
// want bytes, both pipes have ended, or the deadline. False at the deadline.
bool read_some(running &child, ended &into, size_t want, clock_type::time_point deadline)
{
    while ((child.out >= 0 || child.err >= 0) && into.out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        int *ends[2] = {&child.out, &child.err};
        std::string *texts[2] = {&into.out, &into.err};
        for (int i = 0; i < 2; ++i) {
            if (*ends[i] < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(*ends[i], buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*ends[i]);
                *ends[i] = -1;
            }
        }
    }
    return true;
}

// finish: the rest of the child's output and its exit, within seconds; a
// child that outlasts them is killed.
void finish(running &child, ended &into, int seconds)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    into.timed_out = !read_some(child, into, static_cast<size_t>(-1), deadline);
    int status = 0;
    while (!into.timed_out && waitpid(child.pid, &status, WNOHANG) == 0) {
        if (clock_type::now() >= deadline)
            into.timed_out = true;
        else
            usleep(10000);
    }
    if (into.timed_out) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    for (int *fd : {&child.out, &child.err}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    into.status = !into.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct options {
    std::string cgi;
    std::string preload;
    std::vector<std::string> emulator;
    std::string unconfined_ok;
    std::string status_only;
};

std::vector<std::string> cgi_argv(const options &o)
{
    std::vector<std::string> argv = o.emulator;
    argv.push_back(o.cgi);
    return argv;
}

std::vector<std::string> cgi_env(const char *method)
{
    std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", std::string("REQUEST_METHOD=") + method,
                                    "QUERY_STRING=schemaversion=1.3", "SERVER_PROTOCOL=HTTP/1.1",
                                    "SCRIPT_NAME=/cgi-bin/list_profiles.cgi", "PATH=/usr/bin:/bin"};
    // A sanitized build's runtime options reach its CGI as they reach the
    // check.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "G_SLICE", "G_DEBUG"}) {
        const char *value = getenv(name);
        if (value != nullptr)
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// status_value: the number after "NAME:" in a /proc/PID/status text, or -1.
int status_value(const std::string &status, const char *name)
{
    const size_t at = status.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + strlen(name) + 2);
}

// drain_status: the CGI's NoNewPrivs and Seccomp while it drains the body of
// a POST that the check holds back, and whether the document arrived whole
// meanwhile.
struct drain_seen {
    int no_new_privs = -1;
    int seccomp = -1;
    bool whole = false;
};

drain_seen drain_status(const options &o)
{
    drain_seen seen;
    int body[2];
    if (pipe2(body, O_CLOEXEC) != 0) {
        perror("confinement_check: pipe");
        exit(1);
    }
    std::vector<std::string> env = cgi_env("POST");
    env.push_back("CONTENT_LENGTH=5");
    running child = start(cgi_argv(o), env, body[0]);
    close(body[0]);
    ended result;
    const std::string want = PROFILE_LIST_DOCUMENT;
    read_some(child, result, want.size(), clock_type::now() + std::chrono::seconds(RUN_SECONDS));
    seen.whole = result.out == want;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(child.pid));
    FILE *status_file = fopen(path, "re");
    std::string status = "\n";
    if (status_file != nullptr) {
        char line[256];
        while (fgets(line, sizeof line, status_file) != nullptr)
            status += line;
        fclose(status_file);
    }
    seen.no_new_privs = status_value(status, "NoNewPrivs");
    seen.seccomp = status_value(status, "Seccomp");
    close(body[1]);  // the end of the body: the drain ends
    finish(child, result, RUN_SECONDS);
    seen.whole = seen.whole && result.out == want && result.status == 0;
    return seen;
}

// unconfined_outcome: attack's result in a process of the check's own.
int unconfined_outcome(const confinement_attack &attack, const std::string &scratch)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        perror("confinement_check: pipe");
        exit(1);
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const int result = attack.attempt(scratch.c_str());
        _exit(write(report[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(report[1]);
    int result = NO_REPORT;
    pollfd ready = {report[0], POLLIN, 0};
    if (poll(&ready, 1, RUN_SECONDS * 1000) > 0) {
        int value = 0;
        // The pipe closes on exec: an end without a result is a replaced process.
        result = read(report[0], &value, sizeof value) == sizeof value ? value : REPLACED;
    } else {
        kill(pid, SIGKILL);
    }
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

// confined_outcome: attack's result in the CGI, as the preloaded library
// reports it; *document is what the CGI wrote.
int confined_outcome(const options &o, const confinement_attack &attack, const std::string &scratch,
                     ended *document)
{
    std::vector<std::string> env = cgi_env("GET");
    env.push_back("LD_PRELOAD=" + o.preload);
#if defined(__SANITIZE_ADDRESS__)
    // The preloaded library comes before the sanitizer's runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string &var) { return var.rfind("ASAN_OPTIONS=", 0) == 0; }),
              env.end());
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
#endif
    env.push_back(std::string("BREVIX_ATTACK=") + attack.name);
    env.push_back("BREVIX_ATTACK_DIR=" + scratch);
    const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    running child = start(cgi_argv(o), env, no_input);
    close(no_input);
    finish(child, *document, RUN_SECONDS);
    const std::string mark = std::string("attack ") + attack.name + ": ";
    const size_t at = document->err.find(mark);
    if (at == std::string::npos)
        return document->status == 0 && document->out.empty() ? REPLACED : NO_REPORT;
    const std::string said = document->err.substr(at + mark.size(),
                                                  document->err.find('\n', at) - at - mark.size());
    if (said == "went through")
        return 0;
    for (int e = 1; e < 200; ++e) {
        char text[32];
        if (said == outcome_text(e, text, sizeof text))
            return e;
    }
    return NO_REPORT;
}

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    return remove(path);
}

options parse(int argc, char **argv)
{
    options o;
    if (argc < 3) {
        fprintf(stderr, "usage: confinement_check CGI PRELOAD [--emulator WORDS] [--unconfined-ok REASON] "
                        "[--status-only REASON]\n");
        exit(2);
    }
    o.cgi = argv[1];
    o.preload = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--emulator") == 0) {
            std::istringstream words(argv[i + 1]);
            for (std::string word; words >> word;)
                o.emulator.push_back(word);
        } else if (strcmp(argv[i], "--unconfined-ok") == 0) {
            o.unconfined_ok = argv[i + 1];
        } else if (strcmp(argv[i], "--status-only") == 0) {
            o.status_only = argv[i + 1];
        } else {
            fprintf(stderr, "confinement_check: unknown option %s\n", argv[i]);
            exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    bool failed = false;

    const drain_seen seen = drain_status(o);
    const bool confined = seen.no_new_privs == 1 && seen.seccomp == 2;
    printf("confinement_check: while the CGI drains a body: NoNewPrivs %d, Seccomp %d; the document %s\n",
           seen.no_new_privs, seen.seccomp, seen.whole ? "whole" : "NOT WHOLE");
    if (!confined && !o.unconfined_ok.empty()) {
        printf("confinement_check: no call made: the CGI runs unconfined here: %s\n", o.unconfined_ok.c_str());
        return 77;
    }
    if (!confined || !seen.whole) {
        printf("confinement_check: FAILED: not confined (NoNewPrivs 1 and Seccomp 2) while it drains the body\n");
        failed = true;
    }
    if (!o.status_only.empty()) {
        printf("confinement_check: the calls are not made: %s\n", o.status_only.c_str());
        return failed ? 1 : 0;
    }

    const char *tmp = getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/confinement_check.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        perror("confinement_check: mkdtemp");
        return 1;
    }
    printf("confinement_check: %-28s %-24s %-24s %s\n", "call", "unconfined", "in the CGI", "document");
    for (size_t i = 0; i < confinement_attack_count; ++i) {
        const confinement_attack &attack = confinement_attacks[i];
        const std::string own = root + "/" + std::to_string(i) + "-unconfined";
        const std::string cgi = root + "/" + std::to_string(i) + "-cgi";
        if (!prepare_attack_folder(own.c_str()) || !prepare_attack_folder(cgi.c_str())) {
            perror("confinement_check: the attack's folder");
            return 1;
        }
        const int unconfined = unconfined_outcome(attack, own);
        ended document;
        const int inside = confined_outcome(o, attack, cgi, &document);
        const bool whole = document.status == 0 && document.out == PROFILE_LIST_DOCUMENT;
        const bool held = inside == attack.refusal && whole;
        std::string note;
        if (!held)
            note = attack.refusal == 0 ? "FAILED: must go through"
                                       : "FAILED: must be " + describe(attack.refusal);
        else if (attack.refusal != 0 && unconfined == attack.refusal)
            note = "(refused alike unconfined: not told apart here)";
        char size[48];
        snprintf(size, sizeof size, "%zu of %zu bytes", document.out.size(), strlen(PROFILE_LIST_DOCUMENT));
        printf("confinement_check: %-28s %-24s %-24s %-8s %s\n", attack.name, describe(unconfined).c_str(),
               describe(inside).c_str(), whole ? "whole" : size, note.c_str());
        failed = failed || !held;
        if (!held && (inside == NO_REPORT || !whole) && !document.err.empty())
            printf("    its standard error: %s", document.err.c_str());
    }
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    printf("confinement_check: %s\n", failed ? "FAILED" : "every call refused or let through as it must");
    return failed ? 1 : 0;
}
