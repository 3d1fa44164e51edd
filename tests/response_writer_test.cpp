/*
 * Checks, byte for byte, what the response writer prints to standard output, then runs the same
 * calls against a device that refuses every write. The table document_cases feeds both tests: a
 * row holds a call and the body it must print, and document() puts the CGI header and the frame
 * around that body. capture_stdout and write_to_full each swap descriptor 1 for the length of one
 * call and then put it back. They share the process's one stdout buffer, so each has to leave it
 * empty for the next call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

#include "response_writer.h"
#include "stdout_capture.h"

namespace {

using brevix_test::capture_stdout;
using brevix_test::document;

// Pairs a code with the line expected for it. The line is held with its tags because the tag
// itself differs between known and unknown codes.
struct error_case {
    int code;
    const char *description;  // the whole description line
};

// The fallback line uses the element ErrorDescription, while the known codes use Description.
constexpr const char GENERAL_ERROR[] = "<ErrorDescription>General Error</ErrorDescription>\n";

TEST(PrintError, WritesTheDescriptionOfItsCodeOrTheGeneralOne)
{
    // The known codes are the multiples of ten from 10 to 110. The last row probes around them: 0
    // and 120 are one step outside, 15 lies between two codes and -1 is negative. Texts are
    // compared exactly as they stand, including the full stop that the codes from 60 upwards do
    // not have.
    std::vector<error_case> cases = {
        {10, "<Description>An internal error occured while processing the request.</Description>\n"},
        {20, "<Description>Invalid Channel.</Description>\n"},
        {30, "<Description>Invalid Action.</Description>\n"},
        {40, "<Description>Invalid Version.</Description>\n"},
        {50, "<Description>Invalid Brevix strength.</Description>\n"},
        {60, "<Description>Invalid GOP Mode</Description>\n"},
        {70, "<Description>Invalid Maximum GOP Length</Description>\n"},
        {80, "<Description>Invalid Fps Mode</Description>\n"},
        {90, "<Description>Invalid Minimum Fps</Description>\n"},
        {100, "<Description>Invalid Profile</Description>\n"},
        {110, "<Description>Invalid Profile Level</Description>\n"},
        {0, GENERAL_ERROR}, {15, GENERAL_ERROR}, {120, GENERAL_ERROR}, {-1, GENERAL_ERROR},
    };
    // A lookup that divided the code by ten would pass the table above but fail here: 45 / 10 is
    // 4, which would give 45 the text of code 40.
    for (int code = 41; code <= 49; ++code)
        cases.push_back({code, GENERAL_ERROR});
    for (int code = 71; code <= 79; ++code)
        cases.push_back({code, GENERAL_ERROR});

    for (const error_case &c : cases) {
        // ErrorCode repeats the code that was passed in even when the description falls back, so
        // -1 is expected as -1 and not as some general number.
        const std::string want = document("<Error>\n<GeneralError>\n<ErrorCode>" +
                                          std::to_string(c.code) + "</ErrorCode>\n" +
                                          c.description + "</GeneralError>\n</Error>\n");
        // No result pointer is passed, so only the text is compared here; the return value of
        // print_error is looked at in the full-device test.
        EXPECT_EQ(capture_stdout([&] { return print_error(c.code); }), want)
            << "for code " << c.code;
    }
}

// Tables for the profile-list cases; the built-in one comes from get_profiles.
constexpr profile_entry no_profiles[] = {{nullptr, 0}};
// The row with the null name ends the table. The level -2 shows that the number is written with
// its sign.
constexpr profile_entry markup_profiles[] = {{"a&b<c>", -2}, {nullptr, 0}};

// The list functions take char **, so the literals need a const_cast. These arrays must never be
// written through or handed to g_strfreev, because their texts are not heap memory.
char *text_list_strengths[] = {const_cast<char *>("off"), const_cast<char *>("10"), nullptr};
// Holds nothing but the terminator. It is a different case from a null list pointer, though both
// must print the same empty element.
char *empty_list[] = {nullptr};

// write is a plain function pointer, so a lambda stored here cannot capture; whatever it needs
// must be made inside it or live at namespace scope.
struct document_case {
    const char *name;
    int (*write)();
    std::string body;
};

// Both tests below run every row, so a call must be repeatable and must free what it allocates.
const document_case document_cases[] = {
    {"built-in profile table", [] { return print_list_profiles(get_profiles()); },
     "<Success>\n<ListProfilesSuccess>\n"
     "<Profile>\n<Name>classic</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
     "<Profile>\n<Name>storage</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
     "<Profile>\n<Name>networkloadbalancing</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
     "</ListProfilesSuccess>\n</Success>\n"},
    {"empty profile table", [] { return print_list_profiles(no_profiles); },
     "<Success>\n<ListProfilesSuccess>\n</ListProfilesSuccess>\n</Success>\n"},
    {"profile name with markup, unescaped", [] { return print_list_profiles(markup_profiles); },
     "<Success>\n<ListProfilesSuccess>\n"
     "<Profile>\n<Name>a&b<c></Name>\n<MaxLevel>-2</MaxLevel>\n</Profile>\n"
     "</ListProfilesSuccess>\n</Success>\n"},

    {"status without a channel",
     [] {
         // A status document is built by several calls in a fixed order: begin, one print_status
         // for each channel, end. Only the result of the end call is passed on to the test.
         print_status_begin();
         return print_status_end();
     },
     "<Success>\n<GetStatusSuccess>\n</GetStatusSuccess>\n</Success>\n"},
    {"status of two channels in call order",
     [] {
         print_status_begin();
         // Channel 2 comes before channel 1 to show that the blocks keep the call order and are
         // not sorted.
         print_status("2", "off", "fixed", "32", "dynamic", "30/1", "classic", "1");
         // The MinFps text holds a printf conversion and markup characters. It must come out
         // unchanged, so it may be neither used as a format string nor escaped.
         print_status("1", "50", "dynamic", "255", "fixed", "%s&<", "storage", "0");
         return print_status_end();
     },
     "<Success>\n<GetStatusSuccess>\n"
     "<Status>\n<Channel>2</Channel>\n<Strength>off</Strength>\n<GopMode>fixed</GopMode>\n"
     "<MaxGopLength>32</MaxGopLength>\n<FpsMode>dynamic</FpsMode>\n<MinFps>30/1</MinFps>\n"
     "<Profile>classic</Profile>\n<ProfileLevel>1</ProfileLevel>\n</Status>\n"
     "<Status>\n<Channel>1</Channel>\n<Strength>50</Strength>\n<GopMode>dynamic</GopMode>\n"
     "<MaxGopLength>255</MaxGopLength>\n<FpsMode>fixed</FpsMode>\n<MinFps>%s&<</MinFps>\n"
     "<Profile>storage</Profile>\n<ProfileLevel>0</ProfileLevel>\n</Status>\n"
     "</GetStatusSuccess>\n</Success>\n"},
    {"status with unreadable values",
     [] {
         print_status_begin();
         // A null value gives an empty element, not a missing one, so a Status block keeps its
         // eight elements. The second call has the null in the channel instead.
         print_status("quad", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         print_status(nullptr, "off", "fixed", "32", "fixed", "25", "classic", "1");
         return print_status_end();
     },
     "<Success>\n<GetStatusSuccess>\n"
     "<Status>\n<Channel>quad</Channel>\n<Strength></Strength>\n<GopMode></GopMode>\n"
     "<MaxGopLength></MaxGopLength>\n<FpsMode></FpsMode>\n<MinFps></MinFps>\n"
     "<Profile></Profile>\n<ProfileLevel></ProfileLevel>\n</Status>\n"
     "<Status>\n<Channel></Channel>\n<Strength>off</Strength>\n<GopMode>fixed</GopMode>\n"
     "<MaxGopLength>32</MaxGopLength>\n<FpsMode>fixed</FpsMode>\n<MinFps>25</MinFps>\n"
     "<Profile>classic</Profile>\n<ProfileLevel>1</ProfileLevel>\n</Status>\n"
     "</GetStatusSuccess>\n</Success>\n"},

    {"schema versions", print_schema_versions,
     "<Success>\n<GetSchemaVersionsSuccess>\n"
     "<SchemaVersion>\n<VersionNumber>1.3</VersionNumber>\n<Deprecated>false</Deprecated>\n"
     "</SchemaVersion>\n"
     "<SchemaVersion>\n<VersionNumber>1.2</VersionNumber>\n<Deprecated>false</Deprecated>\n"
     "</SchemaVersion>\n"
     "<SchemaVersion>\n<VersionNumber>1.1</VersionNumber>\n<Deprecated>false</Deprecated>\n"
     "</SchemaVersion>\n"
     "<SchemaVersion>\n<VersionNumber>1.0</VersionNumber>\n<Deprecated>false</Deprecated>\n"
     "</SchemaVersion>\n"
     "</GetSchemaVersionsSuccess>\n</Success>\n"},
    {"general success", print_general_success, "<Success>\n<GeneralSuccess/>\n</Success>\n"},

    {"strengths",
     [] {
         // The list belongs to the caller, so the result is kept aside while the list is freed.
         char **list = get_strengths();
         const int result = print_list_strengths(list);
         g_strfreev(list);
         return result;
     },
     "<Success>\n<ListStrengthsSuccess>\n<Strength>off</Strength>\n<Strength>10</Strength>\n"
     "<Strength>20</Strength>\n<Strength>30</Strength>\n<Strength>40</Strength>\n"
     "<Strength>50</Strength>\n</ListStrengthsSuccess>\n</Success>\n"},
    {"strengths given by the caller", [] { return print_list_strengths(text_list_strengths); },
     "<Success>\n<ListStrengthsSuccess>\n<Strength>off</Strength>\n<Strength>10</Strength>\n"
     "</ListStrengthsSuccess>\n</Success>\n"},
    {"no strengths", [] { return print_list_strengths(empty_list); },
     "<Success>\n<ListStrengthsSuccess>\n</ListStrengthsSuccess>\n</Success>\n"},
    {"null strength list", [] { return print_list_strengths(nullptr); },
     "<Success>\n<ListStrengthsSuccess>\n</ListStrengthsSuccess>\n</Success>\n"},
    {"GOP modes",
     [] {
         char **list = get_gop_modes();
         const int result = print_list_gop_modes(list);
         g_strfreev(list);
         return result;
     },
     "<Success>\n<ListGopModesSuccess>\n<GopMode>fixed</GopMode>\n<GopMode>dynamic</GopMode>\n"
     "</ListGopModesSuccess>\n</Success>\n"},
    {"no GOP modes", [] { return print_list_gop_modes(empty_list); },
     "<Success>\n<ListGopModesSuccess>\n</ListGopModesSuccess>\n</Success>\n"},
    {"null GOP mode list", [] { return print_list_gop_modes(nullptr); },
     "<Success>\n<ListGopModesSuccess>\n</ListGopModesSuccess>\n</Success>\n"},
    {"FPS modes",
     [] {
         char **list = get_fps_modes();
         const int result = print_list_fps_modes(list);
         g_strfreev(list);
         return result;
     },
     "<Success>\n<ListFpsModesSuccess>\n<FpsMode>fixed</FpsMode>\n<FpsMode>dynamic</FpsMode>\n"
     "</ListFpsModesSuccess>\n</Success>\n"},
    {"no FPS modes", [] { return print_list_fps_modes(empty_list); },
     "<Success>\n<ListFpsModesSuccess>\n</ListFpsModesSuccess>\n</Success>\n"},
    {"null FPS mode list", [] { return print_list_fps_modes(nullptr); },
     "<Success>\n<ListFpsModesSuccess>\n</ListFpsModesSuccess>\n</Success>\n"},
};

TEST(ResponseWriter, WritesEachDocumentByteForByte)
{
    for (const document_case &c : document_cases) {
        // The start value is neither 0 nor EOF. If capture_stdout gives up before calling the
        // writer, it stores nothing and -2 stays visible in the failure.
        int result = -2;
        EXPECT_EQ(capture_stdout(c.write, &result), document(c.body)) << "for " << c.name;
        EXPECT_EQ(result, 0) << "flush result for " << c.name;
    }
}

// write_to_full: calls write() with fd 1 on /dev/full and returns its result,
// leaving stdout clean for the next call.
int write_to_full(int (*write)())
{
    const int full = open("/dev/full", O_WRONLY);
    // EOF is -1 with glibc, so -2 keeps a missing /dev/full from passing as the expected failure.
    if (full < 0)
        return -2;
    // Sends earlier output to the real stdout first; otherwise it would go to the full device and
    // be lost.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    const int result = write();
    // A failed flush can leave the document in the buffer. It is dropped while descriptor 1 is
    // still redirected, or it would appear later in the real output; clearerr then resets the
    // stream's error flag.
    __fpurge(stdout);
    clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    return result;
}

// The flush is the writer's last step, and its result is what the writer
// returns: on a full device that is the failure, not a stale success.
TEST(ResponseWriter, ReturnsTheFailedFlushWhenStdoutIsFull)
{
    // Printing into the stdio buffer can succeed although the device is full, so the failure may
    // first show at the flush.
    for (const document_case &c : document_cases)
        EXPECT_EQ(write_to_full(c.write), EOF) << "for " << c.name;
    EXPECT_EQ(write_to_full([] { return print_error(ERROR_INVALID_VERSION); }), EOF);
}

}  // namespace
