// The Windows side of platform.h: Winsock, Win32 events and threads.
#include "core/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <iphlpapi.h>
#include <wincrypt.h>
#include <windows.h>
#include <mmsystem.h>

// Gives the rest of the program POSIX-like results from Win32 calls: sockets, file handles, events
// and threads go in and out as the types of platform.h. Socket waits narrow down to select_one,
// through poll_one; the waits that can also be woken go through wait_ready, which pairs a
// per-thread socket event with the caller's WakeEvent. State kept between calls is small: the stop
// callback with its request counter, a per-thread text buffer, and the per-thread code of the last
// library failure. winsock_init has to run before the first socket call and winsock_close after
// the last one.
void winsock_init() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Audio on standard output must leave as written, and log lines end in
    // LF as on Linux: no CR insertion on either stream.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Sleeps and waits of a few ms would otherwise round up to the 15.6 ms tick.
    timeBeginPeriod(1);
}

// Undoes winsock_init: timeEndPeriod must be given the same period, 1, that timeBeginPeriod got.
void winsock_close() {
    timeEndPeriod(1);
    WSACleanup();
}

// Sockets are inheritable by default, and a child process holding a copy would keep the connection
// open after this one closes it. An invalid socket passes straight through, so the error code of
// the failed socket call is still there for last_error.
static socket_t no_inherit(socket_t s) {
    if (s != INVALID_SOCK) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

socket_t sock_tcp() { return no_inherit(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

socket_t sock_udp() { return no_inherit(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }

// Winsock and Win32 keep their codes in the same per-thread slot, so this serves sockets and files
// alike. Read it straight after the failure, before another system call replaces it.
int last_error() { return static_cast<int>(GetLastError()); }

// An interrupted call (WSAEINTR) counts as "try again" here too.
bool error_would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR; }

// The result lives in a per-thread buffer and holds until the same thread asks for another text,
// library_error included.
const char *error_text(int err) {
    thread_local char text[256];
    // Some system messages contain placeholders such as %1; IGNORE_INSERTS leaves them as text,
    // since no arguments are passed to fill them. The loop below then trims the ending, so "Access
    // is denied.\r\n" becomes "Access is denied".
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) n--;
    // No text exists for the code, or trimming left nothing: the number itself is shown.
    if (n == 0)
        std::snprintf(text, sizeof text, "error %d", err);
    else
        text[n] = '\0';
    return text;
}

// Returns the bytes taken, which may be fewer than len on a non-blocking socket, or -1. Windows
// has no SIGPIPE, so no flag is needed.
int sock_send(socket_t s, const void *buf, size_t len) {
    return ::send(s, static_cast<const char *>(buf), static_cast<int>(len), 0);
}

// 0 means that the peer has closed its side, -1 an error or, on a non-blocking socket, nothing to
// read yet.
int sock_recv(socket_t s, void *buf, size_t len) {
    return ::recv(s, static_cast<char *>(buf), static_cast<int>(len), 0);
}

bool sock_set_broadcast(socket_t s) {
    BOOL on = TRUE;
    return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on), sizeof on) == 0;
}

bool sock_set_nodelay(socket_t s) {
    BOOL on = TRUE;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on) == 0;
}

// addr is already in network order, as resolve_ipv4 gives it, while port is in host order and
// converted here.
int sock_sendto(socket_t s, const void *buf, size_t len, uint32_t addr, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    return ::sendto(s, static_cast<const char *>(buf), static_cast<int>(len), 0, reinterpret_cast<sockaddr *>(&to),
                    sizeof to);
}

// addr and port may each be null and are left alone on failure. A datagram longer than len makes
// the call fail on Windows instead of being cut silently.
int sock_recvfrom(socket_t s, void *buf, size_t len, uint32_t *addr, uint16_t *port) {
    sockaddr_in from{};
    int fl = sizeof from;
    int n = ::recvfrom(s, static_cast<char *>(buf), static_cast<int>(len), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n >= 0) {
        if (addr) *addr = from.sin_addr.s_addr;
        if (port) *port = ntohs(from.sin_port);
    }
    return n;
}

bool set_nonblocking(socket_t s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// select on one socket; a failed connect shows in the exception set.
static int select_one(socket_t s, bool read, bool write, int timeout_ms, bool *readable, bool *writable, bool *failed) {
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    if (read) FD_SET(s, &rs);
    if (write) FD_SET(s, &ws);
    // Watched whatever the caller asks for, so a failed connect ends the wait. It also keeps one
    // set non-empty, as Winsock's select refuses three empty ones.
    FD_SET(s, &es);
    // 1500 ms becomes 1 s and 500000 us. A negative time-out does not use tv: the null pointer
    // below means no limit.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = ::select(0, &rs, &ws, &es, timeout_ms < 0 ? nullptr : &tv);
    *readable = r > 0 && FD_ISSET(s, &rs);
    *writable = r > 0 && FD_ISSET(s, &ws);
    *failed = r > 0 && FD_ISSET(s, &es);
    return r;
}

// WSAEWOULDBLOCK is how Winsock says that a connect is under way, so it counts as a successful
// start.
int sock_connect_start(socket_t s, const sockaddr *addr, socklen_t len) {
    if (::connect(s, addr, len) == 0) return 0;
    int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK ? 0 : err;
}

int sock_connect_error(socket_t s) {
    int err = 0;
    int el = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &el) != 0) return WSAGetLastError();
    // A refused connect may show only in the exception set, as above.
    bool rd, wr, failed;
    // The zero time-out makes this a look, not a wait. A failure without a code of its own is
    // given as "refused", so that it cannot pass for 0, connected.
    if (err == 0 && select_one(s, false, true, 0, &rd, &wr, &failed) > 0 && failed) err = WSAECONNREFUSED;
    return err;
}

// The socket must already be non-blocking: otherwise connect itself blocks, and neither the limit
// nor abandon has any effect until it returns.
int connect_with_timeout(socket_t s, const sockaddr *addr, socklen_t len, int seconds, bool (*abandon)()) {
    if (::connect(s, addr, len) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    const uint32_t limit = seconds > 0 ? static_cast<uint32_t>(seconds) * 1000 : 0;
    const uint32_t start = clock_ms();
    bool rd, wr, failed;
    for (;;) {
        int slice = -1;
        if (limit) {
            // Unsigned subtraction survives the wrap of clock_ms: from 4294967290 to 10 gives 16.
            uint32_t spent = clock_ms() - start;
            // With a limit of 3000 and 2950 ms spent, the slice is 50. Past the limit it is 0,
            // since the unsigned difference would wrap to a huge wait.
            slice = spent >= limit ? 0 : static_cast<int>(limit - spent);
        }
        // Short slices let abandon be asked about every 100 ms, even when there is no limit.
        if (abandon && (slice < 0 || slice > 100)) slice = 100;
        int r = select_one(s, false, true, slice, &rd, &wr, &failed);
        if (r < 0) return -1;
        if (r > 0) break;
        // Asked after an empty slice, so a connect that has just finished wins over a request to
        // give up.
        if (abandon && abandon()) return -1;
        if (limit && clock_ms() - start >= limit) return -1;
    }
    int err = 0;
    int el = sizeof err;
    // A socket that select reports may have connected or failed; SO_ERROR tells which.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &el) != 0) return -1;
    if (failed && err == 0) err = WSAECONNREFUSED;
    return err;
}

int poll_one(pollfd *pfd, int count, int timeout_ms) {
    if (count != 1) return -1;  // callers poll one socket only
    bool rd, wr, failed;
    int r = select_one(pfd->fd, pfd->events & POLLIN, pfd->events & POLLOUT, timeout_ms, &rd, &wr, &failed);
    pfd->revents = 0;
    if (r <= 0) return r;
    // A failure is reported as readiness, so the caller goes on to its recv or send and gets the
    // error there.
    if ((pfd->events & POLLIN) && (rd || failed)) pfd->revents |= POLLIN;
    if ((pfd->events & POLLOUT) && (wr || failed)) pfd->revents |= POLLOUT;
    // Gives 0 when the socket failed but neither direction was asked for.
    return pfd->revents ? 1 : 0;
}

bool event_create(WakeEvent &ev) {
    // Auto-reset (the first FALSE) lets one successful wait consume the signal; the second FALSE
    // starts it unsignalled.
    ev.handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return ev.handle != nullptr;
}

bool event_valid(const WakeEvent &ev) { return ev.handle != nullptr; }

// Clearing the handle makes a second destroy, or a later signal, do nothing. No thread may still
// be waiting on the event.
void event_destroy(WakeEvent &ev) {
    if (ev.handle) CloseHandle(ev.handle);
    ev.handle = nullptr;
}

void event_signal(WakeEvent &ev) {
    if (ev.handle) SetEvent(ev.handle);
}

// Longest single wait when there is no event to end it, so callers get to look at their own
// conditions again.
constexpr int EVENTLESS_POLL_MS = 100;

bool event_wait(WakeEvent &ev, int timeout_ms) {
    if (!ev.handle) {
        // Without an event nothing can end a wait for ever: poll instead.
        Sleep(timeout_ms < 0 || timeout_ms > EVENTLESS_POLL_MS ? EVENTLESS_POLL_MS : static_cast<DWORD>(timeout_ms));
        return false;
    }
    // A successful wait also resets the event, so one signal releases one wait.
    return WaitForSingleObject(ev.handle, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

// Waits for the socket's network event or the wake event. The socket event
// is (re)armed first and the socket checked at once: network events are
// recorded only on a change, so a byte that came before the arming would
// otherwise wait for the next one. 1 socket ready, 2 woken, 0 time-out.
static int wait_ready(socket_t s, WSAEVENT sock_event, long net_events, pollfd *check, HANDLE wake, int timeout_ms) {
    // Replaces any earlier association of this socket, and leaves the socket in non-blocking mode
    // as a side effect.
    WSAEventSelect(s, sock_event, net_events);
    const uint32_t start = clock_ms();
    for (;;) {
        if (poll_one(check, 1, 0) > 0) return 1;
        DWORD left = INFINITE;
        if (timeout_ms >= 0) {
            uint32_t spent = clock_ms() - start;
            // With timeout_ms 0 this returns after the one check above, without looking at the
            // wake event or consuming its signal.
            if (spent >= static_cast<uint32_t>(timeout_ms)) return 0;
            left = static_cast<DWORD>(timeout_ms) - spent;
        }
        // When both are signalled the lowest index is reported, so the socket comes first and the
        // wake signal stays set for a later wait. Without a wake handle the count of 1 leaves the
        // second slot unread.
        HANDLE handles[2] = {sock_event, wake};
        DWORD r = WaitForMultipleObjects(wake ? 2 : 1, handles, FALSE, left);
        if (r == WAIT_OBJECT_0) {
            WSANETWORKEVENTS seen;
            WSAEnumNetworkEvents(s, sock_event, &seen);  // resets the event
            continue;                                    // the check above says what is ready
        }
        if (r == WAIT_OBJECT_0 + 1) return 2;
        if (r == WAIT_TIMEOUT) return 0;
        return -1;
    }
}

// Stores the address of wake, which must outlive the pair. Nothing is armed yet: wait_ready does
// that at the start of each wait.
void watch_socket_events(SocketWakePair &pair, socket_t sock, WakeEvent &wake) {
    pair.sock = sock;
    pair.wake = &wake;
    // One event per waiting thread, re-armed for each new socket: a pair
    // per connection would leak an event at every reconnect.
    thread_local WSAEVENT sock_event = WSACreateEvent();
    pair.sock_event = sock_event;
}

int wait_socket_or_wake(SocketWakePair &pair, int timeout_ms) {
    pollfd check{pair.sock, POLLIN, 0};
    HANDLE wake = pair.wake ? static_cast<HANDLE>(pair.wake->handle) : nullptr;
    // FD_CLOSE is included so that the peer's closing ends the wait; the socket then reads as
    // readable.
    int r = wait_ready(pair.sock, pair.sock_event, FD_READ | FD_CLOSE, &check, wake, timeout_ms);
    // A failed wait is passed on as a time-out.
    return r < 0 ? 0 : r;
}

int poll_one_or_wake(pollfd *pfd, WakeEvent &wake, int timeout_ms, bool *woken) {
    // One event per calling thread, re-armed for whichever socket it waits on.
    thread_local WSAEVENT sock_event = WSACreateEvent();
    if (!wake.handle && (timeout_ms < 0 || timeout_ms > EVENTLESS_POLL_MS)) timeout_ms = EVENTLESS_POLL_MS;
    // FD_CONNECT goes with FD_WRITE so that the end of a pending connect wakes a caller waiting
    // for POLLOUT.
    long net =
        FD_CLOSE | ((pfd->events & POLLIN) ? FD_READ : 0) | ((pfd->events & POLLOUT) ? FD_WRITE | FD_CONNECT : 0);
    pollfd check = *pfd;
    int r = wait_ready(pfd->fd, sock_event, net, &check, static_cast<HANDLE>(wake.handle), timeout_ms);
    *woken = r == 2;
    if (r == 2) {
        // The result in check dates from before the wait. Polling again reports socket events that
        // came along with the wake, so the caller may see both *woken and revents set.
        check = *pfd;
        poll_one(&check, 1, 0);
    }
    pfd->revents = r > 0 ? check.revents : 0;
    // 1 covers a wake as well, even when revents is 0.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

socket_t file_open_read(const char *path, bool *irregular) {
    *irregular = false;
    DWORD attributes = GetFileAttributesA(path);
    // The value for a missing path has all bits set, the directory bit too, so it must be ruled
    // out first. Directories are caught here because the plain CreateFileA below would fail on
    // them without saying why.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *irregular = true;
        return INVALID_SOCK;
    }
    // Full sharing lets other programs write, rename or delete the file while it is being read.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return INVALID_SOCK;
    // Pipes and consoles (\\.\pipe\..., CON) could block every read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *irregular = true;
        CloseHandle(h);
        return INVALID_SOCK;
    }
    // From here on the slot holds a file handle: it must be ended with file_close, not
    // closesocket.
    return reinterpret_cast<socket_t>(h);
}

long file_read(socket_t f, void *buf, size_t len) {
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with n at 0, which gives the 0 that callers take
    // for the end.
    if (!ReadFile(reinterpret_cast<HANDLE>(f), buf, static_cast<DWORD>(len), &n, nullptr)) return -1;
    return static_cast<long>(n);
}

void file_close(socket_t f) {
    if (f != INVALID_SOCK) CloseHandle(reinterpret_cast<HANDLE>(f));
}

// Seeking past the end succeeds, and the next read then gives 0. Offsets of 2^63 and more turn
// negative and are refused.
bool file_seek(socket_t f, uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(reinterpret_cast<HANDLE>(f), to, nullptr, FILE_BEGIN) != 0;
}

bool file_replace(const char *path, const void *data, size_t len) {
    char tmp[MAX_PATH + 8];
    // snprintf returns the length it needed, so a cut name is refused instead of naming another
    // file. The buffer has 268 bytes (MAX_PATH is 260), so path may have up to 263 characters
    // besides ".tmp" and the terminator.
    if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return false;
    HANDLE h = CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    // n is compared with the full len, so a short write, or a len that does not fit a DWORD,
    // counts as failure.
    bool ok = WriteFile(h, data, static_cast<DWORD>(len), &n, nullptr) && n == len;
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (ok && !FlushFileBuffers(h)) ok = false;
    // Must come before the move: the file was opened without sharing, so it cannot be renamed
    // while the handle is open.
    if (!CloseHandle(h)) ok = false;
    if (ok && !MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) ok = false;
    if (!ok) DeleteFileA(tmp);
    return ok;
}

// Sockets and events are kernel handles here, not C runtime descriptor numbers, so they cannot
// take 0, 1 or 2.
void hold_standard_descriptors() {}

int stderr_reopen(const char *path) {
    // Opened once to see that it can be: a failed freopen would close stderr.
    FILE *probe = std::fopen(path, "a");
    if (!probe) return errno ? errno : EACCES;
    std::fclose(probe);
    return std::freopen(path, "ab", stderr) ? 0 : (errno ? errno : EACCES);
}

// Returns at once whatever the time-out. The wake is looked at first, and the zero wait consumes
// its signal.
int stderr_wait_writable(WakeEvent &wake, int timeout_ms) {
    (void)timeout_ms;
    if (wake.handle && WaitForSingleObject(wake.handle, 0) == WAIT_OBJECT_0) return 2;
    return 1;
}

bool stderr_writable_now() { return false; }

long stderr_write(const void *buf, size_t len) {
    DWORD n = 0;
    // The caller has to loop for longer text: 10000 bytes take at least three calls, 4096, 4096
    // and 1808.
    if (len > 4096) len = 4096;
    if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), buf, static_cast<DWORD>(len), &n, nullptr))
        return -static_cast<long>(GetLastError());
    return static_cast<long>(n);
}

int stdout_write_all(const void *buf, size_t len, size_t *written) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char *p = static_cast<const char *>(buf);
    *written = 0;
    while (len > 0) {
        DWORD n = 0;
        // On failure *written still holds the bytes that went out before it.
        if (!WriteFile(out, p, static_cast<DWORD>(len), &n, nullptr)) return static_cast<int>(GetLastError());
        // A write that succeeds with no bytes would otherwise repeat for ever.
        if (n == 0) return ERROR_WRITE_FAULT;
        p += n;
        len -= n;
        *written += n;
    }
    return 0;
}

// A pipe whose reader has gone: broken, being closed, or (as Wine reports a
// closed reader) no longer connected.
bool error_pipe_closed(int err) {
    return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED;
}

namespace {
// Carries both values through the single pointer that _beginthreadex hands to a new thread.
struct ThreadStart {
    void *(*fn)(void *);
    void *arg;
};
}  // namespace

// Owns the block it is given. It copies and frees it before calling fn, which may run for as long
// as the program does. The result of fn is dropped.
static unsigned __stdcall thread_main(void *p) {
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.fn(start.arg);
    return 0;
}

// Thread names are not given on Windows: SetThreadDescription is not in every
// version the program runs on.
bool thread_start(Thread &t, void *(*fn)(void *), void *arg, size_t stack_bytes, const char *) {
    auto *start = new (std::nothrow) ThreadStart{fn, arg};
    if (!start) return false;
    // _beginthreadex sets up the C runtime's per-thread state. The flag makes stack_bytes the
    // reserved size instead of memory committed at once.
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // No thread took over the block, so it is still owned here.
    if (!h) delete start;
    t.started = h != 0;
    t.handle = h;
    return t.started;
}

void thread_name_self(const char *) {}

// Does nothing for a thread that was not started, or was already joined or detached, as both clear
// started.
void thread_join(Thread &t) {
    if (!t.started) return;
    HANDLE h = reinterpret_cast<HANDLE>(t.handle);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    t.started = false;
    t.handle = 0;
}

void thread_detach(Thread &t) {
    if (!t.started) return;
    // Closing the handle does not stop the thread; the system frees it once it ends.
    CloseHandle(reinterpret_cast<HANDLE>(t.handle));
    t.started = false;
    t.handle = 0;
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

static void (*terminate_stop)() = nullptr;
// Changed with an interlocked call because console events may run the handler on several threads
// at once.
static volatile LONG terminate_count = 0;

// Runs on a thread of its own. The first request stops the player; a second
// Ctrl-C or Ctrl-Break goes to the default handler, which ends the process.
// For close, log-off and shutdown the process ends when this returns, so it
// gives the main thread a few seconds to shut down first.
static BOOL WINAPI console_handler(DWORD type) {
    // The first Ctrl-C makes the count 1 and goes on to stop; the next makes it 2, and FALSE hands
    // it to the default handler. Close, log-off and shutdown go on to the sleep whatever the count
    // is.
    if (InterlockedIncrement(&terminate_count) > 1 && (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT)) return FALSE;
    if (terminate_stop) terminate_stop();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    return TRUE;
}

void on_daemon_signals(const char *) {}

void on_terminate_request(void (*stop)()) {
    // Set before the handler is registered, so an event that arrives at once finds it.
    terminate_stop = stop;
    SetConsoleCtrlHandler(console_handler, TRUE);
}

void file_lock(FILE *f) { _lock_file(f); }

void file_unlock(FILE *f) { _unlock_file(f); }

uint64_t clock_us() {
    // The frequency is fixed while the system runs, so one query is enough.
    static const LONGLONG freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder are scaled apart, because the full count times 1000000 would
    // overflow 64 bits after about 21 days at 10 MHz. At that rate 25000003 ticks give 2 s and
    // 5000003 left over: 2000000 + 500000 us.
    return static_cast<uint64_t>(now.QuadPart / freq) * 1000000u +
           static_cast<uint64_t>(now.QuadPart % freq) * 1000000u / static_cast<uint64_t>(freq);
}

uint32_t clock_ms() { return static_cast<uint32_t>(clock_us() / 1000); }

TimeOfDay local_time_of_day() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

void adapter_mac(uint8_t mac[6]) {
    // Cleared first, so that every early return below leaves the "none" value.
    std::memset(mac, 0, 6);
    ULONG size = 16 * 1024;
    for (int tries = 0; tries < 3; tries++) {
        std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]);
        if (!buf) return;
        auto *list = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.get());
        ULONG r =
            GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, list, &size);
        // The call has put the size it needs into size, and the next round allocates that much.
        // Adapters may be added in between, hence up to three tries.
        if (r == ERROR_BUFFER_OVERFLOW) continue;
        if (r != NO_ERROR) return;
        for (auto *a = list; a; a = a->Next) {
            // Addresses shorter than 6 bytes would not fill mac; of longer ones the first 6 bytes
            // are used.
            if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength < 6) continue;
            bool nonzero = false;
            for (int k = 0; k < 6; k++) nonzero |= a->PhysicalAddress[k] != 0;
            if (!nonzero) continue;
            std::memcpy(mac, a->PhysicalAddress, 6);
            return;
        }
        return;
    }
}

// Saved at the moment of failure, because other calls may change GetLastError before library_error
// is asked. A success leaves the old code in place.
static thread_local DWORD library_failure = 0;

void *library_open(const char *name) {
    HMODULE m = LoadLibraryA(name);
    if (!m) library_failure = GetLastError();
    return reinterpret_cast<void *>(m);
}

void *library_symbol(void *library, const char *name) {
    FARPROC p = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!p) library_failure = GetLastError();
    return reinterpret_cast<void *>(p);
}

const char *library_error() { return error_text(static_cast<int>(library_failure)); }

bool library_present(const char *name) {
    // Maps the DLL without running its entry point or loading the libraries it imports, which
    // keeps the question cheap.
    HMODULE m = LoadLibraryExA(name, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!m) {
        library_failure = GetLastError();
        return false;
    }
    FreeLibrary(m);
    return true;
}

bool system_root_certificates(void (*add)(const unsigned char *der, size_t len, void *ctx), void *ctx) {
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (!store) return true;  // no trust at all rather than a build-tree path
    // Enumerating frees the certificate passed in, so the loop needs no release of its own as long
    // as it runs to the end. The bytes given to add are gone at the next step: add must copy what
    // it keeps.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        add(c->pbCertEncoded, c->cbCertEncoded, ctx);
    CertCloseStore(store, 0);
    return true;
}
