/* Stand-in for the docker CLI, as small as a program can be, so that what
 * the benchmark measures around it is the installer and not docker.
 *
 *   compose version           exits 0 at once, printing nothing
 *   compose pull              writes $BENCH_PULL_BYTES bytes of log lines
 *                             (default 0), spread over $BENCH_PULL_MS
 *                             milliseconds (default 0), then exits 0; with
 *                             no bytes to write it sleeps $BENCH_PULL_MS;
 *                             with $BENCH_PULL_STAMPS=N instead, it writes N
 *                             lines "stamp T" spread over $BENCH_PULL_MS, T
 *                             the CLOCK_MONOTONIC time of the write in ns
 *   compose ps --format json  prints one container with "State":"running"
 *   anything else             exits 0 (also serves as xdg-open)
 *
 * With $BENCH_CALLS set, every call first appends one line to that file:
 * the program's name and its arguments, separated by spaces.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is(int argc, char** argv, int n, const char* const* words) {
  if (argc != n + 1) return 0;
  for (int i = 0; i < n; ++i)
    if (strcmp(argv[i + 1], words[i]) != 0) return 0;
  return 1;
}

static void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w <= 0) exit(1);
    p += w;
    n -= (size_t)w;
  }
}

static long envNumber(const char* name) {
  const char* v = getenv(name);
  return v ? strtol(v, NULL, 10) : 0;
}

/* One write with O_APPEND, so that lines of concurrent calls never mix. */
static void recordCall(int argc, char** argv) {
  const char* file = getenv("BENCH_CALLS");
  if (!file || !*file) return;
  char line[512];
  size_t n = 0;
  for (int i = 0; i < argc; ++i) {
    const char* word = argv[i];
    if (i == 0) {
      const char* slash = strrchr(word, '/');
      if (slash) word = slash + 1;
    }
    size_t len = strlen(word);
    if (n + len + 2 > sizeof line) break;
    if (i > 0) line[n++] = ' ';
    memcpy(line + n, word, len);
    n += len;
  }
  line[n++] = '\n';
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, n);
  close(fd);
}

/* N lines, each written alone and at once, naming the moment it was written. */
static void stampedPull(long lines, long spreadMs) {
  long ns = lines > 0 ? spreadMs * 1000000L / lines : 0;
  for (long i = 0; i < lines; ++i) {
    struct timespec wait = {ns / 1000000000L, ns % 1000000000L}, now;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    int n = snprintf(line, sizeof line, "stamp %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    writeAll(line, (size_t)n);
  }
}

static void pull(void) {
  if (getenv("BENCH_PULL_STAMPS")) {
    stampedPull(envNumber("BENCH_PULL_STAMPS"), envNumber("BENCH_PULL_MS"));
    return;
  }
  long total = envNumber("BENCH_PULL_BYTES");
  long spreadMs = envNumber("BENCH_PULL_MS");
  /* 64-byte lines, the shape of a layer progress line. */
  static const char line[] = "a1b2c3d4e5f6: Downloading [=====>          ]  12.3MB/45.6MB   \n";
  enum { lineLen = sizeof line - 1, chunkLines = 1024 };
  static char chunk[lineLen * chunkLines];
  for (int i = 0; i < chunkLines; ++i) memcpy(chunk + (size_t)i * lineLen, line, lineLen);
  long chunks = (total + (long)sizeof chunk - 1) / (long)sizeof chunk;
  struct timespec pause = {0, 0};
  if (chunks > 0 && spreadMs > 0) {
    long ns = spreadMs * 1000000L / chunks;
    pause.tv_sec = ns / 1000000000L;
    pause.tv_nsec = ns % 1000000000L;
  }
  for (long left = total; left > 0;) {
    size_t n = left < (long)sizeof chunk ? (size_t)left : sizeof chunk;
    writeAll(chunk, n);
    left -= (long)n;
    if (pause.tv_sec || pause.tv_nsec) nanosleep(&pause, NULL);
  }
  if (chunks == 0 && spreadMs > 0) {
    /* A pull that takes its time and prints nothing. */
    struct timespec wait = {spreadMs / 1000, (spreadMs % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
}

int main(int argc, char** argv) {
  static const char* const pullArgs[] = {"compose", "pull"};
  static const char* const psArgs[] = {"compose", "ps", "--format", "json"};
  recordCall(argc, argv);
  if (is(argc, argv, 2, pullArgs)) {
    pull();
  } else if (is(argc, argv, 4, psArgs)) {
    static const char ps[] = "{\"Name\":\"vemra-postgres-1\",\"Service\":\"postgres\",\"State\":\"running\"}\n";
    writeAll(ps, sizeof ps - 1);
  }
  return 0;
}
