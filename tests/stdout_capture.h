// Captures what a writer sends to standard output, by pointing file
// descriptor 1 at a temporary file for the length of the call.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include "expected_documents.h"

namespace brevix_test {

// capture_stdout: calls write() with fd 1 on a fresh temporary file and
// returns everything that reached it, flushed or not. Whatever the writer
// returns is stored in *result when result is not null.
template <typename Writer>
std::string capture_stdout(Writer write, int *result = nullptr)
{
    fflush(stdout);
    FILE *sink = tmpfile();
    if (sink == nullptr)
        return "(tmpfile failed)";
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    const int returned = write();
    // A writer that forgot its flush still leaves its bytes in the buffer;
    // they are taken here so the comparison shows them.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (result != nullptr)
        *result = returned;

    std::string text;
    rewind(sink);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, sink)) > 0;)
        text.append(buffer, n);
    fclose(sink);
    return text;
}

// The CGI header and the frame around every body.
inline const std::string CGI_HEADER = CGI_HEADER_TEXT;
inline const std::string DOCUMENT_HEAD = CGI_HEADER + XML_HEAD;
inline const std::string DOCUMENT_END = "</BrevixResponse>\n";

// document: the whole response around body lines.
inline std::string document(const std::string &body)
{
    return DOCUMENT_HEAD + body + DOCUMENT_END;
}

}  // namespace brevix_test
