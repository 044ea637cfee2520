/* Runs a command and writes its peak resident memory in KiB to the file
 * named first. A small process of its own, so that the child's figure does
 * not start from the benchmark's own memory, as it would when spawned from
 * the benchmark directly.
 *   peak OUT COMMAND [ARG ...] */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 1;
    FILE* out = fopen(argv[1], "w");
    if (out == NULL)
        return 1;
    fprintf(out, "%ld\n", usage.ru_maxrss);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
