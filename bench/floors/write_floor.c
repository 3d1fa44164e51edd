/* The static floor: the whole document in one write(2), no stdio at all. */
#include <unistd.h>

#include "document.h"

#define TEXT(text) text

static const char document[] = PROFILE_LIST_DOCUMENT(TEXT);

int main(void)
{
    return write(STDOUT_FILENO, document, sizeof document - 1) == sizeof document - 1 ? 0 : 1;
}
