// Fuzz target: the whole request path, environment in, document out. The
// input is the process environment, its texts separated by NUL bytes; the
// entry point runs with standard output on a memory file, and what it wrote
// must be exactly one whole document, or nothing when no request was
// captured.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "cgiparser.h"
#include "expected_documents.h"
#include "list_profiles.h"
#include "setting_values.h"

// The entry point of list_profiles, built under this name for the fuzzer.
int list_profiles_main(int argc, char **argv, char **envp);

namespace {

// fail: says what went wrong and ends the run as a finding. Standard error
// may be closed while fuzzing: the reason then shows when the input is run
// again alone.
[[noreturn]] void fail(const char *why)
{
    fprintf(stderr, "finding: %s\n", why);
    abort();
}

// run_captured: runs the entry point with standard output on a memory file
// and returns its status; *out receives what it wrote.
int run_captured(char **envp, std::string *out)
{
    static const int memory = memfd_create("list_profiles-stdout", MFD_CLOEXEC);
    if (memory < 0)
        fail("no memory file for standard output");
    // Command-line words that the program must never take as the request.
    char program[] = "list_profiles", word[] = "schemaversion=2";
    char *argv[] = {program, word, nullptr};

    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0 ||
        dup2(memory, STDOUT_FILENO) < 0)
        fail("standard output not redirected");
    const int status = list_profiles_main(2, argv, envp);
    fflush(stdout);
    clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    const off_t size = lseek(memory, 0, SEEK_END);
    out->assign(static_cast<size_t>(size), '\0');
    if (size > 0 && pread(memory, out->data(), out->size(), 0) != size)
        fail("standard output not read back");
    return status;
}

// expected_document: the document that the CGI library's own reading of the
// environment calls for (only its header for HEAD), or "" when it captures
// no request.
std::string expected_document(char **envp, bool head)
{
    std::string want;
    if (CGI_save_env(envp) == 0 && CGI_get_query() != nullptr) {
        const char *version = CGI_get_value("schemaversion");
        want = head ? CGI_HEADER_TEXT
               : version != nullptr && !is_supported_schema_version(version)
                   ? INVALID_VERSION_DOCUMENT
                   : PROFILE_LIST_DOCUMENT;
    }
    CGI_cleanup();
    return want;
}

// A request body on a memory file as standard input, where the CGI library
// drains what is left of a body: every read is answered at once and the
// input ends after BODY_SIZE bytes, so a run never waits, neither on the
// fuzzer's own standard input (a terminal would keep it waiting) nor on the
// drain's time bound.
constexpr size_t BODY_SIZE = 5000;  // more than one read of the drain

void body_on_memory_file()
{
    const int body = memfd_create("list_profiles-stdin", MFD_CLOEXEC);
    const std::string text(BODY_SIZE, 'b');
    if (body < 0 || write(body, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        dup2(body, STDIN_FILENO) < 0)
        fail("no request body on standard input");
    if (body != STDIN_FILENO)
        close(body);
}

// rewind_body: the whole body is there again for the next run.
void rewind_body()
{
    if (lseek(STDIN_FILENO, 0, SEEK_SET) != 0)
        fail("the request body cannot be rewound");
}

}  // namespace

// LLVMFuzzerTestOneInput: one run of the entry point. A finding when the
// status and the document do not agree, or when the document is not the one
// the request calls for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool body_ready = (body_on_memory_file(), true);
    (void)body_ready;
    std::string texts(reinterpret_cast<const char *>(data), size);
    std::vector<char *> envp;
    bool web_server = false, head = false;
    for (size_t start = 0; start < texts.size();) {
        char *text = texts.data() + start;
        const size_t length = strlen(text);  // texts.c_str() ends every text
        if (!web_server && strncmp(text, "REQUEST_METHOD=", 15) == 0) {
            web_server = true;  // the first one counts
            head = strcmp(text + 15, "HEAD") == 0;
        }
        envp.push_back(text);
        start += length + 1;
    }
    envp.push_back(nullptr);

    std::string out;
    rewind_body();
    const int status = run_captured(envp.data(), &out);
    if (status != EXIT_STATUS_ANSWERED && status != EXIT_STATUS_NOT_CAPTURED)
        fail("an exit status other than 0 or -1");
    if (web_server != (status == EXIT_STATUS_ANSWERED))
        fail(web_server ? "a request with REQUEST_METHOD not answered"
                        : "a request without REQUEST_METHOD answered");
    rewind_body();
    if (out != expected_document(envp.data(), head))
        fail("not the whole document that the request calls for");
    return 0;
}
