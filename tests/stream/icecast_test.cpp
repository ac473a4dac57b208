// Internet radio: a real Icecast server on loopback, fed by a source client
// of the test, read through the stream fetcher with ICY metadata.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "stream/stream_api.h"
#include "support/media.h"

// Runs a real icecast2 process on a free loopback port, mounts a generated MP3 on it as a source
// client and reads the mount back through the stream thread. One thread sends the audio and
// changes the title while the main thread drains streambuf and collects the metadata blocks.
// stream_status and the ring are shared with the stream thread under streambuf.lock. The order
// matters: the source mounts, the listener gets its response head, the body is released, and only
// then does audio flow.
extern char **environ;

namespace {

const char *const SOURCE_PW = "test-source";  // throwaway, made for this server only
const char *const ADMIN_PW = "test-admin";

// Packs three bytes into a 24-bit value and takes four characters from it, six bits at a time from
// the top: "Man" becomes "TWFu". One or two bytes left over give two or three characters, filled
// up to four with "=".
std::string base64(const std::string &in) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Binds to port 0 so that the system picks an unused port, reads the number back with getsockname
// and closes the socket, since the server has to bind the port itself. Returns 0 when either call
// fails.
uint16_t free_port() {
    socket_t s = sock_tcp();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) == 0;
    closesocket(s);
    return ok ? ntohs(a.sin_port) : 0;
}

// A blocking loopback connection with a receive limit, so nothing can hang.
socket_t connect_to(uint16_t port) {
    socket_t s = sock_tcp();
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Sending is bounded too: a peer that stops reading makes the send fail after 5 s.
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCK;
    }
    return s;
}

// Sends one request and reads until the server closes, a read fails or times out, or 65536 bytes
// are there. A failed connect gives an empty string, just as a missing reply does, so callers look
// for the status in the text.
std::string http_exchange(uint16_t port, const std::string &request) {
    socket_t s = connect_to(port);
    if (s == INVALID_SOCK) return "";
    sock_send(s, request.data(), request.size());
    std::string reply;
    char buf[2048];
    int n;
    while ((n = sock_recv(s, buf, sizeof buf)) > 0 && reply.size() < 65536) reply.append(buf, n);
    closesocket(s);
    return reply;
}

// The title goes into the request line as it stands, so the caller must percent-encode it, as in
// First%20Title. Without " 200 " in the reply the result is false.
bool set_title(uint16_t port, const std::string &title) {
    std::string req = "GET /admin/metadata?mount=/live.mp3&mode=updinfo&song=" + title +
                      " HTTP/1.0\r\nAuthorization: Basic " + base64(std::string("admin:") + ADMIN_PW) + "\r\n\r\n";
    return http_exchange(port, req).find(" 200 ") != std::string::npos;
}

// Owns the server process and its directory. pid is -1 and dir is empty until start fills them,
// and the destructor acts on what it finds set, so a start that stopped halfway is cleaned up too.
struct Icecast {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;

    bool start() {
        // The server drops root for its own user, which must reach its logs:
        // a directory of its own, outside the test's private one.
        char tmpl[] = "/tmp/quorvel-icecast-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        // mkdtemp makes the directory for its owner alone, and the server's user could not write
        // its logs there.
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        port = free_port();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the server is started to read it. The changeowner element is written
        // only when the test runs as root.
        std::ofstream(dir + "/icecast.xml")
            << "<icecast><limits><clients>8</clients><sources>2</sources><burst-size>0</burst-size></limits>"
            << "<authentication><source-password>" << SOURCE_PW << "</source-password>"
            << "<admin-user>admin</admin-user><admin-password>" << ADMIN_PW << "</admin-password></authentication>"
            << "<hostname>127.0.0.1</hostname>"
            << "<listen-socket><port>" << port << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
            << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << dir << "</logdir>"
            << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
            << "<logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>2</loglevel></"
               "logging>"
            << "<security><chroot>0</chroot>"
            << (geteuid() == 0 ? "<changeowner><user>icecast2</user><group>icecast</group></changeowner>" : "")
            << "</security></icecast>\n";
        std::string conf = dir + "/icecast.xml";
        char *argv[] = {const_cast<char *>("icecast2"), const_cast<char *>("-c"), conf.data(), nullptr};
        if (posix_spawnp(&pid, "icecast2", nullptr, nullptr, argv, environ) != 0) return false;
        // A refused connect returns at once on loopback, so 100 rounds with 50 ms of sleep make up
        // the 5 s.
        for (int i = 0; i < 100; i++) {  // up to 5 s for the port to answer
            socket_t s = connect_to(port);
            if (s != INVALID_SOCK) {
                closesocket(s);
                return true;
            }
            sleep_ms(50);
        }
        return false;
    }

    // Asks with SIGTERM first and gives the server about 5 s to leave before it is killed. The
    // directory goes last, because the running server still writes its logs there.
    ~Icecast() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; i++) sleep_ms(50);
            // If the loop has already reaped the child, this call returns -1 and the kill is
            // skipped; 0 means that it is still running.
            if (waitpid(pid, &st, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// Everything buffered in streambuf, consumed.
void take_ring(std::string &out) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    // ring_cont_read counts the bytes readable in one piece, so data that wraps past the end of
    // the ring takes two rounds.
    while (uint32_t n = ring_cont_read(streambuf)) {
        out.append(reinterpret_cast<char *>(streambuf.read_pos), n);
        ring_advance_read(streambuf, n);
    }
    stream_room_freed();  // as the decode thread does after a step
}

}  // namespace

TEST(Icecast, MetadataCarriesTheTitlesAndTheBodyIsTheSourceBytes) {
    if (!have_tool("icecast2")) GTEST_SKIP() << "icecast2 is not installed";
    if (!have_tool("lame") || !have_tool("sox")) GTEST_SKIP() << "sox and lame are needed for the test stream";
    std::string mp3 = test_temp_dir() + "/radio.mp3";
    ASSERT_EQ(
        run_command("sox -n -r 44100 -c 2 -b 16 -t wav - synth 8 sine 440 2>/dev/null | lame --silent -b 128 - " + mp3),
        0);
    std::vector<uint8_t> audio = read_file(mp3);
    // 8 s at 128 kbit/s come to about 128000 bytes; much less means that the encoder did not do
    // its work.
    ASSERT_GT(audio.size(), 100000u);

    Icecast ice;
    ASSERT_TRUE(ice.start()) << "icecast2 did not start";

    // The source client: mount first, send audio once the listener is in.
    socket_t src = connect_to(ice.port);
    ASSERT_NE(src, INVALID_SOCK);
    std::string put = "PUT /live.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                      base64(std::string("source:") + SOURCE_PW) +
                      "\r\nContent-Type: audio/mpeg\r\nIce-Public: 0\r\n\r\n";
    sock_send(src, put.data(), put.size());
    char reply[512];
    // One byte stays free for the zero that strstr needs.
    int rn = sock_recv(src, reply, sizeof reply - 1);
    ASSERT_GT(rn, 0);
    reply[rn] = 0;
    ASSERT_NE(std::strstr(reply, " 200 "), nullptr) << reply;

    stream_init(LOG_WARN, 2 * 1024 * 1024);
    std::string request = "GET /live.mp3 HTTP/1.0\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
    // Address and port go in network order. The last argument makes the stream stop after the
    // head, in STREAM_AWAIT_CONT, until the loop below releases it.
    stream_sock(htonl(INADDR_LOOPBACK), htons(ice.port), request.data(), request.size(), 0, true);

    // Play the control loop's part: take the head, then release the body
    // with the interval the server announced.
    std::string head;
    bool released = false;
    uint32_t metaint = 0;
    for (int i = 0; i < 500 && !released; i++) {
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            if (stream_status.state == STREAM_AWAIT_CONT) {
                head.assign(stream_status.header, stream_status.header_len);
                const char *m = find_caseless(head.c_str(), "icy-metaint:");
                // 12 is the length of "icy-metaint:", and atoi skips a blank before the number.
                if (m) metaint = static_cast<uint32_t>(std::atoi(m + 12));
                stream_status.sent_headers = true;
                // meta_next counts the audio bytes left before the next metadata block, so it
                // starts at a full interval. It has to be set before the state lets the body flow,
                // or metadata would be taken for audio.
                stream_status.meta_interval = stream_status.meta_next = metaint;
                stream_status.state = STREAM_BUFFERING;
                released = true;
                stream_wake_thread();  // as cont does
            }
            ASSERT_NE(stream_status.state, STREAM_DISCONNECTED) << "stream ended before its head";
        }
        sleep_ms(10);
    }
    ASSERT_TRUE(released) << "no response head from the server";
    ASSERT_GT(metaint, 0u) << head;

    std::atomic<bool> sent{false};
    std::thread source([&] {
        // About four times real time, with a title change at each third.
        const size_t chunk = 4096;
        for (size_t off = 0; off < audio.size(); off += chunk) {
            // off moves in steps of 4096, so the third is rounded down to such a step or it would
            // never be hit: for 130000 bytes, 43333 / 4096 * 4096 is 40960.
            if (off == (audio.size() / 3) / chunk * chunk) set_title(ice.port, "First%20Title");
            if (off == (2 * audio.size() / 3) / chunk * chunk) set_title(ice.port, "Second%20Title");
            size_t n = std::min(chunk, audio.size() - off);
            if (sock_send(src, audio.data() + off, n) <= 0) break;
            sleep_ms(60);
        }
        sent = true;
        sleep_ms(500);
        // Losing its source ends the mount, the server then closes the listener, and that ends the
        // main thread's loop.
        closesocket(src);
    });

    std::string body;
    std::vector<std::string> metas;
    StreamPhase end = STREAM_IDLE;
    for (int i = 0; i < 3000; i++) {  // bounded: 30 s
        take_ring(body);
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            // meta_send marks a block in the header buffer that nobody has taken yet. It is copied
            // before the flag is cleared, because the stream thread may then write the next block
            // over it.
            if (stream_status.meta_send) {
                metas.emplace_back(stream_status.header, stream_status.header_len);
                stream_status.meta_send = false;
                stream_wake_thread();  // as the status pass does
            }
            end = stream_status.state;
        }
        if (end <= STREAM_DISCONNECTED) break;
        sleep_ms(10);
    }
    source.join();
    // Bytes can arrive between the last take_ring in the loop and the moment the end is seen; this
    // call collects them.
    take_ring(body);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        EXPECT_EQ(stream_status.bytes, body.size()) << "metadata bytes were counted as audio";
    }
    stream_close();

    EXPECT_EQ(end, STREAM_DISCONNECTED);
    bool first = false, second = false;
    for (auto &m : metas) {
        // The titles come in different blocks, so the matches are gathered over all of them.
        first |= m.find("StreamTitle='First Title'") != std::string::npos;
        second |= m.find("StreamTitle='Second Title'") != std::string::npos;
    }
    EXPECT_TRUE(first && second) << metas.size() << " metadata blocks, none with both titles";
    // The listener joins while the source is quiet, so it gets the source's
    // bytes from the first one; the server keeps back only an unfinished
    // last block when the source leaves.
    std::string sent_bytes(audio.begin(), audio.end());
    EXPECT_EQ(sent_bytes.compare(0, body.size(), body), 0) << "body is not the source's bytes from the start";
    // The allowance is added on the left, since a subtraction of unsigned sizes could wrap.
    EXPECT_GE(body.size() + 4096, sent_bytes.size()) << "body lost more than the last block";
    EXPECT_EQ(body.find("StreamTitle="), std::string::npos) << "metadata leaked into the audio";
}
