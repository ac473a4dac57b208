// The one place that knows the operating system: sockets, threads, events,
// clocks and the hardware address. Everything else includes this header
// instead of a system header for these services.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// Windows sockets are unsigned handles: only INVALID_SOCK is "none".
using socket_t = SOCKET;
constexpr socket_t INVALID_SOCK = INVALID_SOCKET;
#define PLATFORM_LIBRARY(name, major) name "-" PLATFORM_STR(major) ".dll"
#define PLATFORM_BUILD_NAME "WINDOWS"
// mingw's std::mutex (winpthreads) has no constant constructor.
#define CONSTINIT_WITH_MUTEX
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using socket_t = int;
constexpr socket_t INVALID_SOCK = -1;
#define PLATFORM_LIBRARY(name, major) "lib" name ".so." PLATFORM_STR(major)
#define PLATFORM_BUILD_NAME "LINUX"
#define CONSTINIT_WITH_MUTEX constinit
#endif
#define PLATFORM_STR2(x) #x
#define PLATFORM_STR(x) PLATFORM_STR2(x)

inline bool sock_valid(socket_t s) { return s != INVALID_SOCK; }

struct WakeEvent;

// --- sockets ---------------------------------------------------------------

// Descriptors 0, 1 and 2 closed at start are held by /dev/null, so no
// socket or event takes their number (log lines would go into it). Standard
// output is held read-only: writing to it fails as to a closed descriptor.
void hold_standard_descriptors();

// POSIX: ignores SIGPIPE so a dead peer gives EPIPE. Windows: starts
// Winsock and puts standard output and error in binary mode.
void winsock_init();
void winsock_close();  // nothing to release on POSIX

socket_t sock_tcp();  // IPv4 stream socket, INVALID_SOCK on failure
socket_t sock_udp();  // IPv4 datagram socket, INVALID_SOCK on failure
#ifndef _WIN32
void closesocket(socket_t s);  // Winsock has its own of the same name
#endif
int last_error();                                        // errno of the last failed call
bool error_would_block(int err);                         // EAGAIN / EWOULDBLOCK / EINPROGRESS
const char *error_text(int err);                         // strerror text
int sock_send(socket_t s, const void *buf, size_t len);  // never raises SIGPIPE
int sock_recv(socket_t s, void *buf, size_t len);
bool sock_set_broadcast(socket_t s);
bool sock_set_nodelay(socket_t s);  // each small message leaves at once (no Nagle)
int sock_sendto(socket_t s, const void *buf, size_t len, uint32_t addr, uint16_t port);
int sock_recvfrom(socket_t s, void *buf, size_t len, uint32_t *addr, uint16_t *port);
bool sock_local_addr(socket_t s, uint32_t *addr);  // address in network order

// Resolves a host name or dotted address for IPv4; false when it cannot.
bool resolve_ipv4(const char *host, uint32_t *addr);

bool set_nonblocking(socket_t s);
// 0 connected, -1 not connected within the limit (0 = no limit), >0 the
// system's error code of the failed connect. With `abandon`, the wait is
// given up (-1) within 100 ms of it returning true, so a stop never waits
// out the whole limit.
int connect_with_timeout(socket_t s, const struct sockaddr *addr, socklen_t len, int seconds,
                         bool (*abandon)() = nullptr);
// Starts a connect on a non-blocking socket: 0 when it is under way or done,
// else the system's error code. sock_connect_error then gives its outcome
// once the socket is writable (0 connected).
int sock_connect_start(socket_t s, const struct sockaddr *addr, socklen_t len);
int sock_connect_error(socket_t s);
// poll for one socket; the returned events are reduced to POLLIN / POLLOUT
int poll_one(struct pollfd *pfd, int count, int timeout_ms);

// --- local files (the stream thread keeps them in the same slot as sockets) --

// A regular file only, opened without ever blocking (a FIFO, terminal or
// device could block the open or every read). INVALID_SOCK on failure, with
// *irregular set when the path exists but is not a regular file; on Windows
// the slot holds a file handle, whose invalid value has the same bits as
// INVALID_SOCK.
socket_t file_open_read(const char *path, bool *irregular);
long file_read(socket_t f, void *buf, size_t len);  // bytes, 0 at end, <0 error
void file_close(socket_t f);
bool file_seek(socket_t f, uint64_t offset);  // from the start; false on failure
// Replaces the file's content as one step: writes a temporary file next to
// it, syncs it and renames it over the old one, so a crash leaves either the
// old or the new content. False (old file untouched) on any failure.
bool file_replace(const char *path, const void *data, size_t len);
// Writes all of buf to standard output without stdio (so no stdio lock is
// held while it blocks); retries short writes. Returns 0, or the error code
// of the first failed write (the rest of buf is then unwritten).
int stdout_write_all(const void *buf, size_t len, size_t *written);
bool error_pipe_closed(int err);  // EPIPE: the reader has gone

// Points standard error at the file (appending, created if missing), opened
// without ever blocking: a FIFO with no reader is refused (ENXIO). 0, or the
// error code with standard error unchanged.
int stderr_reopen(const char *path);

// The log's descriptor (standard error), written by the log's own thread.
// 1 when standard error takes bytes, 2 when `wake` was signalled (consumed),
// 0 after timeout_ms (< 0: no limit). Windows cannot tell: always 1.
int stderr_wait_writable(WakeEvent &wake, int timeout_ms);
// True when a write of up to a pipe's atomic size would not block right now;
// false where that cannot be told (Windows).
bool stderr_writable_now();
// Writes up to the size a pipe takes whole, so a writable pipe never blocks
// it; the bytes written, or minus the error code.
long stderr_write(const void *buf, size_t len);

// --- events and threads ------------------------------------------------------

// Auto-reset event: several signals before a wait collapse into one.
struct WakeEvent {
#ifdef _WIN32
    void *handle = nullptr;
#else
    int fd = -1;
#endif
};
bool event_create(WakeEvent &ev);
bool event_valid(const WakeEvent &ev);
void event_destroy(WakeEvent &ev);
void event_signal(WakeEvent &ev);  // async-signal-safe
// True when signalled; timeout_ms < 0 waits for ever (100 ms when the event
// could not be made).
bool event_wait(WakeEvent &ev, int timeout_ms);

struct SocketWakePair {
    socket_t sock = INVALID_SOCK;
    WakeEvent *wake = nullptr;
#ifdef _WIN32
    void *sock_event = nullptr;  // the socket's network events (one event per thread)
#endif
};
void watch_socket_events(SocketWakePair &pair, socket_t sock, WakeEvent &wake);
// 1 socket readable or closed (reported first), 2 wake (consumed), 0 time-out.
int wait_socket_or_wake(SocketWakePair &pair, int timeout_ms);
// poll_one for one socket that also ends when `wake` is signalled; the
// signal is consumed and *woken set, the socket's events are in pfd->revents.
int poll_one_or_wake(struct pollfd *pfd, WakeEvent &wake, int timeout_ms, bool *woken);

struct Thread {
    uintptr_t handle = 0;
    bool started = false;
};
// `name` (15 characters at most) is what top -H and a debugger show; none
// keeps the program's.
bool thread_start(Thread &t, void *(*fn)(void *), void *arg, size_t stack_bytes, const char *name = nullptr);
// Names the calling thread (one a library started).
void thread_name_self(const char *name);
void thread_join(Thread &t);
// Gives up a thread that is not to be joined: it frees itself when it ends.
void thread_detach(Thread &t);

void sleep_ms(uint32_t ms);

// Calls `stop` once when the user or the system asks the program to end
// (SIGINT/SIGTERM/SIGQUIT; on Windows Ctrl-C, Ctrl-Break, console close,
// log-off and shutdown). A second request ends the program at once. `stop`
// must be async-signal-safe.
void on_terminate_request(void (*stop)());
// The other signals a daemon gets must not end it by their default action:
// SIGHUP reopens the log file `log_path` (after a rotation; nothing when
// null), SIGUSR1, SIGUSR2 and SIGALRM are ignored. Nothing on Windows.
void on_daemon_signals(const char *log_path);

// Keeps a line written by several calls whole across threads.
void file_lock(FILE *f);
void file_unlock(FILE *f);

// --- clock and identity ----------------------------------------------------

// Monotonic milliseconds, wrapping at 2^32: compare readings by unsigned
// subtraction only.
uint32_t clock_ms();
// Monotonic microseconds, not wrapping in practice.
uint64_t clock_us();

struct TimeOfDay {
    int hour, minute, second, millisecond;
};
TimeOfDay local_time_of_day();

// First non-loopback interface with a non-zero hardware address; all zero
// when there is none.
void adapter_mac(uint8_t mac[6]);

// --- shared libraries --------------------------------------------------------

// Opens a shared library by file name, searched for as the system loader
// does, with all its symbols bound at once; nullptr on failure. Libraries
// are never closed: they stay for the life of the process.
void *library_open(const char *name);
// Address of a symbol of an open library, nullptr when it has none.
void *library_symbol(void *library, const char *name);
// Why this thread's last library_open or library_symbol failed.
const char *library_error();
// Whether library_open would find and load the library; it is closed again,
// so asking costs no memory. False leaves the reason to library_error.
bool library_present(const char *name);

// --- trust store ---------------------------------------------------------------

// Calls `add` with each root certificate (DER) of the system's store and
// returns true, or returns false when the system has no such store and
// TLS should use its library's default locations (POSIX).
bool system_root_certificates(void (*add)(const unsigned char *der, size_t len, void *ctx), void *ctx);
