#include "response_writer.h"

#include <cstdio>
#include <glib/gprintf.h>

#include "cgiparser.h"

namespace {

constexpr const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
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

constexpr const char GENERAL_ERROR_DESCRIPTION[] =
    "<ErrorDescription>General Error</ErrorDescription>\n";

void print_line(const char *line)
{
    g_printf("%s\n", line);
}

// The CGI header, the XML declaration and the root start tag.
void print_document_head()
{
    CGI_xml_setup();
    print_line(XML_DECLARATION);
    print_line(ROOT_START_TAG);
}

// The root end tag, then the flush that completes the document.
int print_document_end()
{
    print_line(ROOT_END_TAG);
    return fflush(stdout);
}

const char *error_description_line(int code)
{
    for (const error_description &entry : error_descriptions) {
        if (entry.code == code)
            return entry.line;
    }
    return GENERAL_ERROR_DESCRIPTION;
}

}  // namespace

int print_error(int code)
{
    print_document_head();
    print_line("<Error>");
    print_line("<GeneralError>");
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
