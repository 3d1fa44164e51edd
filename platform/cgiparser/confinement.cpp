#include "confinement.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define BREVIX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define BREVIX_LEAK_CHECKER 1
#endif
#endif

namespace {

// What the filter does with one system call.
enum class rule : uint8_t {
    refuse,        // EPERM
    absent,        // ENOSYS, as from a kernel without the call: its arguments
                   // lie in memory, out of the filter's sight, and the C
                   // library then falls back to a call whose arguments the
                   // filter reads (clone3 to clone, openat2 to openat)
    threads_only,  // clone: a thread (CLONE_THREAD in the flags, argument 0)
                   // goes through, any other new process is refused
    unix_only,     // socket: AF_UNIX (argument 0) goes through, any other
                   // family is refused
    read_only_1,   // refused when the open flags (argument 1) ask for write
                   // access, O_CREAT or O_TRUNC
    read_only_2,   // the same, the flags in argument 2
};

struct call_rule {
    uint32_t nr;
    rule what;
};

// Open flags that a read-only open of an existing file never carries
// (O_TMPFILE needs write access, so it is among them).
constexpr uint32_t WRITE_OPEN_FLAGS = O_ACCMODE | O_CREAT | O_TRUNC;

// ---- The tables, one per processor. Every call not named goes through,
// apart from those of another ABI (refused) and those newer than the table
// (numbered above LAST_KNOWN_CALL: ENOSYS, as from a kernel that lacks
// them, so that no call that a later kernel adds, such as fchmodat2, goes
// past the table unseen).

#if defined(__x86_64__) && !defined(__ILP32__)
#define BREVIX_SECCOMP_FILTER 1

constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_X86_64;
// The x32 ABI's calls come with this architecture and this bit in the
// number; no amd64 call has it.
constexpr uint32_t OTHER_ABI_BIT = __X32_SYSCALL_BIT;
// set_mempolicy_home_node, the last call of Linux 6.1.
constexpr uint32_t LAST_KNOWN_CALL = 450;
// No calls of the processor's own beyond the table's numbers.
constexpr uint32_t OWN_CALLS_FIRST = 0, OWN_CALLS_LAST = 0;

constexpr call_rule RULES[] = {
    // Starting a program, making a process.
    {__NR_execve, rule::refuse},
    {__NR_execveat, rule::refuse},
    {__NR_fork, rule::refuse},
    {__NR_vfork, rule::refuse},
    {__NR_clone, rule::threads_only},
    {__NR_clone3, rule::absent},
    // Sockets: the system log and the system bus are AF_UNIX.
    {__NR_socket, rule::unix_only},
    // Opening a file by name.
    {__NR_open, rule::read_only_1},
    {__NR_openat, rule::read_only_2},
    {__NR_openat2, rule::absent},
    {__NR_open_by_handle_at, rule::read_only_2},
    {__NR_creat, rule::refuse},
    // Changing the file system.
    {__NR_rename, rule::refuse},
    {__NR_renameat, rule::refuse},
    {__NR_renameat2, rule::refuse},
    {__NR_unlink, rule::refuse},
    {__NR_unlinkat, rule::refuse},
    {__NR_rmdir, rule::refuse},
    {__NR_mkdir, rule::refuse},
    {__NR_mkdirat, rule::refuse},
    {__NR_link, rule::refuse},
    {__NR_linkat, rule::refuse},
    {__NR_symlink, rule::refuse},
    {__NR_symlinkat, rule::refuse},
    {__NR_mknod, rule::refuse},
    {__NR_mknodat, rule::refuse},
    {__NR_truncate, rule::refuse},
    {__NR_chmod, rule::refuse},
    {__NR_fchmod, rule::refuse},
    {__NR_fchmodat, rule::refuse},
    {__NR_chown, rule::refuse},
    {__NR_fchown, rule::refuse},
    {__NR_fchownat, rule::refuse},
    {__NR_lchown, rule::refuse},
    {__NR_setxattr, rule::refuse},  // access lists among them
    {__NR_lsetxattr, rule::refuse},
    {__NR_fsetxattr, rule::refuse},
    {__NR_removexattr, rule::refuse},
    {__NR_lremovexattr, rule::refuse},
    {__NR_fremovexattr, rule::refuse},
    // Reaching into another process.
    {__NR_ptrace, rule::refuse},
    {__NR_process_vm_writev, rule::refuse},
    {__NR_pidfd_getfd, rule::refuse},
    // Mounts and namespaces.
    {__NR_mount, rule::refuse},
    {__NR_umount2, rule::refuse},
    {__NR_pivot_root, rule::refuse},
    {__NR_chroot, rule::refuse},
    {__NR_setns, rule::refuse},
    {__NR_unshare, rule::refuse},
    {__NR_fsopen, rule::refuse},
    {__NR_fsconfig, rule::refuse},
    {__NR_fsmount, rule::refuse},
    {__NR_fspick, rule::refuse},
    {__NR_move_mount, rule::refuse},
    {__NR_open_tree, rule::refuse},
    {__NR_mount_setattr, rule::refuse},
    // The kernel itself.
    {__NR_kexec_load, rule::refuse},
    {__NR_kexec_file_load, rule::refuse},
    {__NR_init_module, rule::refuse},
    {__NR_finit_module, rule::refuse},
    {__NR_delete_module, rule::refuse},
    {__NR_bpf, rule::refuse},
    {__NR_perf_event_open, rule::refuse},
    {__NR_userfaultfd, rule::refuse},
    {__NR_keyctl, rule::refuse},
    {__NR_add_key, rule::refuse},
    {__NR_request_key, rule::refuse},
    {__NR_personality, rule::refuse},
    // Its operations (opening files, sockets) lie out of the filter's sight.
    {__NR_io_uring_setup, rule::absent},
};

static_assert(__NR_execve == 59 && __NR_openat == 257 && __NR_clone3 == 435,
              "amd64's system call numbers");

#elif defined(__arm__) && defined(__ARM_EABI__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define BREVIX_SECCOMP_FILTER 1

constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_ARM;
constexpr uint32_t OTHER_ABI_BIT = 0;
// set_mempolicy_home_node, the last call of Linux 6.1.
constexpr uint32_t LAST_KNOWN_CALL = 450;
// ARM's own calls (cacheflush, set_tls and the rest), which the C library
// and valgrind make: they go through.
constexpr uint32_t OWN_CALLS_FIRST = __ARM_NR_BASE, OWN_CALLS_LAST = __ARM_NR_BASE + 0x7ff;

// Calls of the old ABI's table, which an EABI kernel also takes from an
// EABI program when it is built to run old-ABI programs too
// (CONFIG_OABI_COMPAT): the EABI headers name neither.
constexpr uint32_t OABI_UMOUNT = 22;
constexpr uint32_t OABI_SOCKETCALL = 102;

constexpr call_rule RULES[] = {
    // Starting a program, making a process.
    {__NR_execve, rule::refuse},
    {__NR_execveat, rule::refuse},
    {__NR_fork, rule::refuse},
    {__NR_vfork, rule::refuse},
    {__NR_clone, rule::threads_only},
    {__NR_clone3, rule::absent},
    // Sockets: the system log and the system bus are AF_UNIX.
    {__NR_socket, rule::unix_only},
    {OABI_SOCKETCALL, rule::absent},  // its arguments lie in memory
    // Opening a file by name.
    {__NR_open, rule::read_only_1},
    {__NR_openat, rule::read_only_2},
    {__NR_openat2, rule::absent},
    {__NR_open_by_handle_at, rule::read_only_2},
    {__NR_creat, rule::refuse},
    // Changing the file system.
    {__NR_rename, rule::refuse},
    {__NR_renameat, rule::refuse},
    {__NR_renameat2, rule::refuse},
    {__NR_unlink, rule::refuse},
    {__NR_unlinkat, rule::refuse},
    {__NR_rmdir, rule::refuse},
    {__NR_mkdir, rule::refuse},
    {__NR_mkdirat, rule::refuse},
    {__NR_link, rule::refuse},
    {__NR_linkat, rule::refuse},
    {__NR_symlink, rule::refuse},
    {__NR_symlinkat, rule::refuse},
    {__NR_mknod, rule::refuse},
    {__NR_mknodat, rule::refuse},
    {__NR_truncate, rule::refuse},
    {__NR_truncate64, rule::refuse},
    {__NR_chmod, rule::refuse},
    {__NR_fchmod, rule::refuse},
    {__NR_fchmodat, rule::refuse},
    {__NR_chown, rule::refuse},
    {__NR_chown32, rule::refuse},
    {__NR_fchown, rule::refuse},
    {__NR_fchown32, rule::refuse},
    {__NR_fchownat, rule::refuse},
    {__NR_lchown, rule::refuse},
    {__NR_lchown32, rule::refuse},
    {__NR_setxattr, rule::refuse},  // access lists among them
    {__NR_lsetxattr, rule::refuse},
    {__NR_fsetxattr, rule::refuse},
    {__NR_removexattr, rule::refuse},
    {__NR_lremovexattr, rule::refuse},
    {__NR_fremovexattr, rule::refuse},
    // Reaching into another process.
    {__NR_ptrace, rule::refuse},
    {__NR_process_vm_writev, rule::refuse},
    {__NR_pidfd_getfd, rule::refuse},
    // Mounts and namespaces.
    {__NR_mount, rule::refuse},
    {OABI_UMOUNT, rule::refuse},
    {__NR_umount2, rule::refuse},
    {__NR_pivot_root, rule::refuse},
    {__NR_chroot, rule::refuse},
    {__NR_setns, rule::refuse},
    {__NR_unshare, rule::refuse},
    {__NR_fsopen, rule::refuse},
    {__NR_fsconfig, rule::refuse},
    {__NR_fsmount, rule::refuse},
    {__NR_fspick, rule::refuse},
    {__NR_move_mount, rule::refuse},
    {__NR_open_tree, rule::refuse},
    {__NR_mount_setattr, rule::refuse},
    // The kernel itself.
    {__NR_kexec_load, rule::refuse},
    {__NR_kexec_file_load, rule::refuse},
    {__NR_init_module, rule::refuse},
    {__NR_finit_module, rule::refuse},
    {__NR_delete_module, rule::refuse},
    {__NR_bpf, rule::refuse},
    {__NR_perf_event_open, rule::refuse},
    {__NR_userfaultfd, rule::refuse},
    {__NR_keyctl, rule::refuse},
    {__NR_add_key, rule::refuse},
    {__NR_request_key, rule::refuse},
    {__NR_personality, rule::refuse},
    // Its operations (opening files, sockets) lie out of the filter's sight.
    {__NR_io_uring_setup, rule::absent},
};

static_assert(__NR_SYSCALL_BASE == 0 && __NR_execve == 11 && __NR_openat == 322 && __NR_clone3 == 435,
              "32-bit ARM EABI's system call numbers");

#else
#pragma message("cgi_confine: no system call filter for this processor (there are tables for amd64 " \
                "and 32-bit ARM only): its confinement is no new privileges alone")
#endif

#if defined(BREVIX_SECCOMP_FILTER)

constexpr std::size_t RULE_COUNT = sizeof RULES / sizeof RULES[0];

constexpr bool known_and_once(const call_rule (&rules)[RULE_COUNT])
{
    for (std::size_t i = 0; i < RULE_COUNT; ++i) {
        if (rules[i].nr > LAST_KNOWN_CALL)
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (rules[j].nr == rules[i].nr)
                return false;
        }
    }
    return true;
}
static_assert(known_and_once(RULES), "each call once in the table, none above LAST_KNOWN_CALL");

// The filter's layout: the architecture, then the number's gates (another
// ABI, the processor's own calls, calls newer than the table), one
// comparison per rule, the argument checks, and the three answers. Every
// jump goes forward, as a filter's must.
//
// Its first instruction reads the instruction pointer, which it never
// uses: when the kernel installs a filter it tries it on every call number
// (about 450 of each ABI) to learn which calls it lets through whatever
// their arguments, a cache for long-lived processes, and gives up on a
// filter at its first load of a field that the trial cannot know. For a
// CGI that makes a few dozen calls the trial costs far more than running
// the filter on each call: measured on amd64, a confined request takes
// about 60 us more than an unconfined one, and 170 us with the trial.
constexpr std::size_t GATES = 6;  // load ip, load arch, check it, load nr, two ranges
constexpr std::size_t TABLE = GATES;
constexpr std::size_t TABLE_END = TABLE + RULE_COUNT;  // the rest go through
constexpr std::size_t CHECK_THREAD = TABLE_END + 1;
constexpr std::size_t CHECK_UNIX = CHECK_THREAD + 2;
constexpr std::size_t CHECK_FLAGS_1 = CHECK_UNIX + 2;
constexpr std::size_t CHECK_FLAGS_2 = CHECK_FLAGS_1 + 2;
constexpr std::size_t CHECK_OWN_CALL = CHECK_FLAGS_2 + 2;
constexpr std::size_t ALLOW = CHECK_OWN_CALL + 1;
constexpr std::size_t REFUSE = ALLOW + 1;
constexpr std::size_t ABSENT = REFUSE + 1;
constexpr std::size_t FILTER_LENGTH = ABSENT + 1;
static_assert(FILTER_LENGTH <= BPF_MAXINSNS, "the filter fits the kernel's limit");

constexpr uint32_t LOAD_WORD = BPF_LD | BPF_W | BPF_ABS;
constexpr uint32_t JUMP_IF_EQUAL = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint32_t JUMP_IF_ABOVE = BPF_JMP | BPF_JGT | BPF_K;
constexpr uint32_t JUMP_IF_AT_LEAST = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint32_t JUMP_IF_ANY_BIT = BPF_JMP | BPF_JSET | BPF_K;
constexpr uint32_t ANSWER = BPF_RET | BPF_K;

// The low half of a 64-bit argument: every value checked is an int or
// has its bits there (clone's flags).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "arguments' low halves come first");
constexpr uint32_t argument(unsigned i)
{
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + i * sizeof(uint64_t));
}

struct filter_code {
    sock_filter code[FILTER_LENGTH];
    bool jumps_fit;  // every jump within the 255 instructions a filter's can skip
};

constexpr void put(filter_code &f, std::size_t at, uint32_t code, uint32_t k, std::size_t if_true = 0,
                   std::size_t if_false = 0)
{
    const bool jump = BPF_CLASS(code) == BPF_JMP;
    // A jump's targets as offsets from the next instruction; 0 goes on.
    const std::size_t next = at + 1;
    const std::size_t jt = jump && if_true != 0 ? if_true - next : 0;
    const std::size_t jf = jump && if_false != 0 ? if_false - next : 0;
    f.jumps_fit = f.jumps_fit && (!jump || ((if_true == 0 || if_true >= next) && jt <= 255 &&
                                            (if_false == 0 || if_false >= next) && jf <= 255));
    f.code[at] = sock_filter{static_cast<uint16_t>(code), static_cast<uint8_t>(jt),
                             static_cast<uint8_t>(jf), k};
}

constexpr std::size_t rule_target(rule what)
{
    switch (what) {
    case rule::refuse:
        return REFUSE;
    case rule::absent:
        return ABSENT;
    case rule::threads_only:
        return CHECK_THREAD;
    case rule::unix_only:
        return CHECK_UNIX;
    case rule::read_only_1:
        return CHECK_FLAGS_1;
    case rule::read_only_2:
        return CHECK_FLAGS_2;
    }
    return REFUSE;
}

constexpr filter_code build_filter()
{
    filter_code f{};
    f.jumps_fit = true;
    put(f, 0, LOAD_WORD, offsetof(seccomp_data, instruction_pointer));
    put(f, 1, LOAD_WORD, offsetof(seccomp_data, arch));
    put(f, 2, JUMP_IF_EQUAL, FILTER_ARCH, 0, REFUSE);
    put(f, 3, LOAD_WORD, offsetof(seccomp_data, nr));
    if (OTHER_ABI_BIT != 0)
        put(f, 4, JUMP_IF_AT_LEAST, OTHER_ABI_BIT, REFUSE, 0);
    else
        put(f, 4, JUMP_IF_AT_LEAST, OWN_CALLS_FIRST, CHECK_OWN_CALL, 0);
    put(f, 5, JUMP_IF_ABOVE, LAST_KNOWN_CALL, ABSENT, 0);
    for (std::size_t i = 0; i < RULE_COUNT; ++i)
        put(f, TABLE + i, JUMP_IF_EQUAL, RULES[i].nr, rule_target(RULES[i].what), 0);
    put(f, TABLE_END, ANSWER, SECCOMP_RET_ALLOW);
    put(f, CHECK_THREAD, LOAD_WORD, argument(0));
    put(f, CHECK_THREAD + 1, JUMP_IF_ANY_BIT, CLONE_THREAD, ALLOW, REFUSE);
    put(f, CHECK_UNIX, LOAD_WORD, argument(0));
    put(f, CHECK_UNIX + 1, JUMP_IF_EQUAL, AF_UNIX, ALLOW, REFUSE);
    put(f, CHECK_FLAGS_1, LOAD_WORD, argument(1));
    put(f, CHECK_FLAGS_1 + 1, JUMP_IF_ANY_BIT, WRITE_OPEN_FLAGS, REFUSE, ALLOW);
    put(f, CHECK_FLAGS_2, LOAD_WORD, argument(2));
    put(f, CHECK_FLAGS_2 + 1, JUMP_IF_ANY_BIT, WRITE_OPEN_FLAGS, REFUSE, ALLOW);
    // Reached from the processor's own range only (never on amd64).
    put(f, CHECK_OWN_CALL, JUMP_IF_ABOVE, OWN_CALLS_LAST, ABSENT, ALLOW);
    put(f, ALLOW, ANSWER, SECCOMP_RET_ALLOW);
    put(f, REFUSE, ANSWER, SECCOMP_RET_ERRNO | EPERM);
    put(f, ABSENT, ANSWER, SECCOMP_RET_ERRNO | ENOSYS);
    return f;
}

constexpr filter_code FILTER = build_filter();
static_assert(FILTER.jumps_fit, "every jump of the filter goes forward, by at most 255");
static_assert(BPF_CLASS(FILTER.code[FILTER_LENGTH - 1].code) == BPF_RET, "the filter ends in an answer");

// answer_for: where the filter goes for the call nr of this processor's ABI
// before any argument is read (a rule's target, or ALLOW), followed as the
// kernel runs it.
constexpr std::size_t answer_for(uint32_t nr)
{
    std::size_t at = 0;
    uint32_t a = 0;
    while (at < CHECK_THREAD && BPF_CLASS(FILTER.code[at].code) != BPF_RET) {
        const sock_filter &i = FILTER.code[at];
        if (BPF_CLASS(i.code) == BPF_LD) {
            a = i.k == offsetof(seccomp_data, arch) ? FILTER_ARCH : i.k == offsetof(seccomp_data, nr) ? nr : 0;
            ++at;
            continue;
        }
        const bool taken = BPF_OP(i.code) == BPF_JEQ   ? a == i.k
                           : BPF_OP(i.code) == BPF_JGT ? a > i.k
                           : BPF_OP(i.code) == BPF_JGE ? a >= i.k
                                                       : (a & i.k) != 0;
        at += 1 + (taken ? i.jt : i.jf);
    }
    return at < CHECK_THREAD ? ALLOW : at;
}

// answers_as_the_table_says: every number up to the last known call goes
// to its rule's target where the table names it, and through elsewhere.
constexpr bool answers_as_the_table_says()
{
    for (uint32_t nr = 0; nr <= LAST_KNOWN_CALL; ++nr) {
        std::size_t want = ALLOW;
        for (const call_rule &r : RULES)
            want = r.nr == nr ? rule_target(r.what) : want;
        if (answer_for(nr) != want)
            return false;
    }
    return answer_for(LAST_KNOWN_CALL + 1) == ABSENT;
}
static_assert(answers_as_the_table_says(), "the filter answers each call as the table says");

#endif

}  // namespace

extern "C" bool cgi_confine(void)
{
    static bool tried;
    static bool confined;
    if (tried)
        return confined;
    tried = true;
#if defined(BREVIX_LEAK_CHECKER)
    // LeakSanitizer's check stops the process with a tracer (a new process
    // and ptrace), which the filter refuses: a sanitized build checks here,
    // and not again at exit. The program's leaks after this point are
    // memcheck's to find, which runs it confined.
    __lsan_do_leak_check();
#endif
    // Needed for a filter without privileges; it also holds alone.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#if defined(BREVIX_SECCOMP_FILTER)
    sock_fprog program = {static_cast<unsigned short>(FILTER_LENGTH),
                          const_cast<sock_filter *>(FILTER.code)};
    confined = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
    return confined;
}
