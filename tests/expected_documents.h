// The documents that list_profiles can answer with, byte for byte. Written
// out in full, apart from the code, so that a document cut short, doubled or
// changed by a request is told apart from the real one.
#pragma once

#define EXPECTED_CGI_HEADER "Content-Type: text/xml; charset=utf-8\n\n"

#define EXPECTED_XML_HEAD                                                               \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"                                      \
    "<BrevixResponse xmlns=\"http://www.velquor.com/corvane/http_cgi/brevix1\" "        \
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" SchemaVersion=\"1.3\" "    \
    "xsi:schemaLocation=\"http://www.velquor.com/corvane/http_cgi/brevix1 "             \
    "http://www.velquor.com/corvane/http_cgi/brevix1/brevix1.xsd\">\n"

#define EXPECTED_PROFILE_LIST_XML                                                       \
    EXPECTED_XML_HEAD                                                                   \
    "<Success>\n"                                                                       \
    "<ListProfilesSuccess>\n"                                                           \
    "<Profile>\n<Name>classic</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"             \
    "<Profile>\n<Name>storage</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"             \
    "<Profile>\n<Name>networkloadbalancing</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n" \
    "</ListProfilesSuccess>\n"                                                          \
    "</Success>\n"                                                                      \
    "</BrevixResponse>\n"

#define EXPECTED_ERROR_XML(code, description)                                           \
    EXPECTED_XML_HEAD                                                                   \
    "<Error>\n"                                                                         \
    "<GeneralError>\n"                                                                  \
    "<ErrorCode>" code "</ErrorCode>\n"                                                 \
    "<Description>" description "</Description>\n"                                      \
    "</GeneralError>\n"                                                                 \
    "</Error>\n"                                                                        \
    "</BrevixResponse>\n"

// The CGI header and the two lines that open every document.
inline constexpr const char CGI_HEADER_TEXT[] = EXPECTED_CGI_HEADER;
inline constexpr const char XML_HEAD[] = EXPECTED_XML_HEAD;

#define EXPECTED_INVALID_VERSION_XML EXPECTED_ERROR_XML("40", "Invalid Version.")
#define EXPECTED_INTERNAL_ERROR_XML \
    EXPECTED_ERROR_XML("10", "An internal error occured while processing the request.")

// The XML alone, as a web server's client receives it after the header.
inline constexpr const char PROFILE_LIST_XML[] = EXPECTED_PROFILE_LIST_XML;
inline constexpr const char INVALID_VERSION_XML[] = EXPECTED_INVALID_VERSION_XML;
inline constexpr const char INTERNAL_ERROR_XML[] = EXPECTED_INTERNAL_ERROR_XML;

// The whole output of the CGI, header included.
inline constexpr const char PROFILE_LIST_DOCUMENT[] =
    EXPECTED_CGI_HEADER EXPECTED_PROFILE_LIST_XML;
inline constexpr const char INVALID_VERSION_DOCUMENT[] =
    EXPECTED_CGI_HEADER EXPECTED_INVALID_VERSION_XML;
inline constexpr const char INTERNAL_ERROR_DOCUMENT[] =
    EXPECTED_CGI_HEADER EXPECTED_INTERNAL_ERROR_XML;

#undef EXPECTED_INTERNAL_ERROR_XML
#undef EXPECTED_INVALID_VERSION_XML
#undef EXPECTED_ERROR_XML
#undef EXPECTED_PROFILE_LIST_XML
#undef EXPECTED_XML_HEAD
#undef EXPECTED_CGI_HEADER
