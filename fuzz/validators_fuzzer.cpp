// Fuzz target: the numeric validators of the setting values. The input,
// NUL-terminated in a buffer of its exact size, goes to each validator; a
// read past the text, a result other than TRUE or FALSE, or a broken rule of
// the validators is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>

#include "setting_values.h"

namespace {

// fail: says which rule broke and ends the run as a finding.
[[noreturn]] void fail(const char *why)
{
    fprintf(stderr, "finding: %s\n", why);
    abort();
}

// check_bool: result, which must be exactly TRUE or FALSE.
gboolean check_bool(gboolean result)
{
    if (result != TRUE && result != FALSE)
        fail("a result other than TRUE or FALSE");
    return result;
}

}  // namespace

// LLVMFuzzerTestOneInput: validates the input as text (cut at its first NUL)
// and as that text with an "x" after it. A broken rule is a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    const size_t length = strlen(text);
    char *extended = static_cast<char *>(malloc(length + 2));
    memcpy(extended, text, length);
    extended[length] = 'x';
    extended[length + 1] = '\0';

    const gboolean gop = check_bool(is_valid_max_gop_length(text));
    const gboolean fps = check_bool(is_valid_min_fps(text));
    const gboolean level = check_bool(is_valid_profile_level(text));

    // What follows a number is ignored, and a letter never extends one.
    if (check_bool(is_valid_max_gop_length(extended)) != gop)
        fail("a trailing letter changed is_valid_max_gop_length");
    if (check_bool(is_valid_profile_level(extended)) != level)
        fail("a trailing letter changed is_valid_profile_level");
    // A minimum FPS is a whole number or fraction of at most ten characters
    // that starts with a digit; a trailing letter always spoils it.
    if (fps && (length > 10 || text[0] < '0' || text[0] > '9'))
        fail("is_valid_min_fps took a long text or one without a leading digit");
    if (check_bool(is_valid_min_fps(extended)))
        fail("is_valid_min_fps took a text ending in a letter");

    free(extended);
    free(text);
    return 0;
}
