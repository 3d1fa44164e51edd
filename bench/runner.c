/* bench_runner: starts a CGI program the way a web server does, many times
 * over, and reports what one run costs.
 *
 *   bench_runner run N PROGRAM...  for each program, one line: the program,
 *                                  the median wall time (ns) and the median
 *                                  peak resident memory (KiB) of N runs
 *   bench_runner port              a free TCP port on 127.0.0.1
 *
 * Each run gets the same small environment (a GET with
 * schemaversion=1.3), standard input from /dev/null and standard output to
 * /dev/null. A run that does not exit with 0 ends the measurement.
 *
 * The child is spawned with posix_spawn, which shares this process's memory
 * until exec instead of copying it; the kernel still counts what this
 * process had resident into the child's peak, which is why the runner is a
 * small static binary. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char *cgi_env[] = {
    "GATEWAY_INTERFACE=CGI/1.1",
    "REQUEST_METHOD=GET",
    "QUERY_STRING=schemaversion=1.3",
    "SERVER_PROTOCOL=HTTP/1.1",
    "SCRIPT_NAME=/cgi-bin/list_profiles.cgi",
    NULL,
};

static int compare_long(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

static long median(long *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, compare_long);
    return values[count / 2];
}

static long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

/* run: N rounds, each starting every program once in turn, so that a change
 * of the machine's load during the measurement falls on all of them alike. */
static int run(int count, int programs, char **program)
{
    long *wall = calloc((size_t)(count * programs), sizeof *wall);
    long *rss = calloc((size_t)(count * programs), sizeof *rss);
    posix_spawn_file_actions_t actions;
    if (wall == NULL || rss == NULL || posix_spawn_file_actions_init(&actions) != 0)
        return 1;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    for (int i = 0; i < count; ++i) {
        for (int p = 0; p < programs; ++p) {
            char *argv[] = {program[p], NULL};
            const long start = now_ns();
            pid_t pid;
            if (posix_spawn(&pid, program[p], &actions, NULL, argv, cgi_env) != 0) {
                perror(program[p]);
                return 1;
            }
            int status;
            struct rusage usage;
            if (wait4(pid, &status, 0, &usage) != pid)
                return 1;
            wall[p * count + i] = now_ns() - start;
            rss[p * count + i] = usage.ru_maxrss;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "%s: run %d ended with status %d\n", program[p], i, status);
                return 1;
            }
        }
    }
    for (int p = 0; p < programs; ++p)
        printf("%s %ld %ld\n", program[p], median(wall + p * count, count),
               median(rss + p * count, count));
    return 0;
}

static int free_port(void)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &length) != 0)
        return 1;
    printf("%d\n", ntohs(addr.sin_port));
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "run") == 0 && atoi(argv[2]) > 0)
        return run(atoi(argv[2]), argc - 3, argv + 3);
    if (argc == 2 && strcmp(argv[1], "port") == 0)
        return free_port();
    fprintf(stderr, "usage: bench_runner run N PROGRAM... | bench_runner port\n");
    return 2;
}
