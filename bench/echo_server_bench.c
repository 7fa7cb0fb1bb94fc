/* Baseline for the module protocol load test: the least a server speaking the module framing
 * has to do. Plain C, non-blocking sockets, one epoll loop per thread, no agent code: it reads
 * each frame (head, token, command type, payload length, payload), answers every match command
 * with a fixed 150-byte body, drops log commands and closes the connection on an unknown command
 * or a payload over the agent's bound. All answers of one read leave in one write. Its answers
 * per second are the transport's limit on this machine, against which the agent is measured.
 *
 *   echo_server_bench --listen 127.0.0.1:10399 [--threads 1]
 *   echo_server_bench --listen /tmp/echo.sock [--threads 1]
 *
 * With several threads, each runs its own epoll loop; the listener is watched by all of them
 * (EPOLLEXCLUSIVE), so a connection stays on the thread that accepted it. Runs until SIGINT or
 * SIGTERM. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

enum { kReadSize = 64 * 1024, kMaxEvents = 256 };
static const uint32_t kMaxPayload = 64u << 20; /* the agent's bound */

static char g_answer[4 + 150];
static int g_listener = -1;
static int g_is_tcp = 0;
static volatile sig_atomic_t g_stop = 0;

struct conn {
  int fd;
  char* in; /* received bytes not yet parsed: in[0..in_len) */
  size_t in_len;
  size_t in_cap;
  uint64_t skip; /* payload bytes of the current frame still to discard */
  char* out;     /* answers not yet written: out[out_off..out_len) */
  size_t out_len;
  size_t out_off;
  size_t out_cap;
  int want_out; /* registered for EPOLLOUT: a write was short */
};

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void conn_free(int ep, struct conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->in);
  free(c->out);
  free(c);
}

static void out_append(struct conn* c, const char* data, size_t n) {
  if (c->out_len + n > c->out_cap) {
    size_t cap = c->out_cap ? c->out_cap : 4096;
    while (cap < c->out_len + n) cap *= 2;
    c->out = realloc(c->out, cap);
    if (!c->out) die("realloc");
    c->out_cap = cap;
  }
  memcpy(c->out + c->out_len, data, n);
  c->out_len += n;
}

/* Parses every complete frame in c->in. Returns -1 when the connection must close. */
static int parse(struct conn* c) {
  size_t at = 0;
  for (;;) {
    if (c->skip > 0) {
      size_t n = c->in_len - at < c->skip ? c->in_len - at : (size_t)c->skip;
      at += n;
      c->skip -= n;
      if (c->skip > 0) break;
    }
    const unsigned char* b = (const unsigned char*)c->in + at;
    size_t have = c->in_len - at;
    if (have < 3) break;
    size_t head = 5 + (size_t)b[2];
    if (have < head + 4) break;
    unsigned cmd = ((unsigned)b[3 + b[2]] << 8) | b[4 + b[2]];
    if (cmd > 1) return -1;
    uint32_t len = ((uint32_t)b[head] << 24) | ((uint32_t)b[head + 1] << 16) |
                   ((uint32_t)b[head + 2] << 8) | b[head + 3];
    if (len > kMaxPayload) return -1;
    if (cmd == 0) out_append(c, g_answer, sizeof g_answer);
    at += head + 4;
    c->skip = len;
  }
  memmove(c->in, c->in + at, c->in_len - at);
  c->in_len -= at;
  return 0;
}

/* Writes pending answers. Returns -1 on a failed socket, 0 otherwise. */
static int flush_out(int ep, struct conn* c) {
  while (c->out_off < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    c->out_off += (size_t)n;
  }
  int pending = c->out_off < c->out_len;
  if (!pending) c->out_off = c->out_len = 0;
  if (pending != c->want_out) {
    /* While answers wait for room, stop reading: the peer's frames stay in the kernel. */
    struct epoll_event ev = {.events = pending ? EPOLLOUT : EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = pending;
  }
  return 0;
}

static int on_readable(int ep, struct conn* c) {
  for (;;) {
    if (c->in_cap - c->in_len < kReadSize) {
      c->in_cap = c->in_len + kReadSize;
      c->in = realloc(c->in, c->in_cap);
      if (!c->in) die("realloc");
    }
    ssize_t n = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return -1;
    }
    c->in_len += (size_t)n;
    if (parse(c) < 0) return -1;
    if (flush_out(ep, c) < 0) return -1;
    if (c->want_out || (size_t)n < kReadSize) return 0;
  }
}

static void on_accept(int ep) {
  for (;;) {
    int fd = accept4(g_listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return; /* EAGAIN, or another thread took it */
    if (g_is_tcp) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    struct conn* c = calloc(1, sizeof *c);
    if (!c) die("calloc");
    c->fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  }
}

static void* loop(void* unused) {
  (void)unused;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  struct epoll_event lev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, g_listener, &lev) < 0) die("epoll_ctl listener");
  struct epoll_event events[kMaxEvents];
  while (!g_stop) {
    int n = epoll_wait(ep, events, kMaxEvents, 500);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        on_accept(ep);
        continue;
      }
      int failed = 0;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) failed = !(events[i].events & EPOLLIN);
      if (!failed && (events[i].events & EPOLLOUT)) failed = flush_out(ep, c) < 0;
      if (!failed && !c->want_out && (events[i].events & EPOLLIN)) failed = on_readable(ep, c) < 0;
      if (failed) conn_free(ep, c);
    }
  }
  return NULL;
}

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static int listen_on(const char* address) {
  int fd;
  if (address[0] == '/') {
    struct sockaddr_un un = {.sun_family = AF_UNIX};
    if (strlen(address) >= sizeof un.sun_path) {
      fprintf(stderr, "socket path too long\n");
      exit(2);
    }
    strcpy(un.sun_path, address);
    unlink(address);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr*)&un, sizeof un) < 0) die("bind");
  } else {
    char host[256];
    const char* colon = strrchr(address, ':');
    if (!colon || (size_t)(colon - address) >= sizeof host) {
      fprintf(stderr, "address must be HOST:PORT or a socket path\n");
      exit(2);
    }
    memcpy(host, address, (size_t)(colon - address));
    host[colon - address] = '\0';
    struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    struct addrinfo* res = NULL;
    if (getaddrinfo(host, colon + 1, &hints, &res) != 0 || !res) {
      fprintf(stderr, "cannot resolve %s\n", address);
      exit(2);
    }
    fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) < 0) die("bind");
    freeaddrinfo(res);
    g_is_tcp = 1;
  }
  if (listen(fd, 1024) < 0) die("listen");
  return fd;
}

int main(int argc, char** argv) {
  const char* address = NULL;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--listen") == 0)
      address = argv[i + 1];
    else if (strcmp(argv[i], "--threads") == 0)
      threads = atoi(argv[i + 1]);
  }
  if (!address || threads < 1) {
    fprintf(stderr, "usage: echo_server_bench --listen ADDR [--threads N]\n");
    return 2;
  }
  /* 150 bytes, shaped like a redirect action. */
  const char* head =
      "{\"status_code_update\":{\"status_code\":301,\"on_response_status_codes\":[],"
      "\"fallback_status_code\":null,\"rule_id\":\"r1\"},\"header_filters\":[],\"pad\":\"";
  char* body = g_answer + 4;
  size_t h = strlen(head);
  memcpy(body, head, h);
  memset(body + h, 'x', 150 - h - 2);
  memcpy(body + 148, "\"}", 2);
  g_answer[0] = 0;
  g_answer[1] = 0;
  g_answer[2] = 0;
  g_answer[3] = (char)150;

  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
  g_listener = listen_on(address);
  fprintf(stderr, "echo server listening on %s (%d threads, 150-byte action)\n", address, threads);
  pthread_t* pool = calloc((size_t)threads, sizeof *pool);
  for (int i = 1; i < threads; ++i) pthread_create(&pool[i], NULL, loop, NULL);
  loop(NULL);
  for (int i = 1; i < threads; ++i) pthread_join(pool[i], NULL);
  free(pool);
  close(g_listener);
  if (address[0] == '/') unlink(address);
  return 0;
}
