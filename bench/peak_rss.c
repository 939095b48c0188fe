/* Runs a command and writes its wall time in microseconds, its peak resident memory in
 * KiB and its CPU time (user and system) in microseconds to FILE, on one line. Linked
 * statically and forking rather than spawning, so the figure is the command's own: a
 * process's high-water mark starts from the memory of whoever forked it and survives exec.
 *
 *   peak_rss FILE COMMAND [ARGS...]
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak_rss FILE COMMAND [ARGS...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    return 125;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  FILE* out = fopen(argv[1], "w");
  if (!out) {
    return 125;
  }
  const long long micros =
      (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
  const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  fprintf(out, "%lld %ld %lld\n", micros, usage.ru_maxrss, cpu);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
