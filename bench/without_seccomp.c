/* without_seccomp PROGRAM [ARG...]: runs PROGRAM as on a kernel without
 * seccomp filters: installing one fails with EINVAL, as such a kernel (and
 * qemu's user-mode emulator) answers, and every other call is as usual.
 *
 * The instruction count runs valgrind's callgrind so. valgrind passes the
 * CGI's filter on to the kernel, where it holds for valgrind's own calls
 * too, and callgrind writes its profile at exit by opening a file for
 * writing, which the filter refuses: the profile and the count would be
 * lost. Installing the filter is the kernel's work, and no call of a
 * request's path is one that the filter refuses, so the program's own
 * instructions are the same either way, the failed install included. */
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: without_seccomp PROGRAM [ARG...]\n");
        return 2;
    }
    /* By number alone: valgrind and the program it runs make calls of this
     * one ABI. args[0] is read at its low half, which comes first on the
     * little-endian processors that the benchmark runs on. */
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        /* Where no filter can be had, none can be installed after it either. */
        if (errno != EINVAL) {
            fprintf(stderr, "without_seccomp: %s\n", strerror(errno));
            return 125;
        }
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "without_seccomp: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
