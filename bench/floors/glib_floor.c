/* The GLib floor: the least a program on the shared GLib can do to answer
 * the request, each line through g_printf, then one flush. */
#include <stdio.h>
#include <glib/gprintf.h>

#include "document.h"

#define PRINT_LINE(text) g_printf(text);

int main(void)
{
    PROFILE_LIST_DOCUMENT(PRINT_LINE)
    return fflush(stdout) == 0 ? 0 : 1;
}
