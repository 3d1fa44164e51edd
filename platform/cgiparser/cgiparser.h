// A small CGI support library standing in for the web interface's own: it
// captures the request, splits and decodes the query, and starts the
// response. One request per process; all calls are made from one thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cgi_query cgi_query;

// CGI_save_env: captures the request from envp (the process environment,
// null-terminated "NAME=value" texts, read but not kept). Returns 0 on
// success; -1 when REQUEST_METHOD is not set, that is when the program was
// not started by a web server, which it then says in one line on standard
// error. Command-line arguments are never request input. First puts
// /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file
// or socket opened later takes their place; fails (-1) when it cannot. Then,
// for a request (and HEAD's body sink had, see CGI_xml_setup), the process
// confines itself for the rest of its life (cgi_confine, confinement.h)
// before it reads the query or the body.
int CGI_save_env(char **envp);

// CGI_get_query: splits and decodes QUERY_STRING (absent: empty) as
// application/x-www-form-urlencoded. Returns the parsed query, owned by the
// library until CGI_cleanup, or null when no request was captured.
const cgi_query *CGI_get_query(void);

// CGI_get_value: the decoded value of the first parameter named exactly
// name, or null when there is none. The text belongs to the library and
// lives until CGI_cleanup. A value or name holding an encoded NUL byte is
// given back as sent, undecoded.
const char *CGI_get_value(const char *name);

// CGI_xml_setup: writes the CGI header of an XML response (content type
// text/xml in UTF-8, then the empty line) to stdout. Returns 0, or -1 when
// stdout refused it. A buffered stdout takes the header into its buffer, so
// a full or broken output shows only at the flush that ends the document.
// For a HEAD request the header is flushed at once and descriptor 1 then
// goes to a sink that CGI_save_env opened (/dev/null, or, where there is
// none, a descriptor that refuses writes): what the program writes after it
// (the body) reaches no client. -1 when the header cannot be flushed or no
// sink could be had; no body goes out then either (descriptor 1 is closed),
// so a caller may ignore the result.
int CGI_xml_setup(void);

// CGI_cleanup: releases everything the library holds for the request. First
// flushes stdout and reads and drops what is left of the request body on
// stdin, so that the web server's writes of the body all land before the
// program exits: CONTENT_LENGTH bytes when that is a decimal number; without
// one, up to the end of input, except for GET and HEAD, which then have no
// body. A request without a body neither flushes nor touches stdin. The
// drain stops at the end of input or a read error, and at the latest 2 s
// after the flush, whatever the client does; a body of any size that arrives
// within that time is read whole. No read waits past that time, even when
// another process reads the same input. When stdout has failed (the client
// has gone), nothing is read; nor when descriptor 0 is not open for reading
// (closed, write-only, O_PATH). The drain leaves descriptor 0 as it found
// it, with the status flags it had, and no descriptor behind, and never
// makes a terminal the process's controlling one. Safe to call when nothing
// was captured, and more than once.
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif
