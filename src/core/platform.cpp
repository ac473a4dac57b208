/*
 * Wraps the POSIX and Linux calls for sockets, files, threads, signals, clocks and shared
 * libraries in small functions that report failure through their results. Wake events are eventfd
 * counters: event_signal adds to one, and the waiting functions poll it, alone or beside a
 * descriptor, and drain it through consume. Timed waits count on clock_ms, which is monotonic. The
 * signal handlers take no argument of their own, so they work from two static pointers that the
 * installing functions set first.
 */
#include "core/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Fills each closed number among 0, 1 and 2 with /dev/null, so that a file or socket opened later
// cannot land there and receive output meant for a standard stream. It therefore has to run before
// other descriptors are opened. With 0 and 2 closed, the first pass opens 0, the second skips 1
// and the third opens 2.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number, which is this one.
        int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void winsock_init() {
    // A peer that has gone away must give EPIPE on send, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

void winsock_close() {}

socket_t sock_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

socket_t sock_udp() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void closesocket(socket_t s) {
    if (s >= 0) ::close(s);
}

int last_error() { return errno; }

// EINTR counts as well, so an interrupted call is tried again like one that found no data or room.
bool error_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR; }

const char *error_text(int err) { return std::strerror(err); }

int sock_send(socket_t s, const void *buf, size_t len) { return static_cast<int>(::send(s, buf, len, MSG_NOSIGNAL)); }

int sock_recv(socket_t s, void *buf, size_t len) { return static_cast<int>(::recv(s, buf, len, 0)); }

bool sock_set_broadcast(socket_t s) {
    int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool sock_set_nodelay(socket_t s) {
    int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// The address is taken in network byte order but the port in host order; sock_recvfrom hands them
// back the same way.
int sock_sendto(socket_t s, const void *buf, size_t len, uint32_t addr, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    return static_cast<int>(::sendto(s, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to));
}

int sock_recvfrom(socket_t s, void *buf, size_t len, uint32_t *addr, uint16_t *port) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int n = static_cast<int>(::recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr *>(&from), &fl));
    // The sender is stored only on success, and either pointer may be null.
    if (n >= 0) {
        if (addr) *addr = from.sin_addr.s_addr;
        if (port) *port = ntohs(from.sin_port);
    }
    return n;
}

bool set_nonblocking(socket_t s) {
    int on = 1;
    return ::ioctl(s, FIONBIO, &on) == 0;
}

// Zero means connected or still in progress. The caller waits until the socket is writable and
// then asks sock_connect_error for the outcome.
int sock_connect_start(socket_t s, const sockaddr *addr, socklen_t len) {
    if (::connect(s, addr, len) == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK) return 0;
    return errno ? errno : -1;
}

int sock_connect_error(socket_t s) {
    int err = 0;
    socklen_t el = sizeof err;
    // Reading SO_ERROR also clears it, so the reason can be fetched only once.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno ? errno : -1;
    return err;
}

// Returns 0 once connected, a positive errno when the attempt fails while waiting, and -1 on an
// immediate failure, a timeout or when abandon says so. The socket must already be non-blocking,
// or connect itself blocks and neither limit nor abandon applies. With seconds at zero or below
// there is no time limit.
int connect_with_timeout(socket_t s, const sockaddr *addr, socklen_t len, int seconds, bool (*abandon)()) {
    if (::connect(s, addr, len) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) return -1;
    pollfd p{s, POLLOUT, 0};
    int r;
    const uint32_t limit = seconds > 0 ? static_cast<uint32_t>(seconds) * 1000 : 0;
    const uint32_t start = clock_ms();
    for (;;) {
        int slice = -1;
        if (limit) {
            // Unsigned subtraction stays right when clock_ms wraps: from 4294967000 to 200 gives
            // 496.
            uint32_t spent = clock_ms() - start;
            slice = spent >= limit ? 0 : static_cast<int>(limit - spent);
        }
        // Cuts the wait into pieces of at most 100 ms so that abandon is asked regularly; with 40
        // ms left the piece stays 40.
        if (abandon && (slice < 0 || slice > 100)) slice = 100;
        r = ::poll(&p, 1, slice);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) break;
        if (abandon && abandon()) return -1;
        if (limit && clock_ms() - start >= limit) break;
    }
    // A refused connect shows as POLLOUT|POLLERR: SO_ERROR then says why.
    if (r != 1 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) return -1;
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return -1;
    return err;
}

// Only the first entry is translated; further entries keep poll's raw revents. The result is
// poll's own count, so it can be positive because of another entry while the first shows nothing.
int poll_one(pollfd *pfd, int count, int timeout_ms) {
    short want = pfd->events;
    int r = ::poll(pfd, static_cast<nfds_t>(count), timeout_ms);
    if (r < 0) return r;
    short got = pfd->revents;
    pfd->revents = 0;
    // As select would: a hang-up or error makes the socket readable/writable.
    if ((want & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) pfd->revents |= POLLIN;
    if ((want & POLLOUT) && (got & (POLLOUT | POLLERR))) pfd->revents |= POLLOUT;
    return r;
}

bool event_create(WakeEvent &ev) {
    // Non-blocking, so that consume on an event already drained returns at once instead of
    // hanging.
    ev.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return ev.fd >= 0;
}

bool event_valid(const WakeEvent &ev) { return ev.fd >= 0; }

void event_destroy(WakeEvent &ev) {
    if (ev.fd >= 0) ::close(ev.fd);
    ev.fd = -1;
}

void event_signal(WakeEvent &ev) {
    if (ev.fd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(ev.fd, &one, sizeof one);
    (void)r;
}

// Longest single wait when the event has no descriptor, so a looping caller still rechecks its
// state about ten times a second.
constexpr int EVENTLESS_POLL_MS = 100;

static bool consume(int fd) {
    uint64_t v;
    // One read takes the whole counter and resets it to zero, so three signals before a wait make
    // one wake-up. It fails when another waiter drained the counter first.
    return ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

bool event_wait(WakeEvent &ev, int timeout_ms) {
    // Without an event nothing can end a wait for ever: poll instead.
    if (ev.fd < 0 && (timeout_ms < 0 || timeout_ms > EVENTLESS_POLL_MS)) timeout_ms = EVENTLESS_POLL_MS;
    // poll ignores a negative descriptor, so without an event this simply sleeps for the timeout
    // and returns false.
    pollfd p{ev.fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    return consume(ev.fd);
}

void watch_socket_events(SocketWakePair &pair, socket_t sock, WakeEvent &wake) {
    pair.sock = sock;
    // Only the address is kept, so the event must outlive the pair.
    pair.wake = &wake;
}

int wait_socket_or_wake(SocketWakePair &pair, int timeout_ms) {
    pollfd p[2] = {{pair.sock, POLLIN, 0}, {pair.wake ? pair.wake->fd : -1, POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms);
    if (r <= 0) return 0;
    // The socket goes first. If both are ready the result is 1 and the event stays undrained, so a
    // later call can still report it as 2.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
    if ((p[1].revents & POLLIN) && consume(p[1].fd)) return 2;
    return 0;
}

// Unlike wait_socket_or_wake, this reports both sources from one call. A wake-up alone gives a
// positive result with pfd->revents at zero, so callers must look at revents and not just the
// count.
int poll_one_or_wake(pollfd *pfd, WakeEvent &wake, int timeout_ms, bool *woken) {
    if (wake.fd < 0 && (timeout_ms < 0 || timeout_ms > EVENTLESS_POLL_MS)) timeout_ms = EVENTLESS_POLL_MS;
    pollfd p[2] = {*pfd, {wake.fd, POLLIN, 0}};
    int r = poll_one(p, wake.fd >= 0 ? 2 : 1, timeout_ms);
    *woken = r > 0 && wake.fd >= 0 && (p[1].revents & POLLIN) && consume(wake.fd);
    pfd->revents = p[0].revents;
    return r;
}

socket_t file_open_read(const char *path, bool *irregular) {
    *irregular = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check below then
    // turns such a file away.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return INVALID_SOCK;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *irregular = true;
        ::close(fd);
        return INVALID_SOCK;
    }
    return fd;
}

long file_read(socket_t fd, void *buf, size_t len) { return static_cast<long>(::read(fd, buf, len)); }

void file_close(socket_t fd) {
    if (fd >= 0) ::close(fd);
}

bool file_seek(socket_t fd, uint64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }

// Writes a temporary file, flushes it and renames it over the target, so a reader finds either the
// old content or all of the new. On failure the target is left as it was and the temporary file is
// removed. The new file has mode 0644 less the umask, not the mode of the file it replaces.
bool file_replace(const char *path, const void *data, size_t len) {
    // A fresh name in the same directory, created exclusively and never
    // through a link: whatever was planted beside the file stays untouched.
    char tmp[4096];
    int fd = -1;
    static uint32_t serial = 0;
    for (int tries = 0; fd < 0 && tries < 16; tries++) {
        // The serial alone changes the low eight bits, so sixteen tries within one call give
        // sixteen different names.
        uint32_t tag = (static_cast<uint32_t>(::getpid()) * 2654435761u) ^ (clock_ms() << 8) ^ ++serial;
        // The suffix takes seven characters and the terminator one, so a path longer than 4088 is
        // refused rather than cut short.
        if (std::snprintf(tmp, sizeof tmp, "%s.%06x", path, tag & 0xffffff) >= static_cast<int>(sizeof tmp))
            return false;
        fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name already in use is worth another try.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(data);
    bool ok = true;
    while (ok && len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else {
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    // Some file systems report a failed write only at close, so this must succeed before the
    // rename.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp, path) != 0) ok = false;
    if (!ok) ::unlink(tmp);
    return ok;
}

// Returns 0 or an errno, and counts what went out even on failure: if 6 of 10 bytes are taken
// before the pipe breaks, written is 6.
int stdout_write_all(const void *buf, size_t len, size_t *written) {
    const char *p = static_cast<const char *>(buf);
    *written = 0;
    while (len > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing would otherwise repeat for ever.
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
    }
    return 0;
}

bool error_pipe_closed(int err) { return err == EPIPE; }

int stderr_reopen(const char *path) {
    // With O_NONBLOCK a FIFO without a reader fails here instead of hanging, and later writes to a
    // full one return EAGAIN.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = ::dup2(fd, STDERR_FILENO) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

int stderr_wait_writable(WakeEvent &wake, int timeout_ms) {
    pollfd p[2] = {{STDERR_FILENO, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
    int r = ::poll(p, wake.fd >= 0 ? 2 : 1, timeout_ms);
    if (r <= 0) return 0;
    // The wake-up is reported ahead of writability, so after a 2 the caller has to ask again
    // whether it can write.
    if ((p[1].revents & POLLIN) && consume(wake.fd)) return 2;
    // An error or hang-up shows in the write that follows.
    return (p[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
}

bool stderr_writable_now() {
    pollfd p = {STDERR_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

long stderr_write(const void *buf, size_t len) {
    // A pipe polls as writable when it has room for PIPE_BUF bytes, so a piece of this size fits
    // without blocking. The caller must go on with the rest; errors come back as a negative errno.
    if (len > PIPE_BUF) len = PIPE_BUF;
    for (;;) {
        ssize_t n = ::write(STDERR_FILENO, buf, len);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -static_cast<long>(errno);
    }
}

bool thread_start(Thread &t, void *(*fn)(void *), void *arg, size_t stack_bytes, const char *name) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size below the system's minimum would be rejected by the attribute call.
    if (stack_bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_bytes = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t th;
    int r = pthread_create(&th, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    t.started = (r == 0);
    t.handle = t.started ? static_cast<uintptr_t>(th) : 0;
    // Linux takes at most 15 characters here; a longer name is refused and the thread keeps the
    // one it had.
    if (t.started && name) pthread_setname_np(th, name);
    return t.started;
}

void thread_name_self(const char *name) { pthread_setname_np(pthread_self(), name); }

// Clearing started makes a second join, or a detach after it, do nothing. A started thread needs
// one of the two, or its resources stay until the process ends.
void thread_join(Thread &t) {
    if (!t.started) return;
    pthread_join(static_cast<pthread_t>(t.handle), nullptr);
    t.started = false;
}

void thread_detach(Thread &t) {
    if (!t.started) return;
    pthread_detach(static_cast<pthread_t>(t.handle));
    t.started = false;
}

void sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a signal does not lengthen or shorten
    // the sleep.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void (*terminate_stop)() = nullptr;

// The default action makes a second signal end us at once.
static void on_signal(int sig) {
    // This runs inside the signal handler, so the stop function may do only async-signal-safe
    // work.
    terminate_stop();
    std::signal(sig, SIG_DFL);
}

void on_terminate_request(void (*stop)()) {
    // Set before the handlers are installed, because on_signal calls it without a null check.
    terminate_stop = stop;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGQUIT, on_signal);  // a clean stop, not a core dump
}

static const char *reopen_path = nullptr;

// open, dup2 and close are async-signal-safe.
static void on_hangup(int) {
    // The interrupted code may be about to read errno, so the handler must leave it unchanged.
    int saved = errno;
    if (reopen_path) stderr_reopen(reopen_path);
    errno = saved;
}

void on_daemon_signals(const char *log_path) {
    // The pointer is kept, not the text, so the string must stay valid while the handler is
    // installed. With null, SIGHUP is caught and has no effect.
    reopen_path = log_path;
    struct sigaction sa {};
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    // The default action of these three would end the process.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    std::signal(SIGALRM, SIG_IGN);
}

void file_lock(FILE *f) { flockfile(f); }

void file_unlock(FILE *f) { funlockfile(f); }

// The result wraps after about 49.7 days, so compare two readings by unsigned subtraction, not by
// which is larger.
uint32_t clock_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint64_t clock_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Wall-clock time can jump when the system clock is set, so intervals belong to clock_ms or
// clock_us.
TimeOfDay local_time_of_day() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm lt;
    localtime_r(&tv.tv_sec, &lt);
    return {lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000)};
}

// Takes the first non-loopback interface with a hardware address of at least six bytes that are
// not all zero. When there is none, or the list cannot be read, mac stays all zero.
void adapter_mac(uint8_t mac[6]) {
    std::memset(mac, 0, 6);
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto *ll = reinterpret_cast<sockaddr_ll *>(i->ifa_addr);
        if (ll->sll_halen < 6) continue;
        bool nonzero = false;
        for (int k = 0; k < 6; k++) nonzero |= ll->sll_addr[k] != 0;
        if (!nonzero) continue;
        std::memcpy(mac, ll->sll_addr, 6);
        break;
    }
    ::freeifaddrs(list);
}

// RTLD_NOW resolves every symbol here, so a library with missing ones fails to open rather than at
// a later call.
void *library_open(const char *name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void *library_symbol(void *library, const char *name) {
    ::dlerror();  // a stale error must not be taken for this lookup's
    return ::dlsym(library, name);
}

const char *library_error() {
    // dlerror clears the message as it returns it, so only the first call after a failure gets the
    // reason.
    const char *e = ::dlerror();
    return e ? e : "unknown error";
}

// Looked for first in the loader's search path without loading it: a
// library closed again after loading leaves behind what its initialisers
// allocated. Only one found nowhere there (a directory of ld.so.conf) is
// loaded to tell.
bool library_present(const char *name) {
    void *self = ::dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    // The first query gives the size the path list needs. The second expects that header at the
    // front of the full buffer, hence the copy.
    if (self && ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
        std::vector<char> space(size.dls_size);
        auto *info = reinterpret_cast<Dl_serinfo *>(space.data());
        *info = size;
        if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; i++) {
                std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + name;
                // A readable file of that name is enough; whether it would load is not tested.
                if (::access(path.c_str(), R_OK) == 0) return true;
            }
    }
    void *handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// Never calls the callback; false tells the caller that no certificates came from the system.
bool system_root_certificates(void (*)(const unsigned char *, size_t, void *), void *) { return false; }
