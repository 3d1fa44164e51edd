// The entry point of the list_profiles CGI: one run answers one request for
// the Brevix compression profiles with one XML document on standard output.
//
// main captures the request, writes its one response document (the profile
// list, or an error document), and releases the CGI library on every path.
// Only envp is read; command-line arguments are never request input. It
// returns EXIT_STATUS_ANSWERED after any document, and
// EXIT_STATUS_NOT_CAPTURED, having written nothing, when the request cannot
// be captured.
#pragma once

// Exit statuses of main.
inline constexpr int EXIT_STATUS_ANSWERED = 0;       // a document was written
inline constexpr int EXIT_STATUS_NOT_CAPTURED = -1;  // no request: nothing written
