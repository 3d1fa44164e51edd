// The response documents, as the writers produce them, against brevix1.xsd
// with libxml2's validator; and altered documents, so the schema is known to
// reject what the writers must never produce.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "response_writer.h"
#include "stdout_capture.h"

namespace {

using brevix_test::capture_stdout;

struct validation {
    // Otherwise it is xmllint's own status: 0 for a valid document, 3 for one that the schema
    // rejects, and 127 when the program could not be executed.
    int exit_status;  // -1: xmllint did not run to an end
    // Standard output and standard error of xmllint in one text, or the reason why it was not run.
    std::string output;
};

// validate: the XML body of a captured response, run through
// xmllint --schema. The CGI header goes first, since it is no XML.
validation validate(const std::string &response)
{
    const std::string &header = brevix_test::CGI_HEADER;
    // A response shorter than the header compares unequal too, so the substr below starts within
    // the text.
    if (response.compare(0, header.size(), header) != 0)
        return {-1, "no CGI header in:\n" + response};

    std::string path = testing::TempDir() + "brevix_response_XXXXXX";
    // mkstemp replaces the X's in place, so from here on path holds the real file name, which
    // xmllint and unlink both need.
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return {-1, "mkstemp failed"};
    const std::string body = response.substr(header.size());
    const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    if (!written)
        return {-1, "write failed"};

    int out[2];
    if (pipe(out) != 0)
        return {-1, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams go into one pipe, so the verdict and the error messages are found in output
        // whichever stream xmllint uses for them.
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        // --noout keeps the document itself out of the output, so the searches see only messages.
        // --nonet stops libxml2 from fetching anything over the network during the test.
        execl(BREVIX_XMLLINT, "xmllint", "--noout", "--nonet", "--schema", BREVIX_SCHEMA,
              path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // While the parent holds its own write end, read would never report the end of the pipe and
    // the loop below would hang.
    close(out[1]);
    validation result{-1, {}};
    char buffer[4096];
    // The pipe is emptied before waitpid. The other way round, a report longer than the pipe's
    // buffer would block xmllint while the test waits for it to exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An xmllint killed by a signal leaves the status at -1.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    unlink(path.c_str());
    return result;
}

// The first channel has every field and the second only its name, so one document covers both the
// full form and the form with each optional value null. The alterations rely on the full channel
// coming first, since they change the first match.
int two_channel_status()
{
    print_status_begin();
    print_status("1", "off", "fixed", "32", "dynamic", "30/1", "classic", "1");
    print_status("quad", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return print_status_end();
}

int empty_status()
{
    print_status_begin();
    return print_status_end();
}

// list_document: the document of write for a fresh copy of a value list.
int list_document(int (*write)(char **), char **(*copy)())
{
    // The copy belongs to this function: g_strfreev frees the strings and the array, so copy must
    // return a null-terminated list allocated with GLib, and write must not free it.
    char **list = copy();
    const int result = write(list);
    g_strfreev(list);
    return result;
}

// The entry with a null name ends a profile table, so a table holding nothing else is the empty
// one.
constexpr profile_entry no_profiles[] = {{nullptr, 0}};

struct document_kind {
    const char *name;
    // A plain function pointer; the lambdas in the tables convert to it only because they capture
    // nothing.
    int (*write)();
};

// The rows cover both forms of the error document, and lists and tables with and without entries.
// The value list writers also get a null list, which must still give a valid document.
const document_kind document_kinds[] = {
    {"error with a description", [] { return print_error(ERROR_INVALID_VERSION); }},
    {"error with the general description", [] { return print_error(-1); }},
    {"profile list", [] { return print_list_profiles(get_profiles()); }},
    {"empty profile list", [] { return print_list_profiles(no_profiles); }},
    {"status of two channels", two_channel_status},
    {"status without a channel", empty_status},
    {"schema versions", print_schema_versions},
    {"general success", print_general_success},
    {"strengths", [] { return list_document(print_list_strengths, get_strengths); }},
    {"GOP modes", [] { return list_document(print_list_gop_modes, get_gop_modes); }},
    {"FPS modes", [] { return list_document(print_list_fps_modes, get_fps_modes); }},
    {"no strengths", [] { return print_list_strengths(nullptr); }},
    {"no GOP modes", [] { return print_list_gop_modes(nullptr); }},
    {"no FPS modes", [] { return print_list_fps_modes(nullptr); }},
};

TEST(Brevix1Schema, AcceptsEveryDocumentTheWritersProduce)
{
    for (const document_kind &kind : document_kinds) {
        const validation v = validate(capture_stdout(kind.write));
        EXPECT_EQ(v.exit_status, 0) << "for " << kind.name << ":\n" << v.output;
        // The message is checked as well as the status, so a run that exits with 0 without having
        // validated the file does not pass.
        EXPECT_NE(v.output.find(" validates"), std::string::npos) << v.output;
    }
}

// One alteration of a real document: the first occurrence of from becomes to.
struct alteration {
    const char *name;
    int (*write)();
    // This must match the writer's output exactly, line breaks included. Only the first match
    // changes: removing "<MaxLevel>1</MaxLevel>\n" strips one profile and leaves the others
    // intact, so the document has a single fault.
    std::string from;
    // Empty text removes the part.
    std::string to;
};

// The complete run of versions in the order and layout that print_schema_versions writes. Removing
// it must leave no version behind; one that the writer adds outside this run would survive, and
// the case would no longer test an empty list.
const std::string VERSION_BLOCKS =
    "<SchemaVersion>\n<VersionNumber>1.3</VersionNumber>\n<Deprecated>false</Deprecated>\n"
    "</SchemaVersion>\n"
    "<SchemaVersion>\n<VersionNumber>1.2</VersionNumber>\n<Deprecated>false</Deprecated>\n"
    "</SchemaVersion>\n"
    "<SchemaVersion>\n<VersionNumber>1.1</VersionNumber>\n<Deprecated>false</Deprecated>\n"
    "</SchemaVersion>\n"
    "<SchemaVersion>\n<VersionNumber>1.0</VersionNumber>\n<Deprecated>false</Deprecated>\n"
    "</SchemaVersion>\n";

// Each result must stay well-formed XML, so that only the schema can object to it. A row therefore
// moves, drops or renames whole elements, with both of their tags. The value 0 for Deprecated is a
// legal xs:boolean, so that row holds only while the schema is narrower than the plain type.
const alteration alterations[] = {
    // Misplaced elements.
    {"ErrorCode after the description", [] { return print_error(ERROR_INVALID_VERSION); },
     "<ErrorCode>40</ErrorCode>\n<Description>Invalid Version.</Description>\n",
     "<Description>Invalid Version.</Description>\n<ErrorCode>40</ErrorCode>\n"},
    {"MaxLevel before Name", [] { return print_list_profiles(get_profiles()); },
     "<Name>classic</Name>\n<MaxLevel>1</MaxLevel>\n",
     "<MaxLevel>1</MaxLevel>\n<Name>classic</Name>\n"},
    {"Strength before Channel", two_channel_status,
     "<Channel>1</Channel>\n<Strength>off</Strength>\n",
     "<Strength>off</Strength>\n<Channel>1</Channel>\n"},
    {"ProfileLevel before Profile", two_channel_status,
     "<Profile>classic</Profile>\n<ProfileLevel>1</ProfileLevel>\n",
     "<ProfileLevel>1</ProfileLevel>\n<Profile>classic</Profile>\n"},
    {"Deprecated before VersionNumber", print_schema_versions,
     "<VersionNumber>1.3</VersionNumber>\n<Deprecated>false</Deprecated>\n",
     "<Deprecated>false</Deprecated>\n<VersionNumber>1.3</VersionNumber>\n"},
    {"a strength in the GOP mode list",
     [] { return list_document(print_list_gop_modes, get_gop_modes); },
     "<GopMode>fixed</GopMode>", "<Strength>fixed</Strength>"},
    {"GeneralSuccess outside Success", print_general_success,
     "<GeneralSuccess/>\n</Success>\n", "</Success>\n<GeneralSuccess/>\n"},

    // Missing elements.
    {"no ErrorCode", [] { return print_error(ERROR_INTERNAL); },
     "<ErrorCode>10</ErrorCode>\n", ""},
    {"no description", [] { return print_error(-1); },
     "<ErrorDescription>General Error</ErrorDescription>\n", ""},
    {"no MaxLevel", [] { return print_list_profiles(get_profiles()); },
     "<MaxLevel>1</MaxLevel>\n", ""},
    {"no ProfileLevel", two_channel_status, "<ProfileLevel>1</ProfileLevel>\n", ""},
    {"no Channel", two_channel_status, "<Channel>1</Channel>\n", ""},
    {"no Deprecated", print_schema_versions, "<Deprecated>false</Deprecated>\n", ""},
    {"no schema version at all", print_schema_versions, VERSION_BLOCKS, ""},
    {"an empty Success", print_general_success, "<GeneralSuccess/>\n", ""},

    // Cardinalities and fixed texts.
    {"two documents in one Success", print_general_success, "<GeneralSuccess/>\n",
     "<GeneralSuccess/>\n<GeneralSuccess/>\n"},
    {"the general text as a Description", [] { return print_error(-1); },
     "<ErrorDescription>General Error</ErrorDescription>",
     "<Description>General Error</Description>"},
    {"a Deprecated of 0", print_schema_versions, "<Deprecated>false</Deprecated>",
     "<Deprecated>0</Deprecated>"},

    // The root's attributes.
    {"another SchemaVersion", print_general_success, "SchemaVersion=\"1.3\"",
     "SchemaVersion=\"1.2\""},
    {"no SchemaVersion", print_general_success, " SchemaVersion=\"1.3\"", ""},
    {"an attribute of its own", print_general_success, " SchemaVersion=\"1.3\"",
     " SchemaVersion=\"1.3\" Channel=\"1\""},
};

TEST(Brevix1Schema, RejectsMisplacedMissingAndSurplusParts)
{
    for (const alteration &a : alterations) {
        // The document is captured anew for each row, so alterations don't add up.
        std::string response = capture_stdout(a.write);
        const size_t at = response.find(a.from);
        // The loop must stop here: replace would throw for a position of npos. The check also
        // catches a row whose text has fallen behind the writers.
        ASSERT_NE(at, std::string::npos) << "for " << a.name << ": nothing to alter in\n"
                                         << response;
        response.replace(at, a.from.size(), a.to);
        const validation v = validate(response);
        // 3 is a well-formed document that the schema rejects, not a parse
        // or schema-compilation failure.
        EXPECT_EQ(v.exit_status, 3) << "for " << a.name << ":\n" << v.output;
        // The message confirms that the rejection came from validating the document against the
        // schema.
        EXPECT_NE(v.output.find("Schemas validity error"), std::string::npos)
            << "for " << a.name << ":\n" << v.output;
    }
}

}  // namespace
