// The floor of figure 1: the least a server can do to answer a status
// request that waits for the probe child, with the installer's mechanism and
// nothing else. A thread per connection waits on epoll for a request, reads
// it (one recv; it parses nothing), starts the docker first on PATH as
// "docker compose version" the way the installer starts its children (their
// streams on /dev/null, every other descriptor closed, a process group of
// its own, signals at their defaults, none blocked), waits for the child's
// end on a pidfd through the same epoll, reaps it and writes a short fixed
// answer. No Host check, no routing, no time limit, no JSON.
//
// It listens on a port of the kernel's choosing on 127.0.0.1 and prints the
// start-up line the benchmark reads: "http://127.0.0.1:PORT".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static char docker[4096];

static pid_t startProbe(void) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {"docker", "compose", "version", NULL};
  pid_t pid = -1;
  if (posix_spawn(&pid, docker, &actions, &attr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

static void* serve(void* arg) {
  int client = (int)(long)arg;
  int loop = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event readable = {.events = EPOLLIN, .data.fd = client};
  epoll_ctl(loop, EPOLL_CTL_ADD, client, &readable);
  char request[4096];
  for (;;) {
    struct epoll_event got;
    if (epoll_wait(loop, &got, 1, -1) < 0) continue;
    if (recv(client, request, sizeof request, 0) <= 0) break;
    int ok = 0;
    pid_t pid = startProbe();
    if (pid > 0) {
      int ended = (int)syscall(SYS_pidfd_open, pid, 0);
      if (ended >= 0) {
        struct epoll_event exit = {.events = EPOLLIN, .data.fd = ended};
        epoll_ctl(loop, EPOLL_CTL_ADD, ended, &exit);
        while (epoll_wait(loop, &got, 1, -1) != 1 || got.data.fd != ended) {
        }
        epoll_ctl(loop, EPOLL_CTL_DEL, ended, NULL);
        close(ended);
      }
      int status = 0;
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const char* body = ok ? "{\"dockerOk\":true}" : "{\"dockerOk\":false}";
    char answer[256];
    int length = snprintf(answer, sizeof answer,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                          strlen(body), body);
    if (send(client, answer, (size_t)length, MSG_NOSIGNAL) != length) break;
  }
  close(loop);
  close(client);
  return NULL;
}

int main(void) {
  const char* path = getenv("PATH");
  if (!path) return 1;
  snprintf(docker, sizeof docker, "%.*s/docker", (int)strcspn(path, ":"), path);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
    perror("floor-server");
    return 1;
  }
  printf("http://127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void*)(long)client) != 0) {
      close(client);
      continue;
    }
    pthread_detach(thread);
  }
}
