// Hostile requests against the built CGI: each gets its one exact answer,
// never a crash, a sanitizer report on standard error or a document cut
// short.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cgiparser.h"
#include "dev_log.h"
#include "expected_documents.h"
#include "run_program.h"

namespace {

using brevix_test::cgi_env;
using brevix_test::hide_dev_null;
using brevix_test::program_options;
using brevix_test::program_result;
using brevix_test::run_program;
using brevix_test::stdout_mode;

// Held as std::string, so an answer compares over its whole length: a NUL byte in the output
// counts as a difference and does not end the comparison.
const std::string LIST = PROFILE_LIST_DOCUMENT;
const std::string BAD_VERSION = INVALID_VERSION_DOCUMENT;
const std::string HEADER_ONLY = CGI_HEADER_TEXT;

// The longest QUERY_STRING that execve takes: one environment text holds
// 128 KiB with its "QUERY_STRING=" and its NUL.
constexpr size_t MAX_QUERY = 128 * 1024 - sizeof "QUERY_STRING=";

// repeat: text, times times over.
std::string repeat(const std::string &text, size_t times)
{
    std::string result;
    // Room for the final size at once, since some callers ask for tens of thousands of copies.
    // With times at 0 the result is empty.
    result.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// fill: query padded at its front with a parameter "x" to exactly MAX_QUERY.
std::string fill(const std::string &query)
{
    // The 3 is the "x=" and the "&" around the padding. For "schemaversion=2" (15 bytes) MAX_QUERY
    // is 131058, so 131040 letters are added and the sum is 131058 again. A query longer than
    // MAX_QUERY - 3 would wrap the unsigned count around, so callers must stay below that.
    return "x=" + std::string(MAX_QUERY - 3 - query.size(), 'a') + "&" + query;
}

// env_with: cgi_env(query) with the variable of setting ("NAME=value")
// replaced or added, or removed when setting is a bare "NAME".
std::vector<std::string> env_with(const std::string &query, const std::string &setting)
{
    std::vector<std::string> env = cgi_env(query);
    // Without a "=" find gives npos and substr takes the whole text, so a bare "NAME" works as the
    // name too.
    const std::string name = setting.substr(0, setting.find('='));
    for (auto it = env.begin(); it != env.end();) {
        // The "=" is part of the comparison, so a variable whose name merely begins with this one
        // is kept. Each match is erased, not just the first, and erase hands back the next
        // position, which is why only the other branch advances.
        if (it->compare(0, name.size() + 1, name + "=") == 0)
            it = env.erase(it);
        else
            ++it;
    }
    // "REQUEST_METHOD=" adds the variable with an empty value, while "REQUEST_METHOD" leaves it
    // unset; the tests expect different answers for the two.
    if (setting.find('=') != std::string::npos)
        env.push_back(setting);
    return env;
}

// One run of the program and what it must give. The cases are written as brace lists without field
// names, so the order of the fields matters.
struct hostile_case {
    std::string why;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int want_status;
    std::string want_out;
};

// expect_answers: runs list_profiles for each case and expects its exact
// status and standard output, and nothing on standard error after an answer.
void expect_answers(const std::vector<hostile_case> &cases)
{
    for (const hostile_case &c : cases) {
        program_options options;
        options.env = c.env;
        options.args = c.args;
        const program_result result = run_program(LIST_PROFILES, options);
        // Checked apart from the exit status, so that death by a signal is reported as such.
        EXPECT_EQ(result.signal, 0) << c.why;
        EXPECT_EQ(result.exit_status, c.want_status) << c.why;
        // EXPECT_TRUE on a comparison, where EXPECT_EQ would print both documents in full; the
        // sizes are enough to show one cut short or doubled.
        EXPECT_TRUE(result.out == c.want_out)
            << c.why << ": " << result.out.size() << " bytes out, " << c.want_out.size()
            << " wanted";
        // Cases that want 255 are exempt, because a missing REQUEST_METHOD is reported on standard
        // error.
        if (c.want_status == 0)
            EXPECT_EQ(result.err, "") << c.why;
    }
}

// query_case: a GET request with query, answered with want.
hostile_case query_case(const std::string &why, const std::string &query, const std::string &want)
{
    return {why, cgi_env(query), {}, 0, want};
}

// A query without a schemaversion gets the profile list, just as an accepted version does. Cases
// about names that must not match therefore ask for version 2: if "schemaversio=2" were taken for
// the real name, the answer would turn into the error document. Likewise, a version 2 behind 30000
// parameters or at the end of the largest query proves that the parser got that far, which an
// accepted version could not show.
TEST(HostileRequest, GetsItsExactAnswerWhenTheQueryIsHostile)
{
    // The sizes are chosen to stay within MAX_QUERY: "schemaversion=" takes 14 bytes, 43686 times
    // "%00" is exactly 131058, and 32760 times "n&" on both sides of the 16-byte version makes
    // 131056. Pairs are split at "&" and "=" before escapes are decoded, and decoding happens
    // once: "%31%2e%33" is 1.3, but "1%252E3" becomes "1%2E3" and is refused. A "%00" must not end
    // a name or value early, so "1.3%00" is not 1.3. In new cases, keep hex digits from following
    // a raw byte such as \xff, as C++ would read them into the same escape.
    expect_answers({
        query_case("largest query, version at its end", fill("schemaversion=2"), BAD_VERSION),
        query_case("largest query, accepted version", fill("schemaversion=1.3"), LIST),
        query_case("largest query of \"%\"", std::string(MAX_QUERY, '%'), LIST),
        query_case("version of \"%\" runs", "schemaversion=" + std::string(MAX_QUERY - 14, '%'),
                   BAD_VERSION),
        query_case("30000 parameters", repeat("a=1&", 30000) + "schemaversion=2", BAD_VERSION),
        query_case("thousands of versions, first decides",
                   "schemaversion=1&" + repeat("schemaversion=2&", 8000), LIST),
        query_case("largest query of \"&\"", std::string(MAX_QUERY, '&'), LIST),
        query_case("largest query of names without \"=\" around the version",
                   repeat("n&", (MAX_QUERY - 16) / 4) + "schemaversion=2&" +
                       repeat("n&", (MAX_QUERY - 16) / 4),
                   BAD_VERSION),
        query_case("largest query of \"=\"", std::string(MAX_QUERY, '='), LIST),
        query_case("largest query of \"%00\"", repeat("%00", MAX_QUERY / 3), LIST),
        query_case("%zz", "schemaversion=%zz", BAD_VERSION),
        query_case("%4", "schemaversion=%4", BAD_VERSION),
        query_case("trailing %", "schemaversion=1%", BAD_VERSION),
        query_case("% 41", "schemaversion=% 41", BAD_VERSION),
        query_case("%4 1", "schemaversion=%4 1", BAD_VERSION),
        query_case("%+1", "schemaversion=%+1", BAD_VERSION),
        query_case("%-9", "schemaversion=%-9", BAD_VERSION),
        query_case("escaped version", "schemaversion=%31%2e%33", LIST),
        query_case("escaped name", "%73chemaversion=2", BAD_VERSION),
        query_case("%252E decodes once", "schemaversion=1%252E3", BAD_VERSION),
        query_case("escaped & stays in its value", "x=%26schemaversion=2", LIST),
        query_case("escaped = stays in its value", "x=%26schemaversion%3D2", LIST),
        query_case("escaped = stays in its name", "schemaversion%3D2=1", LIST),
        query_case("escaped & in the version", "schemaversion=1%26x=2", BAD_VERSION),
        query_case("%00 in the version", "schemaversion=1.3%00", BAD_VERSION),
        query_case("%00 in the name", "schemaversion%00=2", LIST),
        query_case("%00 inside the name", "schema%00version=2", LIST),
        query_case("%00 before another escape in the version", "schemaversion=1%00%2E3",
                   BAD_VERSION),
        query_case("%00 before another escape in the name", "schemaversion%00%2E=2", LIST),
        query_case("raw byte 0xFF after the version", "schemaversion=1.3\xff", BAD_VERSION),
        query_case("raw bytes 0x80-0xFF in a pair", "\x80\xff=\xc0\xfe&schemaversion=1", LIST),
        query_case("% before raw bytes", "schemaversion=%\x80%\xff%f\xff", BAD_VERSION),
        query_case("escaped bytes 0x80-0xFF", "schemaversion=%80%fF%FF", BAD_VERSION),
        query_case("XML metacharacters", "schemaversion=<x>\"'&amp;</BrevixResponse>",
                   BAD_VERSION),
        query_case("escaped XML end tag", "schemaversion=%3C%2FBrevixResponse%3E", BAD_VERSION),
        query_case("escaped CR LF and a header",
                   "schemaversion=2%0D%0AStatus:%20302%0D%0ALocation:%20/x%0D%0A%0D%0A<a>",
                   BAD_VERSION),
        query_case("raw CR LF and a header", "schemaversion=2\r\nStatus: 302\r\n\r\n", BAD_VERSION),
        query_case("CR LF in another value", "x=%0D%0A%0D%0A&schemaversion=1", LIST),
        query_case("prefix of the name", "schemaversio=2", LIST),
        query_case("suffix of the name", "chemaversion=2", LIST),
        query_case("name with a suffix", "schemaversionx=2", LIST),
        query_case("name with a prefix", "xschemaversion=2", LIST),
        query_case("name in upper case", "SCHEMAVERSION=2", LIST),
        query_case("name with a space", "schemaversion+=2", LIST),
    });
}

TEST(HostileRequest, GetsItsExactAnswerWhenCgiVariablesOrArgumentsAreOdd)
{
    const std::string version = "schemaversion=2";
    // Where something must be ignored, the query and the ignored input call for different answers.
    // An argument "schemaversion=2" with an empty query must still give the list, and an argument
    // "schemaversion=1" with version 2 in the query must still give the error.
    std::vector<hostile_case> cases = {
        // HEAD: the header lines, never a body (some web servers pass one on).
        {"HEAD", env_with(version, "REQUEST_METHOD=HEAD"), {}, 0, HEADER_ONLY},
        {"HEAD for the profile list", env_with("", "REQUEST_METHOD=HEAD"), {}, 0, HEADER_ONLY},
        {"POST", env_with("", "REQUEST_METHOD=POST"), {}, 0, LIST},
        {"DELETE", env_with(version, "REQUEST_METHOD=DELETE"), {}, 0, BAD_VERSION},
        {"lower case", env_with("", "REQUEST_METHOD=get"), {}, 0, LIST},
        {"empty method", env_with(version, "REQUEST_METHOD="), {}, 0, BAD_VERSION},
        {"no QUERY_STRING", env_with("", "QUERY_STRING"), {}, 0, LIST},
        {"CONTENT_LENGTH without a body", env_with("", "CONTENT_LENGTH=100"), {}, 0, LIST},
        {"negative CONTENT_LENGTH", env_with(version, "CONTENT_LENGTH=-1"), {}, 0, BAD_VERSION},
        {"huge CONTENT_LENGTH", env_with("", "CONTENT_LENGTH=99999999999999999999999"), {}, 0,
         LIST},
        {"version as an argument", cgi_env(""), {version}, 0, LIST},
        {"options as arguments", cgi_env(""), {"-h", "--help", "--version", "-"}, 0, LIST},
        {"accepted version as an argument", cgi_env(version), {"schemaversion=1"}, 0,
         BAD_VERSION},
        {"no REQUEST_METHOD", env_with("", "REQUEST_METHOD"), {}, 255, ""},
        {"REQUEST_METHOD only as an argument", env_with("", "REQUEST_METHOD"),
         {"REQUEST_METHOD=GET"}, 255, ""},
    };
    // A POST body's form, which is never read: the query decides.
    std::vector<std::string> post = env_with(version, "REQUEST_METHOD=POST");
    // Added by hand because env_with changes one variable per call.
    post.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    post.push_back("CONTENT_LENGTH=17");
    cases.push_back({"POST with a form type", post, {}, 0, BAD_VERSION});
    expect_answers(cases);
}

// Lost output does not change the exit status: an answer that cannot be written still ends with 0.
// The output itself is not compared here, only the status and standard error.
TEST(HostileRequest, ExitsCleanlyWhenStandardOutputIsClosedOrFull)
{
    for (stdout_mode out : {stdout_mode::closed, stdout_mode::full}) {
        for (const char *query : {"", "schemaversion=2"}) {
            program_options options;
            options.env = cgi_env(query);
            options.out = out;
            const program_result result = run_program(LIST_PROFILES, options);
            EXPECT_EQ(result.exit_status, 0) << query;
            EXPECT_EQ(result.err, "") << query;
        }
        // The failure for a missing REQUEST_METHOD must keep its status and its message in both
        // modes, since standard error is still open.
        program_options options;
        options.env = env_with("", "REQUEST_METHOD");
        options.out = out;
        const program_result result = run_program(LIST_PROFILES, options);
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_NE(result.err.find("REQUEST_METHOD is not set"), std::string::npos) << result.err;
    }
}

// Without /dev/null, a closed standard output cannot be guarded: the request
// is not captured, and nothing is written anywhere.
TEST(HostileRequest, IsNotCapturedWhenStandardOutputIsClosedAndDevNullCannotBeOpened)
{
    program_options options;
    options.env = cgi_env("schemaversion=1.3");
    options.out = stdout_mode::closed;
    options.in_child = hide_dev_null;
    const program_result result = run_program(LIST_PROFILES, options);
    // Hiding /dev/null may not be possible where the tests run. Both the status 125 and the
    // message at the very start of standard error are required, so another failure that ends with
    // 125 is not skipped.
    if (result.exit_status == 125 && result.err.rfind("cannot hide /dev/null", 0) == 0)
        GTEST_SKIP() << result.err;
    EXPECT_EQ(result.signal, 0);
    // The same status as for a missing REQUEST_METHOD, but here without a message.
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
}

// A chroot without /dev: a HEAD request still gets the header lines alone,
// with no byte of the document after them.
TEST(HostileRequest, GetsTheHeaderAloneForHeadWhenDevNullCannotBeOpened)
{
    program_options options;
    options.env = env_with("", "REQUEST_METHOD=HEAD");
    options.in_child = hide_dev_null;
    const program_result result = run_program(LIST_PROFILES, options);
    if (result.exit_status == 125 && result.err.rfind("cannot hide /dev/null", 0) == 0)
        GTEST_SKIP() << result.err;
    EXPECT_EQ(result.exit_status, 0);
    // Whole equality, so a single byte of the document after the empty line fails the test.
    EXPECT_EQ(result.out, HEADER_ONLY);
    EXPECT_EQ(result.err, "");
}

// The error-10 path opens the syslog socket after the request is captured:
// with standard output closed it would become descriptor 1 and carry the
// document to the log.
TEST(HostileRequest, NeverSendsTheDocumentToTheLogWhenStandardOutputIsClosed)
{
    // Opened before the program runs, so that the log is already there to receive its message.
    brevix_test::dev_log log;
    std::string why;
    if (!log.open(&why))
        GTEST_SKIP() << "no private /dev/log here: " << why;

    program_options options;
    options.env = cgi_env("");
    options.out = stdout_mode::closed;
    const program_result result = run_program(LIST_PROFILES_NO_PROFILES, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const auto records = log.records();
    // Exactly one record: a document sent down the log socket would add to it or change it.
    // ASSERT, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("Unable to get valid Brevix Profile values"),
              std::string::npos)
        << records[0].raw;
}

// Descriptors 0 to 2 are guarded; 3 and above are left as they were found.
TEST(CgiSaveEnv, PutsDevNullOnStandardDescriptorsWhenTheyAreClosed)
{
    // The device numbers (st_rdev) of both files are the reference by which the child recognises
    // what its descriptors refer to.
    struct stat null_device {}, zero_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    ASSERT_EQ(stat("/dev/zero", &zero_device), 0);
    // The test closes descriptors 0 to 2, which the test runner needs itself, so this happens in a
    // child process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char method[] = "REQUEST_METHOD=GET";
        char *envp[] = {method, nullptr};
        const int zero = open("/dev/zero", O_RDONLY);
        // Descriptor 4 becomes a known file that CGI_save_env must leave alone. If open already
        // returned 4, dup2 changes nothing and the close below is skipped, as it would close the
        // only copy.
        if (zero < 0 || dup2(zero, 4) != 4)
            _exit(64);
        if (zero != 4)
            close(zero);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        // Closed whether or not it was in use, so that finding it open later can only come from
        // the calls after this line.
        close(3);
        // With standard error closed, the exit status is the child's only way to report. Each
        // failure has its own bit: descriptor 1 left closed and descriptor 4 changed give 2 + 32 =
        // 34. All bits together make 63, so 64 stays free for a failed setup.
        int failures = CGI_save_env(envp) == 0 ? 0 : 8;
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat opened {};
            // st_rdev has a meaning for device files only, hence the S_ISCHR test before it.
            if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
                opened.st_rdev != null_device.st_rdev)
                failures |= 1 << fd;
        }
        // The descriptor must be closed: fcntl fails, and with EBADF. errno is looked at only
        // after a failure, when it is valid.
        if (fcntl(3, F_GETFD) != -1 || errno != EBADF)
            failures |= 16;
        struct stat fourth {};
        if (fstat(4, &fourth) != 0 || fourth.st_rdev != zero_device.st_rdev)
            failures |= 32;
        CGI_cleanup();
        // _exit, not exit or return: the child must not go on with the runner's remaining tests or
        // flush output buffers copied from the parent.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS is meaningful only after a normal exit, so a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "bits 0-2: descriptors left closed; bit 3: failed; bit 4: descriptor 3 opened; "
           "bit 5: descriptor 4 changed; 64: no /dev/zero";
}

}  // namespace
