// The stream thread against loopback peers that the tests control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "stream/stream.h"
#include "stream/stream_api.h"

namespace {

// What the stream tells the parts above it, counted.
std::atomic<int> wakes{0};
// The argument of the latest input_arrived call: the bytes in use, or UINT32_MAX once the stream
// has ended.
std::atomic<uint32_t> last_arrived{0};
std::atomic<int> index_wakes{0};
// Answers the stopping callback. Setting it stands for the program shutting down while a fetch is
// under way.
std::atomic<bool> stop_asked{false};

// Clears the counters before installing the callbacks, so a restart within a test counts from 0
// again. The callbacks may run on the stream's own threads, which is why the counters are atomic.
void listen_to_stream() {
    wakes = 0;
    last_arrived = 0;
    index_wakes = 0;
    stop_asked = false;
    StreamListener l;
    l.changed = [] { wakes++; };
    l.input_arrived = [](uint32_t used) { last_arrived = used; };
    l.index_ready = [] { index_wakes++; };
    l.stopping = [] { return stop_asked.load(); };
    stream_set_listener(l);
}

// The limit for waits that should end much sooner; a passing test does not spend this time.
constexpr int WAIT_MS = 5000;

uint32_t loopback_addr() { return htonl(INADDR_LOOPBACK); }

// Waits (bounded) until `pred` holds for stream_status under the lock.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = WAIT_MS) {
    // The predicate is tried before the time is looked at, so it runs at least once even with a
    // timeout of 0. The lock is released before the sleep, because the stream thread needs it to
    // bring about the awaited state.
    for (int waited = 0;; waited += 5) {
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            if (pred(stream_status)) return true;
        }
        if (waited >= timeout_ms) return false;
        sleep_ms(5);
    }
}

// Copies the whole status under one lock, so that its fields belong to the same moment. The copy
// does not follow later changes.
StreamStatus snapshot() {
    std::lock_guard<std::mutex> g(streambuf.lock);
    return stream_status;
}

// Takes header_len bytes rather than reading up to a zero, so the zero padding of a metadata block
// stays in the result.
std::string header_text() {
    std::lock_guard<std::mutex> g(streambuf.lock);
    return std::string(stream_status.header, stream_status.header_len);
}

// Everything buffered in streambuf, optionally consuming it.
std::string ring_bytes(bool consume) {
    // Walks the ring byte by byte with a pointer of its own, going back to data at wrap. The read
    // position therefore stays put unless the caller asks to consume.
    std::lock_guard<std::mutex> g(streambuf.lock);
    std::string out;
    uint32_t used = ring_used(streambuf);
    uint8_t *p = streambuf.read_pos;
    for (uint32_t i = 0; i < used; i++) {
        out.push_back(static_cast<char>(*p));
        if (++p >= streambuf.wrap) p = streambuf.data;
    }
    if (consume) {
        // Still under the lock taken above, so exactly the copied bytes are dropped and none that
        // arrived since.
        ring_advance_read(streambuf, used);
        stream_room_freed();  // as the decode thread does after a step
    }
    return out;
}

// The same seed gives the same bytes on every run. They take any value, including zeros and line
// ends, so code that treated the body as text would be noticed.
std::string pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// One accepted connection of a test peer.
struct Conn {
    socket_t fd = -1;
    ~Conn() { close(); }
    void close() {
        closesocket(fd);
        // With fd at -1, the destructor after an explicit close cannot hit a descriptor number
        // that another connection has been given meanwhile.
        fd = -1;
    }
    // Closes with a reset so the reader gets an error, not an end of stream.
    void reset() {
        // Linger switched on with a time of 0 makes close drop the connection with a reset instead
        // of the orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    // Goes on after partial and failed sends, sleeping only when nothing was taken. The tries are
    // bounded, and false means that some of the data was not sent.
    bool send_all(const std::string &data) {
        size_t done = 0;
        for (int tries = 0; done < data.size() && tries < 10000; tries++) {
            int n = sock_send(fd, data.data() + done, data.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                sleep_ms(1);
        }
        return done == data.size();
    }
    // Reads until `end` has been seen, the peer closes or the time is up.
    std::string read_until(const std::string &end, int timeout_ms = WAIT_MS) {
        std::string got;
        uint32_t start = clock_ms();
        // The search covers everything received, so an end mark split over two reads is found.
        // Bytes that came after it are returned too. The unsigned subtraction stays right when the
        // clock wraps.
        while (got.find(end) == std::string::npos && clock_ms() - start < static_cast<uint32_t>(timeout_ms)) {
            // Short poll steps bring the loop back to its time check even when the peer stays
            // silent.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            int n = sock_recv(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the other side closed its end within the time.
    bool sees_eof(int timeout_ms = WAIT_MS) {
        uint32_t start = clock_ms();
        while (clock_ms() - start < static_cast<uint32_t>(timeout_ms)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            int n = sock_recv(fd, buf, sizeof buf);
            // Data still under way is read and thrown away first. An error such as a reset counts
            // as closed, just like an orderly end.
            if (n <= 0) return true;
        }
        return false;
    }
};

struct Listener {
    socket_t fd = -1;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // host order
    int bind_error = 0;

    // Port 0 lets the system choose, and getsockname then fills in the real one. A failure leaves
    // fd at -1 and the reason in bind_error, so the caller must check fd before using the
    // listener.
    explicit Listener(uint32_t addr_net = loopback_addr(), uint16_t want_port = 0) : addr(addr_net) {
        fd = sock_tcp();
        // Allows binding an address again while old connections to it are still timing out.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr;
        sa.sin_port = htons(want_port);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
            // Read before closesocket, which could overwrite the error.
            bind_error = last_error();
            closesocket(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { closesocket(fd); }
    bool accept_into(Conn &c, int timeout_ms = WAIT_MS) {
        pollfd p{fd, POLLIN, 0};
        // accept has no time limit of its own here, so it is called only when poll says that a
        // connection is waiting.
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        c.fd = ::accept(fd, nullptr, nullptr);
        if (c.fd < 0) return false;
        timeval tv{5, 0};  // keeps the peers' blocking reads bounded
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }
};

const std::string REQUEST = "GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
const std::string HEAD = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";

// Gives each test its own run of the stream, with fresh counters and a ring of 1 MiB, and closes
// it afterwards. The helpers open, open_body and restart bring the stream to the point where a
// test begins.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { start(1 << 20); }
    void TearDown() override { stream_close(); }
    void start(uint32_t size) {
        winsock_init();
        listen_to_stream();
        stream_init(LOG_WARN, size);
    }
    // SetUp has already started the stream, so a test that wants another ring size has to close it
    // first.
    void restart(uint32_t size) {
        stream_close();
        start(size);
    }

    // Opens a stream to `l`, accepts it and checks that the request arrives whole.
    void open(Listener &l, Conn &c, uint32_t threshold = 1000000, bool cont_wait = false,
              const std::string &request = REQUEST) {
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // line.
        ASSERT_GE(l.fd, 0);
        stream_sock(l.addr, htons(l.port), request.data(), static_cast<uint32_t>(request.size()), threshold, cont_wait);
        ASSERT_TRUE(l.accept_into(c));
        EXPECT_EQ(c.read_until("\r\n\r\n"), request);
        // The peer can hold the whole request before the stream thread has left
        // STREAM_SEND_REQUEST. Waiting here lets the tests rely on the header buffer being ready
        // for the response.
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state != STREAM_SEND_REQUEST; }));
    }

    // A stream with its head read, in STREAM_BUFFERING.
    void open_body(Listener &l, Conn &c, uint32_t threshold = 1000000) {
        // The default threshold lies above what most tests send, so the stream stays in
        // STREAM_BUFFERING. Without cont_wait the body flows right after the head.
        open(l, c, threshold);
        ASSERT_TRUE(c.send_all(HEAD));
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.headers_complete; }));
    }
};

TEST_F(StreamTest, HeadEndingInCrLfCrLfStartsTheBody) {
    for (bool cont_wait : {false, true}) {
        SCOPED_TRACE(cont_wait ? "cont_wait" : "no cont_wait");
        Listener l;
        Conn c;
        open(l, c, 1000, cont_wait);
        EXPECT_EQ(snapshot().state, STREAM_READ_HEADERS);
        EXPECT_EQ(snapshot().header_len, 0u);  // the buffer now collects the response
        int before = wakes;
        // Head and body go out in one send, so they can arrive in one read; the head must still
        // end exactly at its last line feed.
        ASSERT_TRUE(c.send_all(HEAD + "XYZ"));
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.headers_complete; }));
        StreamStatus s = snapshot();
        EXPECT_EQ(header_text(), HEAD);
        EXPECT_EQ(std::string(s.header), HEAD);  // zero-terminated for the reporter
        EXPECT_GT(wakes, before);
        if (cont_wait) {
            // Nothing of the body moves until the continue arrives.
            sleep_ms(300);
            s = snapshot();
            EXPECT_EQ(s.state, STREAM_AWAIT_CONT);
            EXPECT_EQ(s.bytes, 0u);
            EXPECT_EQ(ring_bytes(false), "");
            {
                std::lock_guard<std::mutex> g(streambuf.lock);
                stream_status.state = STREAM_BUFFERING;
            }
            // The state was changed from outside the stream thread, which has to be woken to look
            // at it again.
            stream_wake_thread();
        }
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 3; }));
        EXPECT_EQ(snapshot().state, STREAM_BUFFERING);
        EXPECT_EQ(ring_bytes(false), "XYZ");  // headers are never counted nor buffered
        EXPECT_EQ(snapshot().header_len, HEAD.size());
        EXPECT_EQ(last_arrived, 3u);  // the decoder hears of the body as it comes
        stream_disconnect();
        EXPECT_EQ(last_arrived, UINT32_MAX);  // and of its end
    }
}

TEST_F(StreamTest, FourLineEndBytesOfAnyKindEndTheHead) {
    struct Case {
        const char *name;
        std::string first;   // not yet a complete head
        std::string second;  // completes it
    };
    // Four CR or LF bytes in a row end the head, in whatever mix. In the third case five are
    // needed, because the very first byte of the response does not count: "\r\n\r\n" gives three
    // and the next "\n" the fourth. In the last case x sets the count back from three to zero, so
    // four more must follow.
    const Case cases[] = {
        {"bare LF LF needs two more", "HTTP/1.0 200 OK\nA: b\n\n", "\n\n"},
        {"mixed CR LF", "HTTP/1.0 200 OK\r\nA: b\n\r", "\r\n"},
        {"a leading line end is not counted", "\r\n\r\n", "\nBODY"},
        {"a text byte restarts the count", "HTTP/1.0 200 OK\r\n\rx\r\n", "\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Listener l;
        Conn c;
        open(l, c);
        ASSERT_TRUE(c.send_all(tc.first));
        size_t n = tc.first.size();
        // Waits until the first part has been read completely; otherwise an unfinished head would
        // prove nothing about how it ends.
        ASSERT_TRUE(eventually([n](const StreamStatus &s) { return s.header_len == n; }));
        sleep_ms(150);  // a pass or more with nothing left to read
        EXPECT_EQ(snapshot().state, STREAM_READ_HEADERS);
        EXPECT_FALSE(snapshot().headers_complete);
        ASSERT_TRUE(c.send_all(tc.second));
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_BUFFERING; }));
        std::string whole = tc.first + tc.second;
        // BODY appears in one case only. In the others everything sent belongs to the head.
        size_t head_len = whole.find("BODY") == std::string::npos ? whole.size() : whole.find("BODY");
        EXPECT_EQ(header_text(), whole.substr(0, head_len));
        stream_disconnect();
    }
}

TEST_F(StreamTest, HeadOf4095BytesIsAcceptedAnd4096IsTooLong) {
    struct Case {
        size_t size;
        bool ends;  // the head ends in a blank line
    };
    for (Case tc : {Case{4095, true}, Case{4096, true}, Case{4096, false}}) {
        size_t size = tc.size;
        SCOPED_TRACE(testing::Message() << size << (tc.ends ? " ending" : " without an end"));
        std::string head = "HTTP/1.0 200 OK\r\nX-Pad: ";
        // The text so far is 24 bytes long and the ending takes 4, so a size of 4095 needs 4067
        // bytes of padding.
        head += std::string(size - head.size() - 4, 'p') + (tc.ends ? "\r\n\r\n" : "pppp");
        ASSERT_EQ(head.size(), size);
        Listener l;
        Conn c;
        open(l, c);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(c.send_all(head + "body"));
        // The result is kept and asserted after the captured log has been fetched. An ASSERT in
        // between would leave stderr captured for the tests that follow.
        bool ended = eventually([](const StreamStatus &s) { return s.state != STREAM_READ_HEADERS; });
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        StreamStatus s = snapshot();
        // With its closing zero, a head of 4095 bytes makes 4096, which is the most that is
        // accepted.
        if (size == 4095) {
            EXPECT_EQ(s.state, STREAM_BUFFERING);
            EXPECT_EQ(s.header_len, 4095u);
            EXPECT_EQ(log.find("too long"), std::string::npos);
            EXPECT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 4; }));
        } else {
            EXPECT_EQ(s.state, STREAM_DISCONNECTED);
            EXPECT_EQ(s.disconnect, DISCONNECT_LOCAL);
            EXPECT_FALSE(s.headers_complete);
            // The buffer keeps room for the zero after what it holds.
            EXPECT_LT(s.header_len, STREAM_HEADER_SIZE);
            EXPECT_NE(log.find("received headers too long: 4096"), std::string::npos) << log;
            EXPECT_TRUE(c.sees_eof());
            EXPECT_EQ(ring_bytes(false), "");
        }
        stream_disconnect();
    }
}

TEST_F(StreamTest, ThresholdIsPassedOnlyWhenExceeded) {
    // The phase changes when bytes is greater than the threshold, not when it is equal. With 10,
    // ten bytes leave the stream in STREAM_BUFFERING and the eleventh moves it to STREAM_HTTP;
    // with 0 the first byte is enough.
    for (uint32_t threshold : {0u, 10u}) {
        SCOPED_TRACE(threshold);
        Listener l;
        Conn c;
        open_body(l, c, threshold);
        EXPECT_EQ(snapshot().state, STREAM_BUFFERING);
        if (threshold > 0) {
            ASSERT_TRUE(c.send_all(std::string(threshold, 'a')));
            ASSERT_TRUE(eventually([threshold](const StreamStatus &s) { return s.bytes == threshold; }));
            // bytes has reached the threshold already, so this pause gives a wrong change of phase
            // the time to show.
            sleep_ms(150);
            EXPECT_EQ(snapshot().state, STREAM_BUFFERING);
        }
        int before = wakes;
        ASSERT_TRUE(c.send_all("b"));
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_HTTP; }));
        EXPECT_EQ(snapshot().bytes, threshold + 1u);
        EXPECT_GT(wakes, before);
        stream_disconnect();
    }
}

// Emulates the continue command and the status pass: body with metadata.
void start_metadata(uint32_t interval) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_status.state = STREAM_BUFFERING;
    // meta_next runs down with the audio and is 0 where a length byte is due. It is set under the
    // same lock as the phase, so no body byte is read before the interval is known.
    stream_status.meta_interval = stream_status.meta_next = interval;
    stream_status.sent_headers = true;
    stream_wake_thread();
}

TEST_F(StreamTest, IcyMetadataIsSeparatedFromTheAudio) {
    const uint32_t interval = 16000;
    Listener l;
    Conn c;
    open(l, c, 1000000, true);
    ASSERT_TRUE(c.send_all(HEAD));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_AWAIT_CONT; }));
    start_metadata(interval);

    std::string title = "StreamTitle='First';";
    // A length byte counts units of 16, so 2 announces 32 bytes. The title takes 20 of them and
    // zeros fill the other 12.
    std::string block1 = title + std::string(32 - title.size(), '\0');
    // 48500 bytes: three full intervals, each followed by a length byte, and 500 bytes after the
    // third block.
    std::string audio = pattern(3 * interval + 500, 7);
    // Block 1 (length byte 2) arrives in pieces; block 2 is empty (length 0).
    ASSERT_TRUE(c.send_all(audio.substr(0, interval) + '\x02' + block1.substr(0, 10)));
    // 10 of the 32 bytes have been sent, so 22 are missing, and an unfinished block must not be
    // reported.
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.meta_left == 22; }));
    EXPECT_FALSE(snapshot().meta_send);
    // The empty block is added as a char. As a string literal "\0" it would add nothing, and all
    // that follows would be off by one.
    ASSERT_TRUE(c.send_all(block1.substr(10) + audio.substr(interval, interval) + '\0' +
                           audio.substr(2 * interval, interval) + '\x01' + std::string(16, 'z') +
                           audio.substr(3 * interval)));

    // The first block waits unreported; the thread stops at the next metadata
    // position instead of overwriting it.
    ASSERT_TRUE(eventually([&](const StreamStatus &s) { return s.meta_send && s.bytes == 2 * interval; }));
    sleep_ms(200);
    StreamStatus s = snapshot();
    EXPECT_EQ(s.bytes, 2u * interval);
    EXPECT_EQ(s.header_len, 32u);
    EXPECT_EQ(header_text(), block1);
    // Built from the plain pointer, the string stops at the first padding zero, which leaves just
    // the title.
    EXPECT_EQ(std::string(s.header), title);

    int before = wakes;
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.meta_send = false;  // the control loop took it
    }
    stream_wake_thread();
    // Length byte 0: no report, the next block comes one interval later.
    ASSERT_TRUE(eventually([&](const StreamStatus &s) { return s.meta_send; }));
    s = snapshot();
    // At least, not exactly: the audio behind the third block may have been read by now.
    EXPECT_GE(s.bytes, 3u * interval);
    EXPECT_EQ(header_text(), std::string(16, 'z'));
    // The one wake belongs to the third block. The empty second block causes none.
    EXPECT_EQ(wakes - before, 1);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.meta_send = false;
    }
    stream_wake_thread();
    ASSERT_TRUE(eventually([&](const StreamStatus &s) { return s.bytes == audio.size(); }));
    // The count went back to 16000 after the third block and 500 bytes have come since, which
    // leaves 15500.
    EXPECT_EQ(snapshot().meta_next, interval - 500);
    c.close();
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_DISCONNECTED; }));
    EXPECT_EQ(snapshot().disconnect, DISCONNECT_NORMAL);
    // Byte-identical audio with no metadata byte in it: no read ever ran
    // past a metadata position.
    EXPECT_TRUE(ring_bytes(false) == audio);
}

// The response head and the metadata blocks share one buffer. A block read before the head was
// reported would overwrite it, so the thread has to stop at the length byte until sent_headers is
// set.
TEST_F(StreamTest, MetadataWaitsUntilTheResponseHeadWasReported) {
    Listener l;
    Conn c;
    open(l, c, 1000000, true);
    ASSERT_TRUE(c.send_all(HEAD));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_AWAIT_CONT; }));
    start_metadata(100);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        // start_metadata has just set this flag. Taking it back is early enough, since the peer
        // has not sent any body yet.
        stream_status.sent_headers = false;
    }
    stream_wake_thread();
    ASSERT_TRUE(c.send_all(std::string(100, 'a') + '\x01' + std::string(16, 'm') + "rest"));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 100; }));
    sleep_ms(200);
    EXPECT_EQ(header_text(), HEAD);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.sent_headers = true;
    }
    stream_wake_thread();
    // 100 bytes before the block and the 4 of "rest" after it. The length byte and the 16 bytes of
    // metadata do not count.
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 104; }));
    EXPECT_EQ(header_text(), std::string(16, 'm'));
    EXPECT_EQ(ring_bytes(false), std::string(100, 'a') + "rest");
}

TEST_F(StreamTest, EndingsSetPhaseAndReason) {
    enum When { IN_HEAD, IN_BODY, IN_META };
    struct Case {
        const char *name;
        When when;
        bool reset;
        StreamPhase state;
        DisconnectReason reason;
    };
    // An orderly close is normal once the head is complete, even inside a metadata block, but
    // during the head it counts as the remote side breaking off. A reset counts as that
    // everywhere.
    const Case cases[] = {
        // Every ending is one the status pass reports (a disconnect).
        {"close during the head", IN_HEAD, false, STREAM_DISCONNECTED, DISCONNECT_REMOTE},
        {"reset during the head", IN_HEAD, true, STREAM_DISCONNECTED, DISCONNECT_REMOTE},
        {"close after the head", IN_BODY, false, STREAM_DISCONNECTED, DISCONNECT_NORMAL},
        {"reset in the body", IN_BODY, true, STREAM_DISCONNECTED, DISCONNECT_REMOTE},
        {"close inside a metadata block", IN_META, false, STREAM_DISCONNECTED, DISCONNECT_NORMAL},
        {"reset inside a metadata block", IN_META, true, STREAM_DISCONNECTED, DISCONNECT_REMOTE},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Listener l;
        Conn c;
        // The metadata case holds the body back, so that the interval can be set before the first
        // byte is read.
        open(l, c, 0, tc.when == IN_META);
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            stream_status.disconnect = DISCONNECT_UNREACHABLE;  // left from an earlier stream
        }
        std::string body = "0123456789";
        if (tc.when == IN_HEAD) {
            ASSERT_TRUE(c.send_all("HTTP/1.0 200"));
            ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.header_len == 12; }));
        } else {
            ASSERT_TRUE(c.send_all(HEAD));
            ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.headers_complete; }));
            if (tc.when == IN_META) start_metadata(10);
            ASSERT_TRUE(c.send_all(tc.when == IN_META ? body + "\x01"
                                                               "part"
                                                      : body));
            // The bytes must be in the ring before the connection ends, because a reset may
            // discard what the receiver has not read yet.
            ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 10; }));
            if (tc.when == IN_META) {
                // Length byte 1 announces 16 bytes and "part" brings 4 of them.
                ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.meta_left == 12; }));
            }
        }
        int before = wakes;
        if (tc.reset)
            c.reset();
        else
            c.close();
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state <= STREAM_DISCONNECTED; }));
        StreamStatus s = snapshot();
        EXPECT_EQ(s.state, tc.state);
        EXPECT_EQ(s.disconnect, tc.reason);
        EXPECT_GT(wakes, before);
        EXPECT_EQ(ring_bytes(false), tc.when == IN_HEAD ? "" : body);  // what arrived is kept
        EXPECT_FALSE(stream_disconnect());                             // already closed
    }
}

// With nobody listening, the connect fails before the request can be sent. No connection was ever
// open, so stream_disconnect finds nothing to close and returns false.
TEST_F(StreamTest, RefusedConnectIsUnreachable) {
    uint16_t port;
    {
        Listener l;  // bound, then closed: nothing listens there any more
        port = l.port;
    }
    stream_sock(loopback_addr(), htons(port), REQUEST.data(), static_cast<uint32_t>(REQUEST.size()), 0, false);
    ASSERT_TRUE(eventually([](const StreamStatus &st) { return st.state == STREAM_DISCONNECTED; }));
    StreamStatus s = snapshot();
    EXPECT_EQ(s.disconnect, DISCONNECT_UNREACHABLE);
    EXPECT_FALSE(stream_disconnect());
}

TEST_F(StreamTest, FullBufferPausesReadingWithoutClosing) {
    restart(64 * 1024);
    Listener l;
    Conn c;
    open_body(l, c, 0);
    // One byte of the ring is never filled, so a full 64 KiB buffer holds 65535 bytes while
    // ring_space reports 0.
    const uint32_t capacity = 64 * 1024 - 1;
    std::string body = pattern(300 * 1024, 3);
    // Sending needs a thread of its own: 300 KiB do not fit into the ring, so the sender gets
    // stuck until the loop below drains it.
    std::thread sender([&] { c.send_all(body); });
    ASSERT_TRUE(eventually([&](const StreamStatus &s) { return s.bytes == capacity; }));
    sleep_ms(300);
    StreamStatus s = snapshot();
    EXPECT_EQ(s.bytes, capacity);
    EXPECT_EQ(s.state, STREAM_HTTP);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        // The descriptor is still open, so the stream is paused and has not ended. The stream
        // thread uses the same state, hence the lock.
        EXPECT_GE(stream_private::fetch().fd, 0);
        EXPECT_EQ(ring_space(streambuf), 0u);
    }
    // Draining lets the rest through, across the ring's wrap point.
    std::string got;
    for (int i = 0; i < 2000 && got.size() < body.size(); i++) {
        got += ring_bytes(true);
        sleep_ms(5);
    }
    // The sender works on c and body by reference, so it must have finished before they go out of
    // scope.
    sender.join();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(snapshot().bytes, body.size());
}

TEST_F(StreamTest, DisconnectReportsWhetherAStreamWasOpen) {
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        // Puts the status by hand where a stream that ended by itself leaves it. The call then
        // only moves the phase to STREAM_IDLE and returns false, because no connection was open.
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_REMOTE;
    }
    EXPECT_FALSE(stream_disconnect());
    EXPECT_EQ(snapshot().state, STREAM_IDLE);
    EXPECT_EQ(snapshot().disconnect, DISCONNECT_REMOTE);  // the reason stays

    Listener l;
    Conn c;
    open_body(l, c);
    int before = wakes;
    EXPECT_TRUE(stream_disconnect());
    EXPECT_EQ(snapshot().state, STREAM_IDLE);
    EXPECT_TRUE(c.sees_eof());
    EXPECT_EQ(wakes, before);  // nothing to report
}

TEST_F(StreamTest, NewStreamClosesTheLeftoverFirst) {
    Listener a, b;
    Conn ca, cb;
    open_body(a, ca);
    ASSERT_TRUE(ca.send_all("old"));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 3; }));
    // The first stream is still open here with 3 unread bytes. Opening the second one has to close
    // that connection, empty the ring and set the counters and flags back.
    open(b, cb);
    EXPECT_TRUE(ca.sees_eof());
    StreamStatus s = snapshot();
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_FALSE(s.sent_headers);
    EXPECT_FALSE(s.headers_complete);
    EXPECT_EQ(ring_bytes(false), "");
    ASSERT_TRUE(cb.send_all(HEAD + "new"));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 3; }));
    EXPECT_EQ(ring_bytes(false), "new");
}

// A directory of this test process, removed when it ends.
struct TempDir {
    // Empty when mkdtemp failed, and the destructor then removes nothing.
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/quorvel-stream-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

std::string temp_dir() {
    // Created on first use and destroyed at process exit, so the file tests and the certificates
    // share one directory.
    static TempDir dir;
    return dir.path;
}

TEST_F(StreamTest, LocalFileArrivesWhole) {
    // The file is more than three times the size of this ring, so it gets through only if reading
    // resumes whenever room is made.
    restart(64 * 1024);
    std::string path = temp_dir() + "/input.bin";
    std::string content = pattern(200 * 1024 + 7, 11);
    std::ofstream(path, std::ios::binary) << content;
    stream_file(path.data(), static_cast<uint32_t>(path.size()), 5);
    // The header buffer holds the path of a local file, where a network stream keeps its request.
    EXPECT_EQ(header_text(), path);
    std::string got;
    for (int i = 0; i < 2000; i++) {
        got += ring_bytes(true);
        // The stream can reach its end while bytes still wait in the ring, so the phase alone does
        // not show that everything has been taken.
        if (snapshot().state == STREAM_DISCONNECTED && got.size() == content.size()) break;
        sleep_ms(5);
    }
    StreamStatus s = snapshot();
    EXPECT_EQ(s.state, STREAM_DISCONNECTED);
    EXPECT_EQ(s.disconnect, DISCONNECT_NORMAL);
    EXPECT_EQ(s.bytes, content.size());
    EXPECT_EQ(s.threshold, 5u);
    EXPECT_TRUE(got == content);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        EXPECT_TRUE(stream_status.is_file);  // still known after the phase moved on
    }
    // A network stream afterwards is not a file.
    Listener l;
    Conn c;
    open(l, c);
    std::lock_guard<std::mutex> g(streambuf.lock);
    EXPECT_FALSE(stream_status.is_file);
}

TEST_F(StreamTest, MissingFileEndsAtOnce) {
    loglevel_stream = LOG_INFO;
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.disconnect = DISCONNECT_NORMAL;  // as a finished earlier stream left it
    }
    std::string path = temp_dir() + "/missing.wav";
    int before = wakes;
    testing::internal::CaptureStderr();
    stream_file(path.data(), static_cast<uint32_t>(path.size()), 0);
    std::string log = testing::internal::GetCapturedStderr();
    loglevel_stream = LOG_WARN;
    // No waiting is needed: stream_file opens the file itself, so the failure is already in the
    // status when it returns.
    StreamStatus s = snapshot();
    EXPECT_EQ(s.state, STREAM_DISCONNECTED);
    EXPECT_EQ(s.disconnect, DISCONNECT_UNREACHABLE);
    EXPECT_GT(wakes, before);
    EXPECT_NE(log.find("can't open file: " + path), std::string::npos) << log;
    EXPECT_FALSE(stream_disconnect());
}

// --- the index fetcher -----------------------------------------------------------

TEST(IndexRequest, RangeLineTakesThePlaceOfTheServersOwn) {
    struct Case {
        const char *request;
        const char *want;
    };
    // The new line always goes last, right before the blank line, and an old Range line is dropped
    // whatever its case. The request line is left alone even when it contains "Range:".
    const Case cases[] = {
        {"GET /a HTTP/1.0\r\nHost: h\r\nIcy-MetaData: 1\r\n\r\n",
         "GET /a HTTP/1.0\r\nHost: h\r\nIcy-MetaData: 1\r\nRange: bytes=5-\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nrange: bytes=0-\r\nHost: h\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: h\r\nRange: bytes=5-\r\n\r\n"},
        {"GET /a HTTP/1.0\r\nRANGE:bytes=9-\r\n\r\n", "GET /a HTTP/1.0\r\nRange: bytes=5-\r\n\r\n"},
        // A header without its blank line, and bytes after the head, are tolerated.
        {"GET /a HTTP/1.0\r\nHost: h", "GET /a HTTP/1.0\r\nHost: h\r\nRange: bytes=5-\r\n\r\n"},
        {"GET /a HTTP/1.0\r\n\r\ntrailing", "GET /a HTTP/1.0\r\nRange: bytes=5-\r\n\r\n"},
        // "Range" only at the start of a line counts, and never the request line.
        {"GET /Range: HTTP/1.0\r\nX-Range: 1\r\n\r\n", "GET /Range: HTTP/1.0\r\nX-Range: 1\r\nRange: bytes=5-\r\n\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(stream_private::index_with_range(c.request, "bytes=5-"), c.want) << c.request;
}

TEST(IndexRequest, ContentRangeOfTheAnswer) {
    struct Case {
        const char *head;
        bool ok;
        uint64_t first, last;
        int64_t total;
    };
    // The last position is inclusive: 0-0/1 is one byte, and 0-99/99 is refused because a resource
    // of 99 bytes ends at position 98. A total given as * comes back as -1.
    const Case cases[] = {
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\n\r\n", true, 100, 199, 1000},
        {"HTTP/1.1 206 P\r\ncontent-range:bytes 0-0/1\r\n\r\n", true, 0, 0, 1},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/*\r\n\r\n", true, 5, 9, -1},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 10-9/100\r\n\r\n", false, 0, 0, 0},  // backwards
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-99/99\r\n\r\n", false, 0, 0, 0},   // past the total
        {"HTTP/1.1 206 P\r\nContent-Range: items 0-9/10\r\n\r\n", false, 0, 0, 0},    // not bytes
        {"HTTP/1.1 206 P\r\nContent-Range: bytes */1000\r\n\r\n", false, 0, 0, 0},    // unsatisfied
        {"HTTP/1.1 206 P\r\nContent-Range: bytes -5-9/10\r\n\r\n", false, 0, 0, 0},
        {"HTTP/1.1 206 P\r\nContent-Length: 10\r\n\r\n", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint64_t first = 0, last = 0;
        int64_t total = 0;
        bool ok = stream_private::index_content_range(c.head, &first, &last, &total);
        EXPECT_EQ(ok, c.ok) << c.head;
        // The positions are compared only after a success; this test expects nothing of them when
        // the header is refused.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(first, c.first) << c.head;
        EXPECT_EQ(last, c.last) << c.head;
        EXPECT_EQ(total, c.total) << c.head;
    }
}

// Polls the fetcher (bounded) until its phase is no longer pending.
IndexResult index_outcome(int timeout_ms = 15000) {
    for (int waited = 0;; waited += 5) {
        IndexResult r = stream_index_result();
        // When the time is up, the pending result is returned as it is, and the caller's check of
        // the phase then fails.
        if (r.phase != INDEX_PENDING || waited >= timeout_ms) return r;
        sleep_ms(5);
    }
}

void fetch_index(uint64_t offset) {
    // stream_index_fetch is called with the stream lock held, as the decoder would hold it.
    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_index_fetch(offset);
}

// Works with two connections to the same listener: the main stream, whose head gives the length,
// and the fetcher's own, which asks for the end of the resource. Both are accepted in the order in
// which they are opened.
class IndexFetch : public StreamTest {
protected:
    // A stream whose response said the resource's length.
    void open_with_length(Listener &l, Conn &c, uint64_t length) {
        open(l, c);
        ASSERT_TRUE(c.send_all("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.headers_complete; }));
    }
    // Asks for the index at `offset` and takes the fetcher's connection; its request.
    std::string fetch_on(Listener &l, Conn &tail, uint64_t offset) {
        fetch_index(offset);
        // An empty string means that the fetcher did not connect in time, which the callers test
        // for.
        if (!l.accept_into(tail)) return "";
        return tail.read_until("\r\n\r\n");
    }
};

TEST_F(IndexFetch, AsksForTheRestOfTheLengthOnItsOwnConnection) {
    Listener l;
    Conn c, tail;
    const std::string body = pattern(1000, 3);
    open_with_length(l, c, 1000);
    ASSERT_TRUE(c.send_all(body.substr(0, 200)));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 200; }));
    // The main request is sent again with a Range line. The last position is the length less one,
    // so 1000 bytes from offset 900 on give 900-999.
    EXPECT_EQ(fetch_on(l, tail, 900), stream_private::index_with_range(REQUEST, "bytes=900-999"));
    EXPECT_EQ(stream_index_result().phase, INDEX_PENDING);
    EXPECT_EQ(index_wakes, 0);
    ASSERT_TRUE(tail.send_all("HTTP/1.0 206 Partial\r\nContent-Range: bytes 900-999/1000\r\n\r\n" + body.substr(900)));
    IndexResult r = index_outcome();
    ASSERT_EQ(r.phase, INDEX_READY) << r.why;
    EXPECT_EQ(index_wakes, 1);  // the asking decoder is woken for the result
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), r.len), body.substr(900));
    // The main stream went on untouched.
    ASSERT_TRUE(c.send_all(body.substr(200, 50)));
    ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.bytes == 250; }));
    EXPECT_EQ(ring_bytes(false), body.substr(0, 250));
    // Ends the result, so r.data is compared before this call and not after it.
    stream_index_release();
    EXPECT_EQ(stream_index_result().phase, INDEX_NONE);
}

TEST_F(IndexFetch, AnswersThatCannotBeUsed) {
    struct Case {
        const char *name;
        std::string answer;
        IndexPhase phase;
        const char *why;
    };
    // The index is asked for at 900 of 1000 bytes. Only the first answer means that the server has
    // no ranges; the other two are failures of this one fetch. None of them may hand out data, so
    // the length stays 0.
    const Case cases[] = {
        {"ranges ignored", "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), INDEX_NO_RANGES,
         "status 200, not 206"},
        {"another range", "HTTP/1.0 206 P\r\nContent-Range: bytes 950-999/1000\r\n\r\n" + std::string(50, 'x'),
         INDEX_FAILED, "starts at 950, after the index at 900"},
        {"cut short", "HTTP/1.0 206 P\r\nContent-Range: bytes 900-999/1000\r\n\r\nabc", INDEX_FAILED,
         "ended after 3 of 100 bytes"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Listener l;
        Conn c, tail;
        open_with_length(l, c, 1000);
        ASSERT_FALSE(fetch_on(l, tail, 900).empty());
        ASSERT_TRUE(tail.send_all(tc.answer));
        // The end of the connection is what shows that the short answer will not continue: 3 bytes
        // came of the 100 announced.
        tail.close();
        IndexResult r = index_outcome();
        EXPECT_EQ(r.phase, tc.phase);
        EXPECT_NE(std::string(r.why).find(tc.why), std::string::npos) << r.why;
        EXPECT_EQ(r.len, 0u);
    }
}

TEST_F(IndexFetch, GivenUpForANewOneLeavesOnlyTheNewResult) {
    Listener l;
    Conn c, stalled, tail;
    open_with_length(l, c, 100);
    ASSERT_FALSE(fetch_on(l, stalled, 10).empty());
    // Asked again before the first answered: the worker leaves the first
    // connection within its wait step and serves the second request.
    fetch_index(60);
    EXPECT_TRUE(stalled.sees_eof(2000));
    ASSERT_TRUE(l.accept_into(tail));
    // The length is still the 100 of the main stream's head, so the second request ends at 99.
    EXPECT_NE(tail.read_until("\r\n\r\n").find("\r\nRange: bytes=60-99\r\n"), std::string::npos);
    ASSERT_TRUE(tail.send_all("HTTP/1.0 206 P\r\nContent-Range: bytes 60-99/100\r\n\r\n" + std::string(40, 'n')));
    IndexResult r = index_outcome();
    ASSERT_EQ(r.phase, INDEX_READY) << r.why;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), r.len), std::string(40, 'n'));
    // A release while the answer is on its way leaves nothing behind.
    Conn late;
    ASSERT_FALSE(fetch_on(l, late, 50).empty());
    stream_index_release();
    ASSERT_TRUE(late.send_all("HTTP/1.0 206 P\r\nContent-Range: bytes 50-99/100\r\n\r\n" + std::string(50, 'l')));
    EXPECT_TRUE(late.sees_eof(2000));
    // Time for a late result to turn up, if the worker were to store one after the release.
    sleep_ms(50);
    EXPECT_EQ(stream_index_result().phase, INDEX_NONE);
}

TEST_F(IndexFetch, TheProgramStoppingEndsAFetchUnderWay) {
    Listener l;
    Conn c, stalled;
    open_with_length(l, c, 100);
    ASSERT_FALSE(fetch_on(l, stalled, 10).empty());
    sleep_ms(50);
    EXPECT_EQ(stream_index_result().phase, INDEX_PENDING);
    // The fetcher sees this through the stopping callback and drops its connection, although the
    // peer never answered. The fetch ends as failed and still calls index_ready once, so a waiting
    // decoder is not left asleep.
    stop_asked = true;
    EXPECT_TRUE(stalled.sees_eof(2000));
    IndexResult r = index_outcome(2000);
    EXPECT_EQ(r.phase, INDEX_FAILED);
    EXPECT_EQ(index_wakes, 1);
    stream_index_release();
}

TEST_F(IndexFetch, OfALocalFileReadsFromTheOffset) {
    std::string path = temp_dir() + "/index.bin";
    std::string content = pattern(300 * 1024 + 5, 17);
    std::ofstream(path, std::ios::binary) << content;
    stream_file(path.data(), static_cast<uint32_t>(path.size()), 0);
    // The start, a place in the middle and the very end. An offset equal to the file size is no
    // error: it gives a ready result of 0 bytes.
    for (uint64_t offset : {uint64_t{0}, uint64_t{123457}, uint64_t{content.size()}}) {
        fetch_index(offset);
        IndexResult r = index_outcome();
        ASSERT_EQ(r.phase, INDEX_READY) << r.why;
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(r.data), r.len) == content.substr(offset)) << offset;
    }
}

TEST(StreamInit, BufferAllocationFailureEndsTheProgram) {
    // In this style the child starts the test program afresh instead of continuing a fork of a
    // process with threads. The failing allocator is installed in that child alone, so other tests
    // keep theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ring_set_allocator([](size_t) -> uint8_t * { return nullptr; });
            stream_init(LOG_WARN, 4096);
        },
        testing::ExitedWithCode(2), "unable to malloc buffer");
}

// --- TLS on port 443 ---------------------------------------------------------------

struct Certs {
    // Paths of the generated files. ok is false when one of the openssl commands failed, and the
    // TLS tests are then skipped.
    std::string dir, ca, cert, key;
    bool ok = false;
};

// A throwaway CA and a server certificate for "stream.test", made once.
const Certs &certs() {
    static Certs c = [] {
        Certs r;
        r.dir = temp_dir();
        r.ca = r.dir + "/ca.pem";
        r.cert = r.dir + "/server.pem";
        r.key = r.dir + "/server.key";
        // Has to exist before the last command signs the certificate, since that is where the host
        // name for the client's check comes from.
        std::ofstream(r.dir + "/ext.cnf") << "subjectAltName=DNS:stream.test\n";
        std::string d = r.dir;
        // The steps build on each other: a self-signed CA, a key and request for the server, and
        // the server certificate signed by that CA. Joined with &&, the first failure ends the
        // chain and makes the exit status non-zero.
        std::string cmd = "cd " + d +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
                          " -out ca.pem -days 2 -subj '/CN=Test CA' >/dev/null 2>&1"
                          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
                          " -out server.csr -subj '/CN=stream.test' >/dev/null 2>&1"
                          " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                          " -extfile ext.cnf -out server.pem >/dev/null 2>&1";
        r.ok = std::system(cmd.c_str()) == 0;
        return r;
    }();
    return c;
}

// A loopback server on port 443 of a random 127.x.y.z address, serving a
// scripted list of connections in its own thread.
class Peer443 {
public:
    // What the peer does with one connection. PLAIN and TLS serve the response, while
    // PLAIN_REFUSING_TLS and TLS_ALERT answer the client's hello with a refusal. TLS_REJECTED
    // offers the handshake and serves nothing afterwards.
    enum Mode { TLS, PLAIN, PLAIN_REFUSING_TLS, TLS_REJECTED, TLS_ALERT };
    std::string sni() {
        std::lock_guard<std::mutex> g(lock);
        return sni_seen;
    }
    std::string request() {
        std::lock_guard<std::mutex> g(lock);
        return request_seen;
    }
    // Holds a served connection open until the test has looked at the running stream. Setting it
    // lets the peer close.
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    std::unique_ptr<Listener> listener;

    bool listen() {
        std::random_device rd;
        // Tries up to 20 addresses, since one may be taken. Port 443 can also be closed to an
        // ordinary user; no address works then, and the caller skips its test.
        for (int i = 0; i < 20 && !listener; i++) {
            uint32_t host = (127u << 24) | ((rd() % 250 + 2) << 16) | ((rd() % 250 + 2) << 8) | (rd() % 250 + 2);
            auto l = std::make_unique<Listener>(htonl(host), 443);
            if (l->fd >= 0) listener = std::move(l);
        }
        return listener != nullptr;
    }
    void serve(const std::vector<Mode> &script, const std::string &response, bool close_notify) {
        // The script and the response are copied into the thread, which outlives this call and the
        // caller's temporaries.
        worker = std::thread([this, script, response, close_notify] { run(script, response, close_notify); });
    }
    ~Peer443() {
        // Set before the join, or the destructor would sit out the whole wait of a served
        // connection. The context is freed after the join, because the thread uses it.
        release = true;
        if (worker.joinable()) worker.join();
        SSL_CTX_free(tls_ctx);
    }

private:
    std::thread worker;
    SSL_CTX *tls_ctx = nullptr;
    std::mutex lock;
    std::string sni_seen = "(none)";  // what the TLS client asked for
    std::string request_seen;         // the request of the connection that was served

    void set(std::string &field, const std::string &value) {
        std::lock_guard<std::mutex> g(lock);
        field = value;
    }

    void wait_release() {
        // Bounded to about 5 s, so a test that fails early does not leave the peer waiting
        // forever.
        for (int i = 0; i < 1000 && !release; i++) sleep_ms(5);
    }
    void run(const std::vector<Mode> &script, const std::string &response, bool close_notify) {
        tls_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls_ctx, certs().cert.c_str());
        SSL_CTX_use_PrivateKey_file(tls_ctx, certs().key.c_str(), SSL_FILETYPE_PEM);
        for (Mode mode : script) {
            Conn c;
            // No further connection within the time limit ends the script. This is how it ends
            // when a plain retry was on offer and the client did not make one.
            if (!listener->accept_into(c)) break;
            if (mode == PLAIN) {
                set(request_seen, c.read_until("\r\n\r\n"));
                c.send_all(response);
                wait_release();
                continue;
            }
            if (mode == PLAIN_REFUSING_TLS) {
                char buf[512];
                // Waits for the start of the client's hello and then answers in plain text, which
                // the client cannot take for a TLS record.
                sock_recv(c.fd, buf, sizeof buf);
                c.send_all("HTTP/1.0 400 Bad Request\r\n\r\n");
                continue;
            }
            if (mode == TLS_ALERT) {
                // A TLS server that refuses the hello: a fatal handshake_failure alert.
                char buf[512];
                sock_recv(c.fd, buf, sizeof buf);
                // The length is given because the bytes contain a zero, where a plain literal
                // would be cut off.
                c.send_all(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
                continue;
            }
            SSL *s = SSL_new(tls_ctx);
            SSL_set_fd(s, c.fd);
            // A client that turns the certificate down makes the handshake fail. Nothing is
            // recorded then, and request_seen stays empty.
            if (SSL_accept(s) == 1) {
                const char *name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
                set(sni_seen, name ? name : "(none)");
                if (mode == TLS) {
                    std::string got;
                    char buf[4096];
                    while (got.find("\r\n\r\n") == std::string::npos) {
                        int n = SSL_read(s, buf, sizeof buf);
                        if (n <= 0) break;
                        got.append(buf, static_cast<size_t>(n));
                    }
                    set(request_seen, got);
                    // Head and body in one record: the client must take the
                    // rest from the session's buffer, not wait on the socket.
                    SSL_write(s, response.data(), static_cast<int>(response.size()));
                    wait_release();
                    // Without this the connection just ends, with no TLS closing message; the
                    // client has to cope with both.
                    if (close_notify) SSL_shutdown(s);
                }
            }
            // Frees the session only. The socket belongs to c, which closes it at the end of the
            // round.
            SSL_free(s);
        }
        done = true;
    }
};

class StreamTlsTest : public StreamTest {
protected:
    void SetUp() override {
        if (!certs().ok) GTEST_SKIP() << "openssl could not make the test certificates";
        // The player trusts the test CA through the environment only.
        ::setenv("SSL_CERT_FILE", certs().ca.c_str(), 1);
        // Runs after the variable is set, so the CA file is in place before anything of the stream
        // starts.
        StreamTest::SetUp();
        // Must follow the base SetUp, whose stream_init sets the level to LOG_WARN.
        loglevel_stream = LOG_INFO;
    }
    void TearDown() override {
        // SetUp was skipped before it started a stream in this case, so there is none to close.
        if (!certs().ok) return;
        StreamTest::TearDown();
        loglevel_stream = LOG_WARN;
    }

    // Runs a stream against `peer` until `done` holds (the stream thread makes
    // the connection); returns the log of the connect, false in `*held` when
    // `done` never held.
    template <typename Pred>
    std::string stream_from(Peer443 &peer, const std::string &request, Pred done, bool *held) {
        testing::internal::CaptureStderr();
        stream_sock(peer.listener->addr, htons(443), request.data(), static_cast<uint32_t>(request.size()), 0, false);
        *held = eventually(done, 15000);
        // Fetched whether or not the state was reached, so the capture always ends and a failing
        // test can print the log.
        return testing::internal::GetCapturedStderr();
    }
};

// Without a Host line there is no name to check: the certificate must name
// the address, and this one names only stream.test, so nothing is sent.
TEST_F(StreamTlsTest, WithoutAHostLineACertificateForAnotherNameIsRefused) {
    Peer443 peer;
    if (!peer.listen()) GTEST_SKIP() << "cannot bind port 443 on loopback";
    peer.serve({Peer443::TLS}, HEAD + pattern(3000, 5), false);
    bool ended;
    std::string log = stream_from(
        peer, "GET /a HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
        [](const StreamStatus &s) { return s.state == STREAM_DISCONNECTED; }, &ended);
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(snapshot().disconnect, DISCONNECT_UNREACHABLE);
    // The request never reached the peer: the stream ended at the certificate check, before
    // anything was written.
    EXPECT_EQ(peer.request(), "");
    EXPECT_EQ(snapshot().bytes, 0u);
    peer.release = true;
}

TEST_F(StreamTlsTest, ServerNameComesFromTheHostLine) {
    struct Case {
        const char *request;
        const char *sni;
        bool close_notify;
        size_t body_size;  // below one TLS record, the body waits in the session's buffer
    };
    // The first case checks that the port is cut from the name, the second that a lower-case
    // header without a blank is found. They also differ in whether the peer ends the session
    // properly.
    const Case cases[] = {
        {"GET /a HTTP/1.0\r\nHost: stream.test:443\r\n\r\n", "stream.test", true, 3000},
        {"GET /a HTTP/1.0\r\nhost:stream.test\r\nIcy-MetaData: 1\r\n\r\n", "stream.test", false, 3000},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.request);
        Peer443 peer;
        if (!peer.listen()) GTEST_SKIP() << "cannot bind port 443 on loopback";
        std::string body = pattern(tc.body_size, 5);
        peer.serve({Peer443::TLS}, HEAD + body, tc.close_notify);
        bool held;
        size_t want = body.size();
        std::string log = stream_from(
            peer, tc.request, [want](const StreamStatus &s) { return s.bytes == want; }, &held);
        ASSERT_TRUE(held) << log;
        EXPECT_EQ(log.find("unable to open SSL socket"), std::string::npos) << log;
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            // A session object shows that the body came over TLS and not through the plain retry.
            EXPECT_NE(stream_private::fetch().ssl, nullptr);
        }
        EXPECT_EQ(peer.sni(), tc.sni);
        EXPECT_EQ(peer.request(), tc.request);
        EXPECT_EQ(header_text(), HEAD);
        EXPECT_TRUE(ring_bytes(false) == body);
        peer.release = true;
        // The release lets the peer close. The end counts as normal with and without the TLS
        // closing message.
        ASSERT_TRUE(eventually([](const StreamStatus &s) { return s.state == STREAM_DISCONNECTED; }));
        EXPECT_EQ(snapshot().disconnect, DISCONNECT_NORMAL);
    }
}

TEST_F(StreamTlsTest, OnlyAPeerWithoutTlsGetsThePlainRetry) {
    struct Case {
        const char *name;
        Peer443::Mode first;
        const char *request;
        bool plain_retry;  // else the stream ends unreachable on the one connection
    };
    // Only an answer that is not TLS at all allows the retry in plain text. A wrong certificate or
    // an alert comes from a server that does speak TLS, and there the request must not go out
    // unencrypted.
    const Case cases[] = {
        {"plain HTTP server", Peer443::PLAIN_REFUSING_TLS, "GET / HTTP/1.0\r\nHost: stream.test\r\n\r\n", true},
        {"certificate for another name", Peer443::TLS_REJECTED, "GET / HTTP/1.0\r\nHost: wrong.test\r\n\r\n", false},
        {"handshake refused with an alert", Peer443::TLS_ALERT, "GET / HTTP/1.0\r\nHost: stream.test\r\n\r\n", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Peer443 peer;
        if (!peer.listen()) GTEST_SKIP() << "cannot bind port 443 on loopback";
        // Every script offers a plain connection second. A retry would therefore be served and
        // recorded, so an empty request() below shows that none was made.
        peer.serve({tc.first, Peer443::PLAIN}, HEAD + "plain body", false);
        bool held;
        std::string log = stream_from(
            peer, tc.request,
            [&](const StreamStatus &s) { return tc.plain_retry ? s.bytes == 10 : s.state == STREAM_DISCONNECTED; },
            &held);
        ASSERT_TRUE(held) << log;
        size_t fail = log.find("unable to open SSL socket");
        size_t retry = log.find("Trying non-SSL connection");
        EXPECT_NE(fail, std::string::npos) << log;
        if (tc.plain_retry) {
            EXPECT_NE(retry, std::string::npos) << log;
            // The failure has to be logged before the retry, which shows that TLS was tried first.
            EXPECT_LT(fail, retry);
            {
                std::lock_guard<std::mutex> g(streambuf.lock);
                EXPECT_EQ(stream_private::fetch().ssl, nullptr);
                EXPECT_GE(stream_private::fetch().fd, 0);
            }
            EXPECT_EQ(peer.request(), tc.request);
            EXPECT_EQ(ring_bytes(false), "plain body");
        } else {
            EXPECT_EQ(retry, std::string::npos) << log;
            EXPECT_NE(log.find("not trying plain text"), std::string::npos) << log;
            StreamStatus s = snapshot();
            EXPECT_EQ(s.disconnect, DISCONNECT_UNREACHABLE);
            EXPECT_EQ(s.bytes, 0u);
            EXPECT_EQ(peer.request(), "");  // nothing was sent in the clear
        }
        peer.release = true;
    }
}

}  // namespace
