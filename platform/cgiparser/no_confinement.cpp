// No confinement, for a process that links the CGI library into itself to
// test it (GoogleTest, libFuzzer): it goes on forking, writing files and
// starting programs after a capture (confinement.h).
#include "confinement.h"

extern "C" bool cgi_confine(void)
{
    return false;
}
