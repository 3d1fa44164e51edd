// The system tests' client of list_profiles behind a web server.
//
//   http_check print profile_list|invalid_version|internal_error
//       writes the XML of that document, as a web server's client receives
//       it, for the tests to compare answers with.
//   http_check load HOST PORT SECONDS CONNECTIONS
//       a load round: CONNECTIONS clients, each asking one request after the
//       other for SECONDS, turn by turn for the profile list, the error-40
//       document and the profile list asked by a POST with a form body.
//       Every answer is compared byte for byte (status, content type, body)
//       with the document it must be. Prints one line of figures; exits 1 on
//       any error or mismatch, or when no request was answered at all.
//
// An error is a request without a whole answer (refused, reset, timed out,
// unreadable); a mismatch is a whole answer other than the expected one. A
// web server may answer in HTTP/1.0 or 1.1, and pass on the CGI's header
// lines with their bare line feeds (busybox httpd does), as clients accept.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "expected_documents.h"

namespace {

struct request_kind {
    const char *method;
    const char *target;
    const char *request_body;  // null: none
    const char *body;          // the answer's
};

// A form body that the program does not read: the query decides.
constexpr const char FORM_BODY[] = "schemaversion=2&channel=1&strength=50";

constexpr request_kind kinds[] = {
    {"GET", "/cgi-bin/list_profiles.cgi?schemaversion=1.3", nullptr, PROFILE_LIST_XML},
    {"GET", "/cgi-bin/list_profiles.cgi?schemaversion=2", nullptr, INVALID_VERSION_XML},
    {"POST", "/cgi-bin/list_profiles.cgi?schemaversion=1.3", FORM_BODY, PROFILE_LIST_XML},
};
constexpr int kind_count = sizeof kinds / sizeof kinds[0];

// The documents that print writes.
constexpr std::pair<const char *, const char *> printable[] = {
    {"profile_list", PROFILE_LIST_XML},
    {"invalid_version", INVALID_VERSION_XML},
    {"internal_error", INTERNAL_ERROR_XML},
};

constexpr const char CONTENT_TYPE[] = "text/xml; charset=utf-8";

struct figures {
    std::atomic<long> requests{0};
    std::atomic<long> errors{0};
    std::atomic<long> mismatches{0};
};

// fetch: the whole answer of one HTTP/1.1 request on a connection of its
// own ("Connection: close", read to the end); false when there is none.
bool fetch(const sockaddr_in &server, const char *host, const request_kind &kind,
           std::string *answer)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool whole = connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0;
    std::string request = std::string(kind.method) + " " + kind.target + " HTTP/1.1\r\nHost: " +
                          host + "\r\nConnection: close\r\n";
    if (kind.request_body != nullptr)
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(strlen(kind.request_body)) + "\r\n\r\n" + kind.request_body;
    else
        request += "\r\n";
    whole = whole && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
    answer->clear();
    char buffer[4096];
    while (whole) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            break;
        if (n < 0)
            whole = false;
        else
            answer->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return whole && !answer->empty();
}

// dechunk: body in chunked transfer coding, decoded; false when malformed.
bool dechunk(const std::string &body, std::string *decoded)
{
    decoded->clear();
    size_t at = 0;
    for (;;) {
        const size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos)
            return false;
        char *end = nullptr;
        const unsigned long size = strtoul(body.c_str() + at, &end, 16);
        if (end == body.c_str() + at)
            return false;
        at = line_end + 2;
        if (size == 0)
            return true;
        if (at + size + 2 > body.size())
            return false;
        decoded->append(body, at, size);
        at += size + 2;
    }
}

// header_lines: the answer's head split into lines (CRLF or bare LF), the
// body after the empty line; false when there is no empty line.
bool header_lines(const std::string &answer, std::vector<std::string> *lines,
                  std::string *body)
{
    lines->clear();
    size_t at = 0;
    for (;;) {
        const size_t end = answer.find('\n', at);
        if (end == std::string::npos)
            return false;
        std::string line = answer.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = end + 1;
        if (line.empty())
            break;
        lines->push_back(line);
    }
    *body = answer.substr(at);
    return true;
}

// field: the value of header field name (case-insensitive) among lines,
// or null when there is none.
const char *field(const std::vector<std::string> &lines, const char *name)
{
    const size_t length = strlen(name);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.size() > length && line[length] == ':' &&
            strncasecmp(line.c_str(), name, length) == 0) {
            const char *value = line.c_str() + length + 1;
            while (*value == ' ' || *value == '\t')
                ++value;
            return value;
        }
    }
    return nullptr;
}

// matches: answer is status 200, the content type and exactly body (whole:
// its last chunk, or as long as its Content-Length says).
bool matches(const std::string &answer, const char *body)
{
    std::vector<std::string> lines;
    std::string received;
    if (!header_lines(answer, &lines, &received) || lines.empty())
        return false;
    if (lines[0] != "HTTP/1.1 200 OK" && lines[0] != "HTTP/1.0 200 OK")
        return false;
    const char *type = field(lines, "Content-Type");
    if (type == nullptr || strcmp(type, CONTENT_TYPE) != 0)
        return false;
    const char *coding = field(lines, "Transfer-Encoding");
    if (coding != nullptr) {
        std::string decoded;
        if (strcasecmp(coding, "chunked") != 0 || !dechunk(received, &decoded))
            return false;
        received = decoded;
    } else if (const char *length = field(lines, "Content-Length")) {
        if (std::to_string(received.size()) != length)
            return false;
    }
    return received == body;
}

void client(const sockaddr_in &server, const char *host, int first_kind,
            std::chrono::steady_clock::time_point deadline, figures *counts)
{
    std::string answer;
    for (int turn = first_kind; std::chrono::steady_clock::now() < deadline; ++turn) {
        const request_kind &kind = kinds[turn % kind_count];
        counts->requests++;
        if (!fetch(server, host, kind, &answer))
            counts->errors++;
        else if (!matches(answer, kind.body))
            counts->mismatches++;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "print") == 0) {
        for (const auto &[name, xml] : printable) {
            if (strcmp(argv[2], name) == 0)
                return fputs(xml, stdout) == EOF ? 1 : 0;
        }
        fprintf(stderr, "http_check: no document %s\n", argv[2]);
        return 2;
    }
    if (argc != 6 || strcmp(argv[1], "load") != 0) {
        fprintf(stderr, "usage: http_check print DOCUMENT\n"
                        "       http_check load HOST PORT SECONDS CONNECTIONS\n");
        return 2;
    }
    const char *host = argv[2];
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    const int seconds = atoi(argv[4]);
    const int connections = atoi(argv[5]);
    if (inet_pton(AF_INET, host, &server.sin_addr) != 1 || seconds <= 0 || connections <= 0) {
        fprintf(stderr, "http_check: HOST must be an IPv4 address, SECONDS and CONNECTIONS "
                        "above 0\n");
        return 2;
    }

    figures counts;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
        clients.emplace_back(client, std::cref(server), host, c, deadline, &counts);
    for (std::thread &t : clients)
        t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const long requests = counts.requests, errors = counts.errors, mismatches = counts.mismatches;
    printf("load round: %ld requests over %d connections in %.1f s (%.1f/s): %ld errors, "
           "%ld mismatches\n",
           requests, connections, elapsed, requests / elapsed, errors, mismatches);
    return requests > 0 && errors == 0 && mismatches == 0 ? 0 : 1;
}
