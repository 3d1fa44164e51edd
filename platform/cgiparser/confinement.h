// The CGI's confinement of itself: what code that has taken over the
// process (through a fault in the handling of a request) can no longer do.
// CGI_save_env calls cgi_confine once the standard descriptors and HEAD's
// body sink are settled, before the query or the body is read.
//
// Each program that links the CGI library links one of two definitions:
//   cgi_confinement     (confinement.cpp) the confinement itself: the CGI
//                       programs link it;
//   cgi_no_confinement  (no_confinement.cpp) none: a process that links the
//                       library into itself to test it (GoogleTest,
//                       libFuzzer) links it, and goes on forking, writing
//                       files and starting programs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// cgi_confine: for the rest of the process's life, no new privileges
// (PR_SET_NO_NEW_PRIVS) and a system call filter that refuses, with an
// error rather than a kill: starting a program; making a process (threads
// stay possible); a socket of any family but AF_UNIX; opening a file by
// name with write access, O_CREAT or O_TRUNC, and every change of the file
// system; reaching into another process, mounts, namespaces, the kernel's
// modules, kexec, BPF, perf events, userfaultfd and keys; and every call of
// another ABI. The filter covers the calling thread and the threads that it
// starts later, so it is called before any thread is started. Where the
// kernel takes no filter (no seccomp filters, or qemu's user-mode emulator)
// the process runs on as before, unconfined. A second call changes
// nothing. Returns true when the filter is on.
bool cgi_confine(void);

#ifdef __cplusplus
}
#endif
