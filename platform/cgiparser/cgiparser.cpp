#include "cgiparser.h"

#include "confinement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

struct cgi_pair {
    const char *name;
    const char *value;
};

struct cgi_query {
    cgi_pair *pairs;
    size_t count;
};

namespace {

// What one request leaves with the library between CGI_save_env and
// CGI_cleanup.
struct cgi_request {
    bool captured;
    char *query_string;  // QUERY_STRING as sent, "" when absent
    bool parsed;
    char *split;         // query_string cut into NUL-ended names and values
    char *decoded;       // the decoded names and values
    cgi_query query;
    guint64 body_left;   // bytes of the request body still to drain
    bool head;           // a HEAD request: the header lines only
    int head_sink = -1;  // where a HEAD request's body goes, had before the confinement
    bool held_back;      // descriptor 1 no longer reaches the client
    bool header_failed;  // the held-back request's header was not delivered
};

cgi_request request{};  // constant-initialized: no constructor runs before main

constexpr const char CONTENT_TYPE_HEADER[] = "Content-Type: text/xml; charset=utf-8\n\n";

// The drain of the request body ends at the latest this long after the
// document is flushed, whatever the client sends or holds back: a stalled or
// endless body never holds the process. The time alone bounds it, so a body
// of any size that arrives within it is taken in whole.
constexpr gint64 BODY_DRAIN_MICROSECONDS = 2 * G_USEC_PER_SEC;

// body_left when the body has no length: read to the end of input.
constexpr guint64 BODY_TO_END = G_MAXUINT64;

// env_value: the value of NAME in envp ("NAME=value"), or null.
const char *env_value(char **envp, const char *name)
{
    const size_t length = strlen(name);
    for (char **entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    }
    return nullptr;
}

// open_standard_fds: makes sure that descriptors 0, 1 and 2 are open, putting
// /dev/null on any that is closed. Returns false when one cannot be opened.
// A web server (or a caller) may start us with standard output closed; the
// next descriptor we open, such as the socket that syslog(3) connects to
// /dev/log, would then become descriptor 1 and receive the response document.
bool open_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open, so the lowest free one is fd.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

// body_length: reads CONTENT_LENGTH into *length. False when it is absent or
// not a plain decimal number that fits in 64 bits.
bool body_length(const char *text, guint64 *length)
{
    if (text == nullptr || *text == '\0')
        return false;
    guint64 value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!g_ascii_isdigit(*c))
            return false;
        const guint64 digit = static_cast<guint64>(*c - '0');
        // The bounds are constants: no 64-bit division at run time, which
        // 32-bit ARM would take from libgcc_s, one more library per request.
        constexpr guint64 most_tens = G_MAXUINT64 / 10;
        constexpr guint64 most_last_digit = G_MAXUINT64 % 10;
        if (value > most_tens || (value == most_tens && digit > most_last_digit))
            return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

// body_to_drain: how much of the request body the drain reads. A body of
// CONTENT_LENGTH bytes, or one that the web server streams without a length
// (a chunked request through Apache's mod_cgid) up to the end of input; GET
// and HEAD carry none unless they give a length.
guint64 body_to_drain(const char *method, const char *content_length)
{
    guint64 length = 0;
    if (body_length(content_length, &length))
        return length;
    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0)
        return 0;
    return BODY_TO_END;
}

// The request's input as the drain reads it: reads that never wait, so that
// no read outlasts the deadline even when another process reads the same
// pipe and takes the bytes that poll announced.
struct body_input {
    int fd;             // -1: nothing to read from
    bool owned;         // a description of our own, closed after the drain
    int restore_flags;  // >= 0: descriptor 0's status flags to put back
};

// open_body_input: only a descriptor 0 that is open for reading has a body
// to give. One that is closed, write-only (the caller's standard output, say:
// reopened for reading, it would give us our own answer back) or names a
// file without opening it (O_PATH) is left alone. A pipe, FIFO, terminal or
// file is opened anew, non-blocking, through /proc: a description of our
// own, whose flags no other reader shares (a file never waits, wherever it
// is read from); read-only, and never as the controlling terminal of a
// session leader. A socket cannot be opened so (nor anything without
// /proc): descriptor 0 itself is made non-blocking for the drain's time; the
// answer has been flushed by then.
body_input open_body_input()
{
    body_input in = {-1, false, -1};
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    const int mode = flags & O_ACCMODE;
    if (flags < 0 || (mode != O_RDONLY && mode != O_RDWR) || (flags & O_PATH) != 0)
        return in;
    const int own = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        in.fd = own;
        in.owned = true;
        return in;
    }
    in.fd = STDIN_FILENO;
    if ((flags & O_NONBLOCK) == 0 && fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0)
        in.restore_flags = flags;
    return in;
}

void close_body_input(const body_input &in)
{
    if (in.owned)
        close(in.fd);
    if (in.restore_flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, in.restore_flags);
}

// discard_body: reads and drops what is left of the request body on standard
// input; stops at its end, at a read error, or when the time bound is
// reached. A web server that hands the program one socket for the body and
// the answer (Apache's mod_cgid) sees a reset when the program exits with
// the body unread, and cuts the answer it has already received. The
// document is flushed first, so that the client has it whole however long
// the drain takes; when standard output has failed, the client has gone and
// nothing is read.
void discard_body()
{
    if (request.body_left == 0)
        return;
    // ferror_unlocked is inline in glibc: no import, no cost at start-up.
    const bool flushed = fflush(stdout) == 0 && !ferror_unlocked(stdout);
    const bool delivered = request.held_back ? !request.header_failed : flushed;
    if (!delivered) {
        request.body_left = 0;
        return;
    }
    // static: no large frame on the request path; untouched (and so free)
    // on a request without a body.
    static char sink[65536];
    const gint64 deadline = g_get_monotonic_time() + BODY_DRAIN_MICROSECONDS;
    const body_input in = open_body_input();
    while (in.fd >= 0 && request.body_left > 0) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            break;
        pollfd ready_in = {in.fd, POLLIN, 0};
        // left is within the drain's bound (2 s): milliseconds in an int, by
        // a 32-bit division (a 64-bit one needs libgcc_s on 32-bit ARM).
        const int left_ms = (static_cast<int>(left) + 999) / 1000;
        const int ready = poll(&ready_in, 1, left_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // Readable, at its end or failed: the read tells which. Another
        // reader may have taken the bytes since: EAGAIN, and poll waits again.
        const size_t want = request.body_left < sizeof sink ? static_cast<size_t>(request.body_left)
                                                            : sizeof sink;
        const ssize_t n = read(in.fd, sink, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        request.body_left -= static_cast<guint64>(n);
    }
    close_body_input(in);
    request.body_left = 0;
}

// body_sink: a descriptor that takes whatever is written and sends it
// nowhere: /dev/null, or, where there is none (a chroot without /dev), the
// root folder as a path only, on which every write fails. -1 when no
// descriptor can be opened.
int body_sink()
{
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out >= 0)
        return null_out;
    return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// hold_back_body: after the header lines of a HEAD request, sends whatever
// the program writes next into the sink that the capture had (body_sink),
// so that the client gets no body even from a web server that would pass it
// on. Returns false when the header cannot be flushed or there is no sink;
// descriptor 1 is then closed, so that the body's writes fail rather than
// reach the client (the writer does not look at CGI_xml_setup's result).
bool hold_back_body()
{
    const bool flushed = fflush(stdout) == 0;
    request.held_back = true;
    request.header_failed = !flushed;
    const int sink = request.head_sink;
    request.head_sink = -1;
    if (sink < 0) {
        close(STDOUT_FILENO);
        return false;
    }
    const bool moved = dup2(sink, STDOUT_FILENO) == STDOUT_FILENO;
    close(sink);
    if (!moved)
        close(STDOUT_FILENO);
    return flushed && moved;
}

int hex_value(char c)
{
    return g_ascii_xdigit_value(c);
}

// decode_form_text: decodes src ("+" is a space, "%XX" one byte, any other
// "%" stays as written) into dst, which has room for strlen(src) + 1 bytes.
// Returns false when the text decodes to an embedded NUL byte; dst is then
// of no use.
bool decode_form_text(const char *src, char *dst)
{
    bool clean = true;
    while (*src != '\0') {
        if (*src == '+') {
            *dst++ = ' ';
            ++src;
        } else if (*src == '%' && hex_value(src[1]) >= 0 && hex_value(src[2]) >= 0) {
            // src[2] is read only when src[1] is a digit, so never past the end.
            const char byte = static_cast<char>(hex_value(src[1]) * 16 + hex_value(src[2]));
            clean = clean && byte != '\0';
            *dst++ = byte;
            src += 3;
        } else {
            *dst++ = *src++;
        }
    }
    *dst = '\0';
    return clean;
}

// decode_into: the decoded form of raw, written at *cursor, or raw itself
// when decoding would cut the text short at a NUL byte.
const char *decode_into(const char *raw, char **cursor)
{
    char *dst = *cursor;
    if (!decode_form_text(raw, dst))
        return raw;
    *cursor = dst + strlen(dst) + 1;
    return dst;
}

void parse_query()
{
    const size_t length = strlen(request.query_string);
    size_t max_pairs = 1;
    for (const char *c = request.query_string; *c != '\0'; ++c)
        max_pairs += *c == '&';

    request.split = g_strdup(request.query_string);
    // Every decoded text is at most as long as its raw form, plus its NUL.
    request.decoded = static_cast<char *>(g_malloc(2 * length + 2));
    request.query.pairs = g_new0(cgi_pair, max_pairs);
    request.query.count = 0;

    char *cursor = request.decoded;
    char *pair = request.split;
    while (pair != nullptr) {
        char *next = strchr(pair, '&');
        if (next != nullptr)
            *next++ = '\0';
        if (*pair != '\0') {
            // The pairs are split before they are decoded, so an escaped "&"
            // or "=" stays inside its name or value.
            char *equals = strchr(pair, '=');
            const char *raw_value = "";
            if (equals != nullptr) {
                *equals = '\0';
                raw_value = equals + 1;
            }
            cgi_pair &entry = request.query.pairs[request.query.count++];
            entry.name = decode_into(pair, &cursor);
            entry.value = decode_into(raw_value, &cursor);
        }
        pair = next;
    }
    request.parsed = true;
}

}  // namespace

extern "C" int CGI_save_env(char **envp)
{
    CGI_cleanup();
    // Before anything else may open a descriptor; without them no answer
    // can be delivered safely, so nothing is captured.
    if (!open_standard_fds())
        return -1;
    const char *method = env_value(envp, "REQUEST_METHOD");
    if (method == nullptr) {
        fprintf(stderr, "%s: REQUEST_METHOD is not set: not started by a web server, "
                        "no request to answer\n",
                program_invocation_short_name);
        return -1;
    }
    // The sink opens /dev/null for writing, which the confinement refuses.
    request.head = strcmp(method, "HEAD") == 0;
    if (request.head)
        request.head_sink = body_sink();
    // The query and the body are read confined, and all that follows.
    cgi_confine();
    const char *query_string = env_value(envp, "QUERY_STRING");
    request.query_string = g_strdup(query_string != nullptr ? query_string : "");
    request.body_left = body_to_drain(method, env_value(envp, "CONTENT_LENGTH"));
    request.captured = true;
    return 0;
}

extern "C" const cgi_query *CGI_get_query(void)
{
    if (!request.captured)
        return nullptr;
    if (!request.parsed)
        parse_query();
    return &request.query;
}

extern "C" const char *CGI_get_value(const char *name)
{
    if (!request.parsed || name == nullptr)
        return nullptr;
    for (size_t i = 0; i < request.query.count; ++i) {
        if (strcmp(request.query.pairs[i].name, name) == 0)
            return request.query.pairs[i].value;
    }
    return nullptr;
}

extern "C" int CGI_xml_setup(void)
{
    if (fputs(CONTENT_TYPE_HEADER, stdout) == EOF)
        return -1;
    return request.head && !hold_back_body() ? -1 : 0;
}

extern "C" void CGI_cleanup(void)
{
    discard_body();
    if (request.head_sink >= 0)
        close(request.head_sink);
    g_free(request.query.pairs);
    g_free(request.decoded);
    g_free(request.split);
    g_free(request.query_string);
    request = cgi_request{};
}
