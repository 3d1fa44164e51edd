/*
 * Builds XML answers by printing tags in order to standard output, with no document tree behind
 * them. A document opens with print_document_head, adds its own elements and ends in
 * print_document_end, whose flush result the int-returning writers hand back. The three value
 * lists share one routine and differ just in their tags, while the status document is spread over
 * several calls. Nesting rests on the order of the prints, so each start tag needs its end tag
 * printed by hand.
 */
#include "response_writer.h"

#include <cstdio>
#include <glib/gprintf.h>

#include "cgiparser.h"

namespace {

constexpr const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// Adjacent literals join at compile time, which works because BREVIX_NAMESPACE is a macro.
// schemaLocation holds a pair, the namespace and then the schema's place, so the space between
// them must stay.
constexpr const char ROOT_START_TAG[] =
    "<BrevixResponse xmlns=\"" BREVIX_NAMESPACE "\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " SchemaVersion=\"1.3\""
    " xsi:schemaLocation=\"" BREVIX_NAMESPACE " " BREVIX_NAMESPACE "/brevix1.xsd\">";
constexpr const char ROOT_END_TAG[] = "</BrevixResponse>";

struct error_description {
    int code;
    const char *line;  // ends in a line feed; holds no conversion
};

// Searched by code from the top, so the order of the rows is free, but of two rows with one code
// the second would never be found.
constexpr error_description error_descriptions[] = {
    {ERROR_INTERNAL,
     "<Description>An internal error occured while processing the request.</Description>\n"},
    {ERROR_INVALID_CHANNEL, "<Description>Invalid Channel.</Description>\n"},
    {ERROR_INVALID_ACTION, "<Description>Invalid Action.</Description>\n"},
    {ERROR_INVALID_VERSION, "<Description>Invalid Version.</Description>\n"},
    {ERROR_INVALID_STRENGTH, "<Description>Invalid Brevix strength.</Description>\n"},
    {ERROR_INVALID_GOP_MODE, "<Description>Invalid GOP Mode</Description>\n"},
    {ERROR_INVALID_MAX_GOP_LENGTH, "<Description>Invalid Maximum GOP Length</Description>\n"},
    {ERROR_INVALID_FPS_MODE, "<Description>Invalid Fps Mode</Description>\n"},
    {ERROR_INVALID_MIN_FPS, "<Description>Invalid Minimum Fps</Description>\n"},
    {ERROR_INVALID_PROFILE, "<Description>Invalid Profile</Description>\n"},
    {ERROR_INVALID_PROFILE_LEVEL, "<Description>Invalid Profile Level</Description>\n"},
};

// The element here is ErrorDescription, while the table's rows use Description.
constexpr const char GENERAL_ERROR_DESCRIPTION[] =
    "<ErrorDescription>General Error</ErrorDescription>\n";

// Adds the line feed itself, so callers pass text without one. The text is an argument, not the
// format, so a percent sign in it prints as it stands.
void print_line(const char *line)
{
    g_printf("%s\n", line);
}

// The CGI header, the XML declaration and the root start tag.
void print_document_head()
{
    // The header has to precede the body, and an XML declaration is valid only at the very start
    // of a document, so nothing may be printed before these lines.
    CGI_xml_setup();
    print_line(XML_DECLARATION);
    print_line(ROOT_START_TAG);
}

// The root end tag, then the flush that completes the document.
int print_document_end()
{
    print_line(ROOT_END_TAG);
    // Zero on success, EOF on failure. The results of the single prints are dropped, so this is
    // the one result a caller sees.
    return fflush(stdout);
}

// Never null: 40 gives the "Invalid Version." line, while 45, which has no row, falls through to
// the general one.
const char *error_description_line(int code)
{
    for (const error_description &entry : error_descriptions) {
        if (entry.code == code)
            return entry.line;
    }
    return GENERAL_ERROR_DESCRIPTION;
}

// One value-list document: its opening, item and closing lines.
struct value_list_lines {
    const char *open;   // ends in a line feed; holds no conversion
    // Used as the format itself with one string argument, so a second conversion would read an
    // argument that was never passed.
    const char *item;   // one %s for the value
    const char *close;  // ends in a line feed; holds no conversion
};

constexpr value_list_lines strength_list_lines = {
    "<ListStrengthsSuccess>\n", "<Strength>%s</Strength>\n", "</ListStrengthsSuccess>\n"};
constexpr value_list_lines gop_mode_list_lines = {
    "<ListGopModesSuccess>\n", "<GopMode>%s</GopMode>\n", "</ListGopModesSuccess>\n"};
constexpr value_list_lines fps_mode_list_lines = {
    "<ListFpsModesSuccess>\n", "<FpsMode>%s</FpsMode>\n", "</ListFpsModesSuccess>\n"};

// glibc prints a null %s argument as "(null)", which would pass for a value.
const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

// print_value_list: the whole document for list (null-terminated, only read;
// null is the empty list) in the shape of lines. Returns the flush result.
int print_value_list(const value_list_lines &lines, char **list)
{
    print_document_head();
    print_line("<Success>");
    g_printf("%s", lines.open);
    // The first test covers a null vector, the second finds its end: "fixed", "dynamic", null
    // prints two items.
    for (char **item = list; item != nullptr && *item != nullptr; ++item)
        g_printf(lines.item, *item);
    g_printf("%s", lines.close);
    print_line("</Success>");
    return print_document_end();
}

}  // namespace

int print_error(int code)
{
    print_document_head();
    print_line("<Error>");
    print_line("<GeneralError>");
    // The number is printed as given, even when the description falls back to the general one.
    g_printf("<ErrorCode>%d</ErrorCode>\n", code);
    g_printf("%s", error_description_line(code));
    print_line("</GeneralError>");
    print_line("</Error>");
    return print_document_end();
}

int print_list_profiles(const profile_entry *profiles)
{
    print_document_head();
    print_line("<Success>");
    g_printf("<ListProfilesSuccess>\n");
    // The table itself must not be null, since the first name is read unchecked; the closing entry
    // is not printed.
    for (const profile_entry *entry = profiles; entry->name != nullptr; ++entry) {
        g_printf("<Profile>\n");
        g_printf("<Name>%s</Name>\n", entry->name);
        g_printf("<MaxLevel>%d</MaxLevel>\n", static_cast<int>(entry->max_level));
        g_printf("</Profile>\n");
    }
    g_printf("</ListProfilesSuccess>\n");
    print_line("</Success>");
    return print_document_end();
}

// Once this has run, the success tags are written, so a later failure can no longer be answered
// with a separate error document.
void print_status_begin()
{
    print_document_head();
    print_line("<Success>");
    print_line("<GetStatusSuccess>");
}

void print_status(const char *channel, const char *strength, const char *gop_mode,
                  const char *max_gop_length, const char *fps_mode, const char *min_fps,
                  const char *profile, const char *profile_level)
{
    g_printf("<Status>\n");
    g_printf("<Channel>%s</Channel>\n", text_or_empty(channel));
    g_printf("<Strength>%s</Strength>\n", text_or_empty(strength));
    g_printf("<GopMode>%s</GopMode>\n", text_or_empty(gop_mode));
    g_printf("<MaxGopLength>%s</MaxGopLength>\n", text_or_empty(max_gop_length));
    g_printf("<FpsMode>%s</FpsMode>\n", text_or_empty(fps_mode));
    g_printf("<MinFps>%s</MinFps>\n", text_or_empty(min_fps));
    g_printf("<Profile>%s</Profile>\n", text_or_empty(profile));
    g_printf("<ProfileLevel>%s</ProfileLevel>\n", text_or_empty(profile_level));
    g_printf("</Status>\n");
}

// Closes what print_status_begin opened, innermost first; with no print_status between them the
// status list is empty.
int print_status_end()
{
    print_line("</GetStatusSuccess>");
    print_line("</Success>");
    return print_document_end();
}

int print_schema_versions()
{
    print_document_head();
    g_printf("<Success>\n");
    g_printf("<GetSchemaVersionsSuccess>\n");
    for (const schema_version_entry *entry = get_schema_versions(); entry->version != nullptr;
         ++entry) {
        g_printf("<SchemaVersion>\n");
        g_printf("<VersionNumber>%s</VersionNumber>\n", entry->version);
        // Any nonzero flag prints "true"; the built-in rows all hold 0 and print "false".
        g_printf("<Deprecated>%s</Deprecated>\n", entry->deprecated != 0 ? "true" : "false");
        g_printf("</SchemaVersion>\n");
    }
    g_printf("</GetSchemaVersionsSuccess>\n");
    g_printf("</Success>\n");
    return print_document_end();
}

int print_general_success()
{
    print_document_head();
    print_line("<Success>");
    g_printf("<GeneralSuccess/>\n");
    print_line("</Success>");
    return print_document_end();
}

int print_list_strengths(char **list)
{
    return print_value_list(strength_list_lines, list);
}

int print_list_gop_modes(char **list)
{
    return print_value_list(gop_mode_list_lines, list);
}

// get_gop_modes and get_fps_modes copy the same values, so the tags alone tell the two documents
// apart.
int print_list_fps_modes(char **list)
{
    return print_value_list(fps_mode_list_lines, list);
}
