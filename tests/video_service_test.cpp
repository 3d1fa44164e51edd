// The video service client against a private dbus-daemon and the project's
// video service. Every case runs the client in a fresh process
// (video_client_driver), since the proxy cache and GIO's bus connection live
// as long as the process; the service reports what reached it, and the log
// lines are read where they arrive, at /dev/log.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dev_log.h"
#include "run_program.h"
#include "test_config.h"
#include "video_bus.h"
#include "video_service_bus.h"

namespace {

using brevix_test::split_lines;
using lines = std::vector<std::string>;

// Identifiers are appended directly, so the prefix has to end with its own separator. CHANNEL is a
// plain pointer: a sum with a literal must start from a std::string.
constexpr const char *CHANNEL = VIDEO_SERVICE_CHANNEL_PATH_PREFIX;
const std::string ROOT = VIDEO_SERVICE_ROOT_PATH;
// The ident that take_log keeps; records under another name are dropped there.
constexpr const char DRIVER_IDENT[] = "video_client_driver";

// log_line: the whole message of a log line of the client.
std::string log_line(const std::string &function, const std::string &fragment,
                     const std::string &rest, int nth = 1)
{
    return "Error: src/video_service.cpp[" +
           std::to_string(brevix_test::log_statement_line("src/video_service.cpp", function, fragment, nth)) + "]" + function + "(): " +
           fragment + rest;
}

// The function name is part of the line: a proxy that could not be made is logged from get_proxy,
// a refused identifier on a read from get_channel_value.
std::string proxy_failure(const std::string &path, const char *function = "get_proxy")
{
    return log_line(function, "Failed to get D-Bus proxy for ", path + ".");
}

// call_failure compares its text with this one to pick the log statement, so a caller has to pass
// exactly this constant for a refused identifier.
constexpr const char NOT_ONE_ELEMENT[] = "channel identifier is not one object path element";

// call_failure: the line of a failed Set call, or of a refused identifier
// (the first of the two call-failure statements).
std::string call_failure(const std::string &why)
{
    // Both statements share the fragment "D-Bus call failed: ", so the position in the function
    // tells them apart: 1 for the refused identifier, 2 for an error that came back from the call.
    return log_line("set_channel_value", "D-Bus call failed: ", why, why == NOT_ONE_ELEMENT ? 1 : 2);
}

// wait_for_file: true once path exists, false after 30 s without it.
bool wait_for_file(const std::string &path)
{
    // 3000 tries with 10 ms between them make the 30 seconds, the same patience as the driver's
    // await command.
    for (int tries = 0; tries < 3000; ++tries) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// Fixture that joins a private log, a private bus and the video service around runs of the driver.
// Neither bus nor service is started by SetUp: a test starts what it needs, bus first, and leaves
// out the rest to see how the client fails. The driver's output, the service's report and the log
// lines are then compared separately. Log lines gather in log_lines_ during a run and are handed
// over by client_log.
class VideoServiceClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // A skip in SetUp keeps the test body from running, so no client is started without the
        // private log.
        if (!log_.open(&why))
            GTEST_SKIP() << "no private /dev/log here: " << why;
    }

    void start_bus()
    {
        std::string why;
        // ASSERT_TRUE returns from the function it stands in, which is why the start helpers
        // return void.
        ASSERT_TRUE(bus_.start(&why)) << why;
    }

    void start_service(const lines &options = {})
    {
        std::string why;
        // Needs start_bus first, as the service has to connect and own its name. The report goes
        // into the bus's folder, which is removed with bus_.
        ASSERT_TRUE(service_.start(bus_.address(), bus_.dir(), options, &why)) << why;
    }

    // run: the client's calls in one fresh process; its output lines. The
    // log socket is read while the client runs: a datagram socket holds only
    // a few unread lines before syslog(3) blocks.
    lines run(const lines &commands, int timeout_seconds = 60, const lines &more_env = {})
    {
        brevix_test::program_options options;
        options.args = commands;
        // The address is known from the construction of bus_, so a client can also be run against
        // a bus that was never started.
        options.env = brevix_test::client_env(bus_.address());
        options.env.insert(options.env.end(), more_env.begin(), more_env.end());
        options.timeout_seconds = timeout_seconds;
        // launch::async is needed: a deferred call would never become ready and the loop below
        // would not end. run_program keeps its own deadline, which bounds the loop when the client
        // hangs.
        auto running = std::async(std::launch::async, brevix_test::run_program,
                                  std::string(VIDEO_CLIENT_DRIVER), options);
        while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            take_log(20);
        // The checks are EXPECTs because the function returns a value, where ASSERT does not
        // compile. Words that the driver cannot use end it with status 2, and its standard error
        // is shown with the failure.
        const brevix_test::program_result result = running.get();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return split_lines(result.out);
    }

    // take_log: keeps the client's lines that arrived, each checked to be at
    // error priority with the default facility.
    void take_log(int wait_ms)
    {
        for (const brevix_test::log_record &record : log_.records(wait_ms)) {
            if (record.ident != DRIVER_IDENT)
                continue;
            // LOG_USER is 8 and LOG_ERR is 3, so the datagram has to start with "<11>".
            EXPECT_EQ(record.priority, LOG_USER | LOG_ERR) << record.raw;
            log_lines_.push_back(record.message);
        }
    }

    // client_log: the messages that the client wrote to the system log since
    // the last call.
    lines client_log()
    {
        // Picks up what arrived after the last read in run, since the client may log just before
        // it ends.
        take_log(100);
        // Moving into the returned vector leaves log_lines_ empty, so the next call starts afresh.
        return std::move(log_lines_);
    }

    // GDBus loads the properties with one GetAll when it makes a proxy, so this counts the proxies
    // made for path. Whole lines are compared: a fetch of channel 10 does not count for channel 1.
    int fetches(const std::string &path) const { return service_.count("getall " + path); }
    int fetches() const { return service_.count_prefix("getall "); }
    // The writes in the order the service reported them, as "set PATH PROPERTY TYPE VALUE". Writes
    // that the service then refuses are among them.
    lines sets() const
    {
        lines result;
        for (const std::string &line : service_.report()) {
            if (line.rfind("set ", 0) == 0)
                result.push_back(line);
        }
        return result;
    }

    // Members are destroyed in reverse order: the service stops while its bus still runs, and the
    // bus folder with the report goes after it.
    brevix_test::dev_log log_;
    lines log_lines_;
    brevix_test::private_bus bus_;
    brevix_test::video_service service_;
};

TEST_F(VideoServiceClient, GettersReadBothTypesAsText)
{
    start_bus();
    // A value marked "2:" belongs to channel 2 alone: channel 1 still reads 32 for BMaxGopLength
    // and 1 for BProfileLevel, as checked below.
    start_service({"--channels", "2", "--value", "BStrength=30", "--value", "BGopMode=dynamic",
                   "--value", "2:BMaxGopLength=-5", "--value", "BFpsMode=dynamic",
                   "--value", "BMinFps=25/2", "--value", "BProfile=storage",
                   "--value", "2:BProfileLevel=2147483647"});
    struct read_case {
        const char *setting;
        const char *camera;
        const char *want;
    };
    const read_case cases[] = {
        {"strength", "1", "30"},        {"gop_mode", "1", "dynamic"},
        {"max_gop_length", "1", "32"},  {"max_gop_length", "2", "-5"},
        {"fps_mode", "2", "dynamic"},   {"min_fps", "2", "25/2"},
        {"profile", "1", "storage"},    {"profile_level", "2", "2147483647"},
    };
    // One process answers every case and prints one line per call, so commands and wanted lines
    // are built side by side and match by position.
    lines commands, want;
    for (const read_case &c : cases) {
        commands.insert(commands.end(), {"getter", c.setting, c.camera});
        want.push_back(c.want);
    }
    // The generic call is tried with a type given by hand and with a property the service does not
    // have, which reads as null and leaves no log line.
    commands.insert(commands.end(), {"get", "1", "BProfileLevel", "i", "get", "1", "NoSuch", "s"});
    want.insert(want.end(), {"1", "(null)"});
    EXPECT_EQ(run(commands), want);
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, CacheCreatesOneProxyPerChannel)
{
    start_bus();
    start_service({"--channels", "10"});
    // Nine reads touch four channels, with different properties on three of them, so a cache kept
    // per property instead of per channel would show up as extra fetches.
    EXPECT_EQ(run({"getter", "strength", "2", "getter", "max_gop_length", "2", "getter", "profile",
                   "2", "getter", "strength", "3", "getter", "strength", "3", "getter",
                   "strength", "9", "getter", "profile", "9", "getter", "strength", "10",
                   "getter", "profile", "10"}),
              (lines{"off", "32", "classic", "off", "off", "off", "classic", "off", "classic"}));
    for (const char *channel : {"2", "3", "9", "10"})
        EXPECT_EQ(fetches(std::string(CHANNEL) + channel), 1) << "channel " << channel;
    // Channel 10 was read but channel 1 was not: the two must not be mixed up.
    EXPECT_EQ(fetches(std::string(CHANNEL) + "1"), 0);
}

TEST_F(VideoServiceClient, CacheRetriesAfterFailedProxyCreation)
{
    // The bus comes up between the two reads of channel 1.
    const std::string first = bus_.dir() + "/first", go = bus_.dir() + "/go";
    auto client = std::async(std::launch::async, [&] {
        return run({"getter", "strength", "1", "touch", first, "await", go, "getter", "strength",
                    "1"});
    });
    // Starting the bus before this point could let the first read succeed. If the wait fails, the
    // future's destructor still waits for the client thread.
    ASSERT_TRUE(wait_for_file(first));
    start_bus();
    start_service({"--value", "1:BStrength=40"});
    // The temporary stream creates the empty file and closes it at once, which releases the
    // driver.
    std::ofstream{go};
    // get also ends the client thread's use of log_ and log_lines_, so client_log may be called
    // from here on and not before.
    EXPECT_EQ(client.get(), (lines{"(null)", "40"}));
    // One line for two reads: the failed attempt was not remembered, and the second one made a
    // proxy that worked.
    EXPECT_EQ(client_log(), lines{proxy_failure(std::string(CHANNEL) + "1")});
    EXPECT_EQ(fetches(std::string(CHANNEL) + "1"), 1);
}

TEST_F(VideoServiceClient, ReadsNullWithoutLogWhenServiceOrObjectIsAbsent)
{
    start_bus();
    // No service on a reachable bus: the proxy is made and kept, empty.
    EXPECT_EQ(run({"getter", "strength", "1", "getter", "strength", "1", "num"}),
              (lines{"(null)", "(null)", "-1"}));
    EXPECT_EQ(client_log(), lines{});
    // A service without the object: channel 5 of 2.
    start_service({"--channels", "2"});
    EXPECT_EQ(run({"getter", "strength", "5", "getter", "profile", "5", "getter", "strength", "2"}),
              (lines{"(null)", "(null)", "off"}));
    EXPECT_EQ(client_log(), lines{});
    // Two reads of channel 5 cost one fetch, so a proxy is kept even when its object does not
    // exist.
    EXPECT_EQ(fetches(std::string(CHANNEL) + "5"), 1);
}

TEST_F(VideoServiceClient, LogsExactLinesWhenNoBusIsReachable)
{
    // The bus is never started: its socket does not exist.
    EXPECT_EQ(run({"getter", "strength", "1", "getter", "strength", "1", "num", "setter",
                   "strength", "10", "1", "setter", "max_gop_length", "abc", "1"}),
              (lines{"(null)", "(null)", "-1", "FALSE", "FALSE"}));
    // The same line is wanted for the integer text "abc": the connection is asked for before the
    // value is converted, so the bad number never gets a say here.
    const std::string no_connection =
        log_line("set_channel_value", "Failed to get D-Bus connection: ",
                 "Could not connect: No such file or directory");
    // Five calls, five lines in the order of the calls. The repeated read of channel 1 logs again
    // because a failed proxy is not cached.
    EXPECT_EQ(client_log(), (lines{proxy_failure(std::string(CHANNEL) + "1"),
                                   proxy_failure(std::string(CHANNEL) + "1"),
                                   proxy_failure(ROOT), no_connection,
                                   no_connection}));
}

TEST_F(VideoServiceClient, WritesSendTheValuesOfBothTypes)
{
    start_bus();
    start_service({"--channels", "2"});
    struct write_case {
        const char *setting;
        const char *value;
        const char *sent;  // property, D-Bus type and value as the service saw them
    };
    // Integer text may start with blanks and a sign and may end in other characters: "25abc" sends
    // 25 and " +7" sends 7. String values go out unchanged, even empty or with blanks. Row order
    // matters: " +7" is the last BMaxGopLength written, so the fresh process reads 7.
    const write_case cases[] = {
        {"max_gop_length", "25", "BMaxGopLength i 25"},
        {"max_gop_length", "0", "BMaxGopLength i 0"},
        {"max_gop_length", "25abc", "BMaxGopLength i 25"},
        {"max_gop_length", " +7", "BMaxGopLength i 7"},
        {"profile_level", "-2147483648", "BProfileLevel i -2147483648"},
        {"profile_level", "2147483647", "BProfileLevel i 2147483647"},
        {"strength", "fixed", "BStrength s 'fixed'"},
        {"gop_mode", "dynamic", "BGopMode s 'dynamic'"},
        {"fps_mode", " x y ", "BFpsMode s ' x y '"},
        {"min_fps", "", "BMinFps s ''"},
        {"profile", "storage", "BProfile s 'storage'"},
    };
    lines commands, want_out, want_sets;
    for (const write_case &c : cases) {
        commands.insert(commands.end(), {"setter", c.setting, c.value, "2"});
        want_out.push_back("TRUE");
        // Channel 2 receives the writes, so a setter that ignored its camera argument and wrote to
        // channel 1 would fail the comparison.
        want_sets.push_back(std::string("set ") + CHANNEL + "2 " + c.sent);
    }
    EXPECT_EQ(run(commands), want_out);
    EXPECT_EQ(sets(), want_sets);
    EXPECT_EQ(client_log(), lines{});
    // The service keeps what was written; a fresh process reads it back.
    EXPECT_EQ(run({"getter", "max_gop_length", "2", "getter", "min_fps", "2"}),
              (lines{"7", ""}));
}

// Another CGI built on the library calls the client after its capture of
// the request, confined: GIO loads, the bus is a local socket, GDBus's
// worker is a thread (clone3 is absent there, and glibc falls back to
// clone), and a refused write still has its log line.
TEST_F(VideoServiceClient, ReadsWritesAndLogsWhenTheProcessIsConfined)
{
    start_bus();
    start_service({"--channels", "2", "--fail-writes", "2"});
    // qemu's user-mode emulator passes no filter on to the kernel.
    const char *confined = std::string(BREVIX_TEST_EMULATOR).empty() ? "confined" : "unconfined";
    // confine has to be the first command, so that GIO is loaded and the bus is reached under the
    // confinement.
    EXPECT_EQ(run({"confine", "getter", "strength", "1", "setter", "strength", "fixed", "1",
                   "setter", "strength", "fixed", "2", "num"}),
              (lines{confined, "off", "TRUE", "FALSE", "2"}));
    // The refused write to channel 2 is listed too: it reached the service, which shows that the
    // FALSE came from the answer and not from the confinement.
    EXPECT_EQ(sets(), (lines{std::string("set ") + CHANNEL + "1 BStrength s 'fixed'",
                             std::string("set ") + CHANNEL + "2 BStrength s 'fixed'"}));
    EXPECT_EQ(client_log(), lines{call_failure("GDBus.Error:org.freedesktop.DBus.Error.Failed: "
                                               "Channel 2 refuses writes")});
}

TEST_F(VideoServiceClient, RefusesIntegerTextWithoutNumberOrOutside32Bits)
{
    start_bus();
    start_service();
    // The numbers sit on the edges: 2147483648 and -2147483649 are one step outside 32 bits,
    // 4294967296 is 2^32 and would be cut to 0, 4294967295 would be cut to -1, and the 20-digit
    // ones do not fit in 64 bits either.
    lines commands, want;
    for (const char *value : {"abc", "", " ", "-", "4294967296", "4294967295", "2147483648",
                              "-2147483649", "99999999999999999999", "-99999999999999999999"}) {
        commands.insert(commands.end(), {"setter", "profile_level", value, "1"});
        want.push_back("FALSE");
    }
    EXPECT_EQ(run(commands), want);
    // Such a value is turned down in the client: nothing is sent and, unlike a failed call,
    // nothing is logged.
    EXPECT_EQ(sets(), lines{});
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, RefusesIdentifierThatIsNotOnePathElement)
{
    start_bus();
    start_service({"--channels", "2"});
    // Channel 1 is read first, so a cached proxy is there to be misused.
    lines commands = {"getter", "strength", "1"}, want_out = {"off"}, want_log;
    // Fifteen identifiers, each read and written, give thirty log lines, more than the socket
    // holds unread; run has to empty it meanwhile. The list takes in the empty text, path steps,
    // signs, blanks and a letter outside ASCII.
    for (const char *camera : {"1.0", "2/Foo", "1 ", "", "..", "-1", "+1", " 1", "1/../2",
                               "\xc3\xa4", "1`", "{", "1|", "}", "~1"}) {  // "`" to "~": above "_"
        commands.insert(commands.end(), {"getter", "strength", camera, "setter", "strength",
                                         "10", camera});
        want_out.insert(want_out.end(), {"(null)", "FALSE"});
        want_log.push_back(proxy_failure(std::string(CHANNEL) + camera, "get_channel_value"));
        want_log.push_back(call_failure(NOT_ONE_ELEMENT));
    }
    EXPECT_EQ(run(commands), want_out);  // and no GLib warning among them
    EXPECT_EQ(client_log(), want_log);
    EXPECT_EQ(sets(), lines{});
    // The one fetch is that of channel 1 at the start, so no refused identifier led to a proxy.
    EXPECT_EQ(fetches(), 1);
}

TEST_F(VideoServiceClient, ReadsPropertyOfAnotherTypeAsFailure)
{
    start_bus();
    // The service announces these properties with another type than the client reads.
    // BProfileLevel keeps its own type and still answers 1, which shows that the service itself
    // works.
    start_service({"--channels", "2", "--serve-as", "BMaxGopLength=s", "--serve-as",
                   "BStrength=i", "--serve-as", "NumChannels=i"});
    EXPECT_EQ(run({"getter", "max_gop_length", "1", "getter", "strength", "1", "getter",
                   "profile_level", "1", "num"}),
              (lines{"(null)", "(null)", "1", "-1"}));
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, CacheNeverHandsBackAnotherObjectsProxy)
{
    start_bus();
    start_service({"--channels", "2", "--value", "1:BStrength=10"});
    // There is no object .../01: had "1" been handed its proxy, it would read null.
    EXPECT_EQ(run({"getter", "strength", "01", "getter", "strength", "1", "getter", "strength",
                   "01", "getter", "strength", "1", "getter", "strength", "1x"}),
              (lines{"(null)", "10", "(null)", "10", "(null)"}));
    // The reads of "01" in between did not push out the proxy of "1".
    EXPECT_EQ(fetches(std::string(CHANNEL) + "1"), 1);  // the saving stays for "1"
    // Two reads, two proxies: "01" has the number 1 but is not kept in that channel's slot, and
    // "1x" gets a proxy of its own as well.
    EXPECT_EQ(fetches(std::string(CHANNEL) + "01"), 2);
    EXPECT_EQ(fetches(std::string(CHANNEL) + "1x"), 1);
}

TEST_F(VideoServiceClient, CacheEndsAtChannel32AndOthersReadThroughAProxyOfTheirOwn)
{
    start_bus();
    start_service({"--channels", "40", "--value", "32:BStrength=32", "--value", "33:BStrength=33",
                   "--value", "40:BStrength=40"});
    // Each proxy says when it is finalized: one without a slot within its
    // read, a cached one never. Under AddressSanitizer a touch of a slot past
    // the table would stop this.
    const std::string released = std::string("released ") + CHANNEL;
    // releases comes first so that it sees every proxy of the run. For channel 33 the "released"
    // line stands before the value, because the client drops the proxy inside the call and the
    // driver prints the result afterwards. Channel 32 has no such line, and the root object's
    // proxy is dropped by num in the same way.
    EXPECT_EQ(run({"releases", "getter", "strength", "32", "getter", "strength", "32", "getter",
                   "strength", "33", "getter", "strength", "33", "getter", "strength", "40",
                   "getter", "strength", "0", "getter", "strength", "quad", "getter", "strength",
                   "99999999999999999999", "num"}),
              (lines{"32", "32", released + "33", "33", released + "33", "33", released + "40",
                     "40", released + "0", "(null)", released + "quad", "(null)",
                     released + "99999999999999999999", "(null)",
                     "released " + ROOT, "40"}));
    // The counts agree with the release lines: 32 is the last channel with a slot and is fetched
    // once for two reads, while 33 is fetched again for its second read.
    EXPECT_EQ(fetches(std::string(CHANNEL) + "32"), 1);
    EXPECT_EQ(fetches(std::string(CHANNEL) + "33"), 2);
    EXPECT_EQ(fetches(std::string(CHANNEL) + "0"), 1);
    EXPECT_EQ(fetches(std::string(CHANNEL) + "quad"), 1);
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, ReadsAndWritesIdentifiersOfLettersDigitsAndUnderscores)
{
    start_bus();
    start_service({"--channels", "1", "--object", "a_1", "--object", "Z_", "--value",
                   "a_1:BStrength=10", "--value", "Z_:BStrength=20"});
    EXPECT_EQ(run({"getter", "strength", "a_1", "getter", "strength", "Z_", "setter", "strength",
                   "30", "a_1", "setter", "strength", "40", "Z_"}),
              (lines{"10", "20", "TRUE", "TRUE"}));
    // Still one fetch after a read and a write. Names without a number are not cached, so a second
    // proxy would show here: the write does without one.
    EXPECT_EQ(fetches(std::string(CHANNEL) + "a_1"), 1);
    EXPECT_EQ(fetches(std::string(CHANNEL) + "Z_"), 1);
    EXPECT_EQ(sets(), (lines{std::string("set ") + CHANNEL + "a_1 BStrength s '30'",
                             std::string("set ") + CHANNEL + "Z_ BStrength s '40'"}));
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, WriteFailuresReturnFalseAndLogTheCallFailure)
{
    start_bus();
    // Before the service is there, then a service whose channel 2 refuses.
    EXPECT_EQ(run({"setter", "strength", "10", "1"}), lines{"FALSE"});
    // Channel 2 answers with an error and channel 9 has no object, while the write to channel 3
    // shows that the client still works after two failures.
    start_service({"--channels", "3", "--fail-writes", "2"});
    EXPECT_EQ(run({"setter", "strength", "10", "2", "setter", "strength", "10", "9",
                   "setter", "strength", "10", "3"}),
              (lines{"FALSE", "FALSE", "TRUE"}));
    // The log is taken once for both runs, so its first line belongs to the run before the service
    // was there.
    EXPECT_EQ(client_log(),
              (lines{call_failure("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                                  "The name com.velquor.Video1 was not provided by any "
                                  ".service files"),
                     call_failure("GDBus.Error:org.freedesktop.DBus.Error.Failed: "
                                  "Channel 2 refuses writes"),
                     call_failure("GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: "
                                  "Object does not exist at path “/com/velquor/Video1/Channel/9”")}));
}

TEST_F(VideoServiceClient, WriteFailsWhenServiceExitsInTheMiddleOfTheCall)
{
    start_bus();
    start_service({"--exit-on-set"});
    EXPECT_EQ(run({"setter", "strength", "10", "1", "getter", "strength", "1"}),
              (lines{"FALSE", "(null)"}));
    // One line for two failed calls: the write logs the lost answer, while the read finds no
    // service and returns null silently.
    EXPECT_EQ(client_log(),
              lines{call_failure("GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message "
                                 "recipient disconnected from message bus without replying")});
}

TEST_F(VideoServiceClient, WriteFailsAfterTheTimeoutWhenServiceNeverAnswers)
{
    start_bus();
    start_service({"--ignore-set"});
    // The call waits for GDBus's default timeout, 25 seconds, and no less.
    const auto start = std::chrono::steady_clock::now();
    // The limit of 90 seconds leaves room for the 25-second wait; a shorter one than that would
    // kill the client before it could report.
    EXPECT_EQ(run({"setter", "strength", "10", "1"}, 90), lines{"FALSE"});
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    // 24 instead of 25 leaves a second for clock and timer differences.
    EXPECT_GE(waited.count(), 24.0) << "seconds before the call gave up";
    EXPECT_EQ(client_log(), lines{call_failure("Timeout was reached")});
    // The service saw the request once, so the client does not send it again after the timeout.
    EXPECT_EQ(sets().size(), 1u);
}

TEST_F(VideoServiceClient, AllChannelSettersWriteEveryChannelInOrder)
{
    start_bus();
    start_service({"--channels", "4"});
    struct all_case {
        const char *setting;
        const char *value;
        const char *sent;
    };
    const all_case cases[] = {
        {"max_gop_length", "32", "BMaxGopLength i 32"}, {"strength", "20", "BStrength s '20'"},
        {"gop_mode", "fixed", "BGopMode s 'fixed'"},     {"fps_mode", "fixed", "BFpsMode s 'fixed'"},
        {"min_fps", "5/3", "BMinFps s '5/3'"},           {"profile", "storage", "BProfile s 'storage'"},
        {"profile_level", "1", "BProfileLevel i 1"},
    };
    lines commands, want_out, want_sets;
    for (const all_case &c : cases) {
        // The service has four channels throughout, so the count of 2 shows that the argument, not
        // the service, sets the range. Comparing with a std::string compares the text instead of
        // two pointers.
        const int count = c.setting == std::string("max_gop_length") ? 4 : 2;
        commands.insert(commands.end(), {"all", c.setting, c.value, std::to_string(count)});
        want_out.push_back("TRUE");
        for (int channel = 1; channel <= count; ++channel)
            want_sets.push_back("set " + std::string(CHANNEL) + std::to_string(channel) + " " +
                                c.sent);
    }
    EXPECT_EQ(run(commands), want_out);
    // The whole list is compared, in order: four writes for the first setting and two for each of
    // the other six, sixteen in total.
    EXPECT_EQ(sets(), want_sets);
}

TEST_F(VideoServiceClient, AllChannelSetterStopsAtTheFirstFailure)
{
    start_bus();
    start_service({"--channels", "4", "--fail-writes", "2"});
    EXPECT_EQ(run({"all", "strength", "30", "4"}), lines{"FALSE"});
    // The loop ends with the refused write to channel 2; channels 3 and 4 are not tried. What was
    // written before stays: the next run reads 30 from channel 1 and the default "off" from
    // channel 3.
    EXPECT_EQ(sets(), (lines{std::string("set ") + CHANNEL + "1 BStrength s '30'",
                             std::string("set ") + CHANNEL + "2 BStrength s '30'"}));
    EXPECT_EQ(run({"getter", "strength", "1", "getter", "strength", "3"}), (lines{"30", "off"}));
}

TEST_F(VideoServiceClient, AllChannelSettersWriteNothingForCountsOfZeroAndBelow)
{
    // No bus at all: any traffic would fail and be logged.
    EXPECT_EQ(run({"all", "profile", "classic", "0", "all", "profile", "classic", "-3", "all",
                   "max_gop_length", "abc", "-2147483648"}),
              (lines{"TRUE", "TRUE", "TRUE"}));
    // The text "abc" is no number, yet that call returned TRUE as well: with no channel to write,
    // the value is not looked at.
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, NumChannelsIsReadAfreshBeforeAndAfterServiceAppears)
{
    start_bus();
    const std::string first = bus_.dir() + "/first", go = bus_.dir() + "/go";
    auto client = std::async(std::launch::async, [&] {
        return run({"num", "touch", first, "await", go, "num", "num"});
    });
    ASSERT_TRUE(wait_for_file(first));
    start_service({"--channels", "3"});
    std::ofstream{go};
    EXPECT_EQ(client.get(), (lines{"-1", "3", "3"}));
    EXPECT_EQ(client_log(), lines{});
    // The first num ran before the service could report anything, so these two fetches are those
    // of the two later calls. The count is asked for each time and not kept.
    EXPECT_EQ(fetches(ROOT), 2);
}

TEST_F(VideoServiceClient, NullArgumentsRaiseCriticalWarnings)
{
    start_bus();
    start_service();
    // The driver prints GLib's warnings as lines, so each one stands before the result of the call
    // that raised it. A null value for an integer setting is caught by the same check as one for a
    // string setting.
    EXPECT_EQ(run({"get", "@null", "BStrength", "s", "set", "@null", "10", "BStrength", "s",
                   "set", "1", "@null", "BStrength", "s", "setter", "max_gop_length", "@null",
                   "1", "getter", "profile", "@null"}),
              (lines{"critical []: get_channel_value: assertion 'camera != NULL' failed", "(null)",
                     "critical []: set_channel_value: assertion 'camera != NULL' failed", "FALSE",
                     "critical []: set_channel_value: assertion 'value != NULL' failed", "FALSE",
                     "critical []: set_channel_value: assertion 'value != NULL' failed", "FALSE",
                     "critical []: get_channel_value: assertion 'camera != NULL' failed",
                     "(null)"}));
    EXPECT_EQ(client_log(), lines{});
    // The calls end at the check of their arguments, before anything goes to the bus.
    EXPECT_EQ(service_.report(), lines{});
}

TEST_F(VideoServiceClient, RefusesStringValueThatIsNotUtf8)
{
    start_bus();
    start_service();
    // The byte 0xff never occurs in UTF-8, and D-Bus strings have to be UTF-8. The second value
    // holds a proper two-byte letter, so letters outside ASCII as such are accepted.
    EXPECT_EQ(run({"setter", "profile", "st\xff", "1", "setter", "profile", "st\xc3\xa4", "1"}),
              (lines{"FALSE", "TRUE"}));
    EXPECT_EQ(sets(), lines{std::string("set ") + CHANNEL + "1 BProfile s 'st\xc3\xa4'"});
}

// is_valid_channel asks the service for the count on every numbered check.
TEST_F(VideoServiceClient, IsValidChannelAnswersFromTheChannelCount)
{
    start_bus();
    struct count_case {
        const char *channels;  // null: no service
        std::vector<std::pair<const char *, const char *>> answers;
    };
    // A name counts when it starts with a digit and its leading number lies between 1 and the
    // channel count, so "2x" and "1.9" pass. 4294967297 is 2^32 + 1 and would pass as 1 if it were
    // cut to 32 bits. "quad" has to match exactly and needs no service.
    const count_case cases[] = {
        {"2", {{"1", "1"}, {"2", "1"}, {"3", "0"}, {"0", "0"}, {"2x", "1"}, {"01", "1"},
               {"1.9", "1"}, {" 1", "0"}, {"+1", "0"}, {"-1", "0"}, {"x1", "0"}, {"", "0"},
               {"99999999999999999999", "0"}, {"4294967297", "0"}, {"quad", "1"},
               {"Quad", "0"}, {"quad ", "0"}, {"@null", "0"}}},
        {"10", {{"10", "1"}, {"9", "1"}, {"11", "0"}, {"1", "1"}, {"100", "0"}, {"10x", "1"}}},
        {"0", {{"1", "0"}, {"0", "0"}, {"quad", "1"}}},
        {nullptr, {{"1", "0"}, {"quad", "1"}}},
    };
    for (const count_case &c : cases) {
        // A service of its own for each case, stopped at the end of the loop body, so that the
        // next one can take the name and the last case finds none.
        brevix_test::video_service service;
        if (c.channels != nullptr) {
            std::string why;
            ASSERT_TRUE(service.start(bus_.address(), bus_.dir(), {"--channels", c.channels}, &why))
                << why;
        }
        lines commands, want;
        int numbered = 0;
        for (const auto &[camera, answer] : c.answers) {
            commands.insert(commands.end(), {"valid", camera});
            want.push_back(answer);
            // Names that start with a digit are the ones that cost a query; in the first case
            // these are nine of eighteen. The cast is needed because isdigit is undefined for
            // negative char values.
            numbered += isdigit(static_cast<unsigned char>(camera[0])) != 0;
        }
        EXPECT_EQ(run(commands), want) << "with channels " << (c.channels ? c.channels : "none");
        if (c.channels != nullptr)
            EXPECT_EQ(service.count("getall " + ROOT), numbered);
    }
    EXPECT_EQ(client_log(), lines{});
}

TEST_F(VideoServiceClient, IsValidChannelAnswersQuadWithoutBusTraffic)
{
    start_bus();
    start_service();
    EXPECT_EQ(run({"valid", "quad", "valid", "quad"}), (lines{"1", "1"}));
    EXPECT_EQ(service_.report(), lines{});
    // Nor with no bus at all: nothing is tried, so nothing is logged.
    brevix_test::private_bus absent;
    // run always uses the fixture's bus, which is up here, so the driver is started directly with
    // the address of the bus that was never started.
    brevix_test::program_options options;
    options.args = {"valid", "quad", "valid", "1"};
    options.env = brevix_test::client_env(absent.address());
    EXPECT_EQ(split_lines(brevix_test::run_program(VIDEO_CLIENT_DRIVER, options).out),
              (lines{"1", "0"}));  // two lines: the log socket cannot fill
    // The single line comes from "1", which needs the channel count; "quad" leaves none.
    EXPECT_EQ(client_log(), lines{proxy_failure(ROOT)});
}

TEST_F(VideoServiceClient, FailsLikeAnUnreachableBusUntilGioCanBeLoaded)
{
    start_bus();
    start_service({"--value", "1:BStrength=40"});
    // A file that is no library stands first in the search path for GIO,
    // until it is taken away between the two rounds of calls.
    const std::string fake = bus_.dir() + "/libgio-2.0.so.0";
    // These 14 bytes are shorter than an ELF header, hence the loader's "file too short" in the
    // log line below.
    std::ofstream(fake) << "not a library\n";
    const std::string first = bus_.dir() + "/first", go = bus_.dir() + "/go";
    auto client = std::async(std::launch::async, [&] {
        return run({"getter", "strength", "1", "setter", "strength", "10", "2", "num", "touch",
                    first, "await", go, "getter", "strength", "1", "setter", "strength", "10",
                    "2", "num"},
                   60, {"LD_LIBRARY_PATH=" + bus_.dir()});
    });
    ASSERT_TRUE(wait_for_file(first));
    // Checked while the driver waits for go: the first round got no further than the failed load,
    // although the bus and the service were up.
    EXPECT_EQ(service_.report(), lines{});
    // The file has to go before the driver is released, or the second round would find it again.
    unlink(fake.c_str());
    std::ofstream{go};
    EXPECT_EQ(client.get(), (lines{"(null)", "FALSE", "-1", "40", "TRUE", "4"}));
    // Three lines for six calls: they come from the first round, and the second one succeeds in
    // the same process, so a failed load is tried again.
    EXPECT_EQ(client_log(),
              (lines{proxy_failure(std::string(CHANNEL) + "1"),
                     log_line("set_channel_value", "Failed to get D-Bus connection: ",
                              fake + ": file too short"),
                     proxy_failure(ROOT)}));
    EXPECT_EQ(sets(), lines{std::string("set ") + CHANNEL + "2 BStrength s '10'"});
}

TEST_F(VideoServiceClient, FailsLikeAnUnreachableBusWhenGioLacksOneOfItsFunctions)
{
    start_bus();
    start_service();
    // The library found first in this folder is one that lacks a function, so the client cannot
    // use it, and the reads and the write fail as they do without a bus.
    EXPECT_EQ(run({"getter", "strength", "1", "setter", "strength", "10", "1", "num"}, 60,
                  {"LD_LIBRARY_PATH=" GIO_LACKING_FUNCTIONS_DIR}),
              (lines{"(null)", "FALSE", "-1"}));
    EXPECT_EQ(client_log(),
              (lines{proxy_failure(std::string(CHANNEL) + "1"),
                     log_line("set_channel_value", "Failed to get D-Bus connection: ",
                              "GIO lacks a function of the client"),
                     proxy_failure(ROOT)}));
    EXPECT_EQ(service_.report(), lines{});
}

// The profile list, the program's one request path, never loads GIO.
TEST(ListProfiles, LoadsNoGioForAProfileListRequest)
{
#ifdef BREVIX_STATIC_LIST_PROFILES
    GTEST_SKIP() << "a static list_profiles has no dynamic loader to ask";
#endif
    // No fixture is needed, as this request uses neither the bus nor the private log.
    brevix_test::program_options options;
    options.env = brevix_test::cgi_env("schemaversion=1.3");
    // LD_DEBUG=libs makes the glibc loader write its library searches to standard error, which
    // run_program captures.
    options.env.push_back("LD_DEBUG=libs");
    const brevix_test::program_result result = brevix_test::run_program(LIST_PROFILES, options);
    EXPECT_EQ(result.exit_status, 0);
    // Finding GLib proves that the loader's messages arrived; without this check, the two absences
    // below would also hold for empty output.
    EXPECT_NE(result.err.find("libglib-2.0.so.0"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("libgio"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("libgobject"), std::string::npos) << result.err;
}

}  // namespace
