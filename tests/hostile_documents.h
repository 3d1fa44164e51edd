// The two documents that list_profiles can answer with, byte for byte, CGI
// header included. Written out in full so that a document cut short, doubled
// or changed by a request is told apart from the real one.
#pragma once

#define HOSTILE_HEAD                                                                    \
    "Content-Type: text/xml; charset=utf-8\n"                                           \
    "\n"                                                                                \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"                                      \
    "<BrevixResponse xmlns=\"http://www.velquor.com/corvane/http_cgi/brevix1\" "        \
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" SchemaVersion=\"1.3\" "    \
    "xsi:schemaLocation=\"http://www.velquor.com/corvane/http_cgi/brevix1 "             \
    "http://www.velquor.com/corvane/http_cgi/brevix1/brevix1.xsd\">\n"

inline constexpr const char PROFILE_LIST_DOCUMENT[] =
    HOSTILE_HEAD
    "<Success>\n"
    "<ListProfilesSuccess>\n"
    "<Profile>\n<Name>classic</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
    "<Profile>\n<Name>storage</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
    "<Profile>\n<Name>networkloadbalancing</Name>\n<MaxLevel>1</MaxLevel>\n</Profile>\n"
    "</ListProfilesSuccess>\n"
    "</Success>\n"
    "</BrevixResponse>\n";

inline constexpr const char INVALID_VERSION_DOCUMENT[] =
    HOSTILE_HEAD
    "<Error>\n"
    "<GeneralError>\n"
    "<ErrorCode>40</ErrorCode>\n"
    "<Description>Invalid Version.</Description>\n"
    "</GeneralError>\n"
    "</Error>\n"
    "</BrevixResponse>\n";

inline constexpr const char INTERNAL_ERROR_DOCUMENT[] =
    HOSTILE_HEAD
    "<Error>\n"
    "<GeneralError>\n"
    "<ErrorCode>10</ErrorCode>\n"
    "<Description>An internal error occured while processing the request.</Description>\n"
    "</GeneralError>\n"
    "</Error>\n"
    "</BrevixResponse>\n";

#undef HOSTILE_HEAD
