/* Times whole runs of programs, started directly, for bench/run.
 *
 *   spawn time|memory RUNS INPUT PROGRAM [ARG]... [-- PROGRAM [ARG]...]...
 *
 * Runs each program RUNS times, in alternating order (forward on even rounds,
 * backward on odd ones), with standard input from INPUT and standard output
 * to /dev/null.  Prints one line per run: the program's index, its wall time
 * in nanoseconds, and its peak resident memory in KiB.
 *
 * "time" starts programs with posix_spawn, the cheapest way to start one, so
 * that the figures are the programs' and not this harness's.  Its peak memory
 * is wrong, though: the kernel counts the pages of the address space that the
 * child shared with this process before exec.  "memory" forks instead, and a
 * forked child starts from only the few pages this small program has touched. */

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_PROGRAMS = 8 };

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Starts program once, by posix_spawn or by fork, and waits for it; its pid,
 * or -1. */
static pid_t start(
    char** program, int forking, const char* input, const posix_spawn_file_actions_t* actions)
{
    pid_t pid = -1;
    if (program[0] == NULL) {
        return -1;
    }
    if (!forking) {
        return posix_spawn(&pid, program[0], actions, NULL, program, environ) == 0 ? pid : -1;
    }
    pid = fork();
    if (pid == 0) {
        int in = open(input, O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            _exit(126);
        }
        execv(program[0], program);
        _exit(127);
    }
    return pid;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        (void)fprintf(stderr,
            "usage: spawn time|memory RUNS INPUT PROGRAM [ARG]... [-- PROGRAM [ARG]...]...\n");
        return 2;
    }
    int forking = strcmp(argv[1], "memory") == 0;
    long runs = strtol(argv[2], NULL, 10);
    const char* input = argv[3];
    char** programs[MAX_PROGRAMS];
    int count = 0;
    programs[count++] = &argv[4];
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            if (count == MAX_PROGRAMS || i + 1 == argc) {
                (void)fprintf(stderr, "spawn: bad program list\n");
                return 2;
            }
            argv[i] = NULL;
            programs[count++] = &argv[i + 1];
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    for (long round = 0; round < runs; round++) {
        for (int j = 0; j < count; j++) {
            int p = round % 2 == 0 ? j : count - 1 - j;
            long long begin = now();
            pid_t pid = start(programs[p], forking, input, &actions);
            int status = 0;
            struct rusage usage;
            if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
                perror("spawn");
                return 1;
            }
            long long wall = now() - begin;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                (void)fprintf(stderr, "spawn: %s failed\n", programs[p][0]);
                return 1;
            }
            printf("%d %lld %ld\n", p, wall, usage.ru_maxrss);
        }
    }
    return 0;
}
