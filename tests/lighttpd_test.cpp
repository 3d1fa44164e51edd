// The CGI behind the real web server: lighttpd on loopback, asked with curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expected_documents.h"
#include "run_program.h"
#include "test_config.h"

namespace {

using brevix_test::program_options;
using brevix_test::program_result;
using brevix_test::run_program;

// Asks the kernel for an unused port: sin_port stays zero, so bind picks one and getsockname reads
// it back. The socket is closed before returning, so the port is not reserved and another process
// can take it before lighttpd binds it; the retries in SetUp cover that.
int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// One connection attempt, closed again at once. start_server polls it to learn when the server is
// listening.
bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The CGI that lighttpd runs: the program itself, or in a cross build a
// script that runs it under the emulator.
std::string cgi_program(const std::string &state)
{
    const std::string emulator = BREVIX_TEST_EMULATOR;
    if (emulator.empty())
        return LIST_PROFILES;
    const std::string script = state + "/list_profiles.sh";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before anything runs it.
    std::ofstream(script) << "#!/bin/sh\nexec " << emulator << " " << LIST_PROFILES << "\n";
    chmod(script.c_str(), 0755);
    return script;
}

// One lighttpd for the test, stopped on every path when it ends.
class LighttpdTest : public testing::Test {
protected:
    void SetUp() override
    {
        char state_template[] = "/tmp/brevix-lighttpd-XXXXXX";
        ASSERT_NE(mkdtemp(state_template), nullptr);
        state_ = state_template;
        const std::string cgi = cgi_program(state_);
        // Up to five attempts, each with a new port and a configuration rewritten for it.
        // start_server leaves server_ at -1 when it fails, which keeps the loop going.
        for (int attempt = 0; attempt < 5 && server_ < 0; ++attempt) {
            port_ = free_loopback_port();
            program_options conf_options;
            conf_options.native = true;
            conf_options.env = {"PATH=/usr/bin:/bin"};
            conf_options.args = {cgi, std::to_string(port_), state_};
            const program_result conf =
                run_program(BREVIX_SOURCE_DIR "/scripts/lighttpd-conf.sh", conf_options);
            ASSERT_EQ(conf.exit_status, 0) << conf.err;
            std::ofstream(state_ + "/lighttpd.conf") << conf.out;
            start_server();
        }
        ASSERT_GT(server_, 0) << "lighttpd did not start; see " << state_ << "/error.log";
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when server_ is still -1; kill with -1 would
        // signal every process the user may signal.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        // After a failure the directory stays, because the message in SetUp points to the
        // error.log in it.
        if (!HasFailure())
            run_program("/bin/rm", {{"-rf", state_}, {}, {}, 30, true});
    }

    // Sets server_ only once the port accepts connections. A child that exits early is reaped by
    // the WNOHANG wait, and one that never listens is killed and reaped after 100 polls of 100 ms,
    // about 10 s.
    void start_server()
    {
        const std::string conf = state_ + "/lighttpd.conf";
        const pid_t pid = fork();
        if (pid == 0) {
            // -D keeps lighttpd in the foreground, so the forked pid is the server itself and
            // TearDown can signal and reap it.
            execl(BREVIX_LIGHTTPD, "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails; _exit keeps the child from running the test process's
            // exit handlers or flushing its copied buffers.
            _exit(127);
        }
        for (int wait = 0; wait < 100; ++wait) {
            if (accepts_connections(port_)) {
                server_ = pid;
                return;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;  // it could not start, most likely the port was taken
            usleep(100 * 1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    struct response {
        std::string status_line;
        std::string headers;
        std::string body;
    };

    response get(const std::string &query) { return fetch("/cgi-bin/list_profiles.cgi" + query); }

    // fetch: the answer to a GET of path (and query) at the server.
    response fetch(const std::string &path)
    {
        program_options options;
        options.native = true;
        options.env = {"PATH=/usr/bin:/bin"};
        // -i puts the response head before the body in the output. Without -f, curl exits 0 on a
        // 404 too, so the tests can check that status line.
        options.args = {"-s", "-i", "--max-time", "30",
                        "http://127.0.0.1:" + std::to_string(port_) + path};
        const program_result result = run_program("curl", options);
        response r;
        const size_t end_of_head = result.out.find("\r\n\r\n");
        // On failure all three fields stay empty, so a test's status line comparison fails.
        if (result.exit_status != 0 || end_of_head == std::string::npos)
            return r;
        r.status_line = result.out.substr(0, result.out.find("\r\n"));
        // The + 2 keeps the last header's line end, so a search for "\r\nName: value\r\n" finds
        // that header too. With the blank line's "\r\n\r\n" found at 21, headers are bytes 0 to 22
        // and the body starts at 25.
        r.headers = result.out.substr(0, end_of_head + 2);
        r.body = result.out.substr(end_of_head + 4);
        return r;
    }

    std::string state_;
    int port_ = 0;
    pid_t server_ = -1;
};

TEST_F(LighttpdTest, ServesTheProfileList)
{
    const std::string want = PROFILE_LIST_XML;
    for (const char *query : {"", "?schemaversion=1.3", "?schemaversion=1&channel=1"}) {
        const response r = get(query);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << query;
        EXPECT_NE(r.headers.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"),
                  std::string::npos) << r.headers;
        EXPECT_EQ(r.body, want) << query;
    }
}

TEST_F(LighttpdTest, ServesErrorFortyForAnUnsupportedVersion)
{
    const response r = get("?schemaversion=1.2");
    // The unsupported version is reported in the XML body; the HTTP status remains 200.
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(r.headers.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.body, INVALID_VERSION_XML);
}

// The configuration is the package's snippet, so the schema is there too,
// as XML that a browser shows, where the documents' schemaLocation puts it.
TEST_F(LighttpdTest, ServesTheSchemaAsXmlWhereTheDocumentsNameIt)
{
    std::ifstream schema_file(BREVIX_SOURCE_DIR "/schema/brevix1.xsd", std::ios::binary);
    const std::string schema((std::istreambuf_iterator<char>(schema_file)),
                             std::istreambuf_iterator<char>());
    // A schema file that could not be read would give an empty string, and the comparison below
    // would then mean nothing.
    ASSERT_FALSE(schema.empty());
    const response r = fetch("/corvane/http_cgi/brevix1/brevix1.xsd");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(r.headers.find("\r\nContent-Type: application/xml\r\n"), std::string::npos)
        << r.headers;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes, not both whole
    // documents.
    EXPECT_TRUE(r.body == schema) << r.body.size() << " bytes, " << schema.size() << " wanted";
    // Nothing else of the schema's folder or of the CGI's is served.
    EXPECT_EQ(fetch("/corvane/http_cgi/brevix1/").status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(fetch("/cgi-bin/").status_line, "HTTP/1.1 404 Not Found");
}

}  // namespace
