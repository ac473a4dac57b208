/*
 * Runs external tools through the shell and passes their output through files in a temporary
 * directory that lasts as long as the process. A reference decode probes the channel count first,
 * has ffmpeg write raw samples to a scratch file, then reads that back and reshapes it to stereo.
 * A failed probe or decode gives an empty vector, so callers must check for one before comparing.
 */
#include "support/media.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

std::string test_temp_dir() {
    // Constructed before the exit handler is registered, so the handler runs while this string
    // still exists.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/quorvel-test-XXXXXX";
        const char *made = mkdtemp(tmpl);
        // When mkdtemp fails, the shared /tmp is used and no cleanup is registered, since removing
        // it would delete other programs' files.
        dir = made ? made : "/tmp";
        // Each test process makes its own directory: leave none behind.
        if (made)
            std::atexit([] {
                std::error_code ec;
                fs::remove_all(dir, ec);
            });
    }
    return dir;
}

int run_command(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    if (rc == -1) return -1;
    // Exit status 3 returns 3; death by signal 9 returns 137, as shells report it.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

bool have_tool(const std::string &name) {
    const char *path = std::getenv("PATH");
    if (!path || name.empty()) return false;
    std::string all = path;
    size_t start = 0;
    // With `<=`, a trailing empty entry still counts: "/bin:" gives "/bin", then "" at start 5,
    // searched as the current directory.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        if (dir.empty()) dir = ".";
        dir += '/';
        dir += name;
        if (access(dir.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

static std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote can't be escaped inside single quotes, so it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

static int probe_channels(const std::string &path) {
    std::string out = test_temp_dir() + "/probe-" + std::to_string(getpid()) + ".txt";
    std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 " +
                      shell_quote(path) + " > " + shell_quote(out) + " 2>/dev/null";
    if (run_command(cmd) != 0) return 0;
    std::vector<uint8_t> text = read_file(out);
    std::remove(out.c_str());
    // atoi needs a terminator; empty output then reads as 0, which the decoder treats as failure.
    text.push_back(0);
    return std::atoi(reinterpret_cast<const char *>(text.data()));
}

std::vector<int32_t> reference_decode_s32(const std::string &path) {
    int channels = probe_channels(path);
    if (channels < 1) return {};
    static int serial = 0;
    std::string out = test_temp_dir() + "/ref-" + std::to_string(serial++) + ".s32";
    // Native channel layout and rate: ffmpeg's own remixing would scale a mono channel.
    std::string cmd = "ffmpeg -nostdin -v error -y -i " + shell_quote(path) + " -map 0:a:0 -f s32le -c:a pcm_s32le " +
                      shell_quote(out);
    if (run_command(cmd) != 0) return {};
    std::vector<uint8_t> raw = read_file(out);
    std::remove(out.c_str());
    // Rounds down, dropping a partial last frame: 1000 bytes of 6-channel audio give 41 frames.
    size_t frames = raw.size() / (4u * channels);
    std::vector<int32_t> pcm;
    pcm.reserve(frames * 2);
    for (size_t f = 0; f < frames; f++) {
        int32_t ch[2];
        for (int c = 0; c < 2; c++) {
            // Mono fills both sides from channel 0; beyond two channels, only the first two are
            // kept.
            int src = c < channels ? c : 0;
            std::memcpy(&ch[c], raw.data() + (f * channels + src) * 4, 4);
        }
        pcm.push_back(ch[0]);
        pcm.push_back(ch[1]);
    }
    return pcm;
}

std::string testdata_dir() {
    std::error_code ec;
    // The sources are compiled with absolute paths: tests/support/media.cpp under the repo root.
    fs::path here(__FILE__);
    std::vector<fs::path> candidates;
    if (here.is_absolute())
        candidates.push_back(here.parent_path().parent_path().parent_path() / ".." / "shared" / "testdata");
    fs::path cwd = fs::current_path(ec);
    for (int up = 0; up < 5 && !cwd.empty(); up++) {
        candidates.push_back(cwd / ".." / "shared" / "testdata");
        // The root is its own parent, so climbing stops there.
        if (cwd == cwd.parent_path()) break;
        cwd = cwd.parent_path();
    }
    for (const fs::path &p : candidates) {
        if (fs::is_directory(p, ec)) return fs::canonical(p, ec).string();
    }
    return "";
}
