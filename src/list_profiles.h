// The entry point of the list_profiles CGI: one run answers one request for
// the Brevix compression profiles with one XML document on standard output.
#pragma once

// Exit statuses of main.
inline constexpr int EXIT_STATUS_ANSWERED = 0;       // a document was written
inline constexpr int EXIT_STATUS_NOT_CAPTURED = -1;  // no request: nothing written
