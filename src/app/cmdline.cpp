/*
 * Turns the command line into an Options record and tells the user about values that are refused
 * or read otherwise than written. parse_command_line walks argv, hands structured values to the
 * parse_ functions, and after the last option lets check_after judge values that depend on one
 * another. The _clean functions judge the text as it was typed, while the _text functions say how
 * it was read, so a warning shows the real effect. A refusal ends parsing with CMDLINE_EXIT_ERROR;
 * a warning leaves the value in force. output_buffer_size needs the finished record, because it
 * looks at rates and resampling together.
 */
#include "app/cmdline.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"

// Searched with strstr for the text after the dash. R, u and D stand in the second list although
// they can take a value: theirs is optional, so parse_command_line looks at the next word itself
// instead of demanding one.
static const char *const OPTS_WITH_ARG = "oabcCdefmMnNpPrsSVZ";
static const char *const OPTS_WITHOUT_ARG = "ltz?WuRD";

// Must stay in descending order: parse_rates compares a candidate with the last rate it stored, so
// a larger rate placed after a smaller one would be dropped.
static const uint32_t STANDARD_RATES[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000,
                                          44100,  32000,  24000,  22050,  16000,  12000,  11025, 8000};

// What each option with a value takes, as the warnings and try: lines say it.
static const struct {
    char letter;
    // Null where the text depends on the codec table; takes() answers for those letters before it
    // gets to this table.
    const char *takes;
} TAKES[] = {
    {'s', "<server>[:<port>] with a port from 1 to 65535"},
    {'o', "<output device>, - for standard output"},
    {'a', "<latency ms>[:<exclusive 0|1>] for a device, 16|24|32 with -o -"},
    {'b', "<stream KB>:<output KB>, whole numbers"},
    {'c', nullptr},  // the codec table's names, see takes()
    {'e', nullptr},
    {'C', "whole seconds above 0"},
    {'S', "whole seconds, 0 to keep the device's stream running"},
    {'d', "<log>=<level>, logs all|plexo|stream|decode|output, levels info|debug|sdebug"},
    {'f', "<logfile>"},
    {'m', "<mac addr> as ab:cd:ef:12:34:56"},
    {'M', "<modelname>"},
    {'n', "<name>"},
    {'N', "<filename>"},
    {'r', "<maxrate>|<minrate>-<maxrate>|<rate1>,<rate2>,...[:<delay ms>], rates below 999999"},
    {'R',
     "[<recipe>:<hex flags>:<attenuation dB>:<precision>:<passband %>:<stopband %>:<phase 0-100>], "
     "recipe letters from vhmlqLIMsEX"},
    {'D', "[<delay ms>][:dop|u8|u16le|u32le|u16be|u32be|dop24|dop24_3]"},
    {'Z', "<rate>, a whole number"},
    {'V', "<control>[@<mixer device>]"},
};

// Gives the text for warnings and hints. The codec letters must be handled before the table
// search, since their entries hold null and callers print or dereference the result.
static const char *takes(char letter) {
    if (letter == 'c' || letter == 'e') {
        // Static, so that the pointer returned from it stays valid after the call; the text is put
        // together once, on first use.
        static const std::string codecs = std::string("<codec1>,<codec2>,... from ") + codec_names_text();
        return codecs.c_str();
    }
    for (const auto &t : TAKES)
        if (t.letter == letter) return t.takes;
    // An empty text, not null, marks a letter without a description. parse_command_line reads its
    // first character to choose between "needs a value" and "no such option".
    return "";
}

// Prints and returns, so the caller carries on with the value. `becomes` should be built after the
// value was parsed, because it tells what was made of it.
static void warn_value(FILE *err, char letter, const char *value, const std::string &becomes) {
    std::fprintf(err, "warning: -%c %s: taken as %s; -%c takes %s\n", letter, value, becomes.c_str(), letter,
                 takes(letter));
}

// The error and one hint, without the usage, so both stay on a small screen.
static CmdlineResult refuse(FILE *err, const std::string &error, const std::string &hint) {
    // Callers return this function's result directly, which is why it hands back the error code
    // after printing.
    std::fprintf(err, "%s\ntry: %s\n", error.c_str(), hint.c_str());
    return CMDLINE_EXIT_ERROR;
}

// Accepts digits alone: "120" passes, while "-1", "+5", " 5", "5s", an empty text and null fail.
// It does not check the size of the number, so callers that need a limit test it themselves.
static bool whole(const char *text) {
    if (!text || !*text) return false;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Keeps empty parts, unlike strtok_r: "2048:" gives "2048" and "", and an empty text gives one
// empty part. The result therefore has at least one element, and callers use parts[0] without a
// check.
static std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The separator goes in as soon as the text so far is not empty; no parts at all give an empty
// text.
static std::string join(const std::vector<std::string> &parts, const char *sep) {
    std::string text;
    for (const auto &p : parts) text += (text.empty() ? "" : sep) + p;
    return text;
}

// All of the help is one format string. Its three %s take the program name and then the codec list
// twice, in that order, and a literal percent sign has to be written as %%. The -V lines depend on
// the platform, but neither variant adds an argument.
void print_usage(FILE *out, const char *prog) {
    std::fprintf(
        out,
        "Quorvel v" QUORVEL_VERSION
        ", Copyright 2024 the Quorvel developers. See -t for license terms\n"
        "Usage: %s [options]\n"
        "  -s <server>[:<port>]\tConnect to specified server, otherwise uses autodiscovery to find server\n"
        "  -o <output device>\tSpecify output device, default \"default\", - = output to stdout\n"
        "  -l \t\t\tList output devices\n"
        "  -a <l>:<e>\t\tSpecify Portaudio params to open output device, l = target latency in ms, e = use exclusive "
        "mode for WASAPI (0|1)\n"
        "  -a <f>\t\tSpecify sample format (16|24|32) of output file when using -o - to output samples to stdout "
        "(interleaved little endian only)\n"
        "  -b <stream>:<output>\tSpecify internal Stream and Output buffer sizes in Kbytes\n"
        "  -c <codec1>,<codec2>\tRestrict codecs to those specified, otherwise load all available codecs; known "
        "codecs: %s\n"
        "  \t\t\tCodecs are reported to the server in the order listed, so the server prefers the first ones.\n"
        "  -C <timeout>\t\tClose output device when idle after timeout seconds, default is to keep it open while "
        "player is 'on'\n"
        "  -S <seconds>\t\tStop the output device's stream after the output has been idle for seconds, default 5, 0 = "
        "keep it running\n"
        "  -d <log>=<level>\tSet logging level, logs: all|plexo|stream|decode|output, level: info|debug|sdebug (debug "
        "with a line for every block of audio)\n"
        "  -e <codec1>,<codec2>\tExplicitly exclude native support of one or more codecs; known codecs: %s\n"
        "  -f <logfile>\t\tWrite debug to logfile\n"
        "  -m <mac addr>\t\tSet mac address, format: ab:cd:ef:12:34:56\n"
        "  -M <modelname>\tSet the quorvel player model name sent to the server (default: Quorvel)\n"
        "  -n <name>\t\tSet the player name\n"
        "  -N <filename>\t\tStore player name in filename to allow server defined name changes to be shared between "
        "servers (not supported with -n)\n"
        "  -W\t\t\tRead wave and aiff format from header, ignore server parameters\n"
        "  -r <rates>[:<delay>]\tSample rates supported, allows output to be off when quorvel is started; rates = "
        "<maxrate>|<minrate>-<maxrate>|<rate1>,<rate2>,<rate3>; delay = optional delay switching rates in ms\n"
        "  -R [params]\t\tResample (-u is the same), params = "
        "<recipe>:<flags>:<attenuation>:<precision>:<passband_end>:<stopband_start>:<phase_response>,\n"
        "  \t\t\t recipe = (v|h|m|l|q)(L|I|M)(s) [E|X], E = exception - resample only if native rate not supported, X "
        "= async - resample to max rate for device, otherwise to max sync rate\n"
        "  \t\t\t flags = num in hex,\n"
        "  \t\t\t attenuation = attenuation in dB to apply (default is -1db if not explicitly set),\n"
        "  \t\t\t precision = number of bits precision (NB. HQ = 20. VHQ = 28),\n"
        "  \t\t\t passband_end = number in percent (0dB pt. bandwidth to preserve. nyquist = 100%%),\n"
        "  \t\t\t stopband_start = number in percent (Aliasing/imaging control. > passband_end),\n"
        "  \t\t\t phase_response = 0-100 (0 = minimum / 50 = linear / 100 = maximum)\n"
        "  -D [delay]\t\tOutput device supports DSD over PCM (DoP), delay = optional delay switching between PCM and "
        "DoP in ms\n"
#ifdef _WIN32
        "  -V <control>\t\tSet the volume with the endpoint volume of the output device (any control name, "
        "[@<endpoint name>]); the samples stay at full scale\n"
#else
        "  -V <control>\t\tSet the volume with this mixer control of the output device (ALSA simple element, [@<mixer "
        "device>]); the samples stay at full scale\n"
#endif
        "  -Z <rate>\t\tReport rate to server in helo as the maximum sample rate we can support\n"
        "  -t \t\t\tLicense terms\n"
        "  -h, -?, --help\tDisplay this help text\n"
        "  --version\t\tPrint the version\n"
        "\n"
        "Build options: " PLATFORM_BUILD_NAME " PORTAUDIO RESAMPLE FFMPEG OPUS DSD SSL LINKALL\n\n",
        prog, codec_usage_names(), codec_usage_names());
}

// The text itself is the format string, so a percent sign added to it would have to be doubled.
void print_license(FILE *out) {
    std::fprintf(out, "Quorvel v" QUORVEL_VERSION
                      ", Copyright 2024 the Quorvel developers\n\n"
                      "This program is free software: you can redistribute it and/or modify\n"
                      "it under the terms of the GNU General Public License as published by\n"
                      "the Free Software Foundation, either version 3 of the License, or\n"
                      "(at your option) any later version.\n\n"
                      "This program is distributed in the hope that it will be useful,\n"
                      "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
                      "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
                      "GNU General Public License for more details.\n\n"
                      "You should have received a copy of the GNU General Public License\n"
                      "along with this program.  If not, see <https://www.gnu.org/licenses/>.\n\n"
                      "The player links libmad and libfaad2, which are licensed under the GPL.\n");
}

// LOG_WARN stands for "not a level word" here. The word "warn" is thus refused like an unknown
// one, and parse_debug relies on that.
static LogLevel level_from_word(const char *word) {
    if (!std::strcmp(word, "info")) return LOG_INFO;
    if (!std::strcmp(word, "debug")) return LOG_DEBUG;
    if (!std::strcmp(word, "sdebug")) return LOG_SDEBUG;
    return LOG_WARN;
}

// Tells parse_debug_option which message fits: a part is missing, the log is unknown, or the level
// is unknown. The log is checked first, so when both are wrong the log is the one reported.
enum DebugParse { DEBUG_OK, DEBUG_MISSING, DEBUG_NO_LOG, DEBUG_NO_LEVEL };

// -d name=level, applied only when both parts name something that exists.
static DebugParse parse_debug(const char *arg, Options &o, std::string &name_out, std::string &word_out) {
    std::string text(arg);  // the error message shows the argument uncut
    char *save = nullptr;
    // strtok_r skips leading separators, so "=info" yields the name "info" and no word, which
    // counts as a missing part. "all=info" yields "all" and "info".
    char *name = strtok_r(text.data(), "=", &save);
    char *word = name ? strtok_r(nullptr, "=", &save) : nullptr;
    if (!name || !word) return DEBUG_MISSING;
    name_out = name;
    word_out = word;
    bool all = !std::strcmp(name, "all");
    static const char *const logs[] = {"plexo", "stream", "decode", "output"};
    if (!all && std::none_of(std::begin(logs), std::end(logs), [&](const char *l) { return !std::strcmp(l, name); }))
        return DEBUG_NO_LOG;
    LogLevel level = level_from_word(word);
    // Both parts have been checked by now and nothing has been stored yet, so a refused argument
    // leaves the earlier log levels as they were.
    if (level == LOG_WARN) return DEBUG_NO_LEVEL;
    if (all || !std::strcmp(name, "plexo")) o.log_plexo = level;
    if (all || !std::strcmp(name, "stream")) o.log_stream = level;
    if (all || !std::strcmp(name, "decode")) o.log_decode = level;
    if (all || !std::strcmp(name, "output")) o.log_output = level;
    return DEBUG_OK;
}

// Cuts `arg` in place and stores the pieces as hexadecimal bytes. With fewer than six pieces the
// remaining bytes of o.mac keep their earlier values; pieces after the sixth are ignored.
static void parse_mac(char *arg, Options &o) {
    // The address is left unchanged for this prefix. The caller knows of this case and adds no
    // second message.
    if (!std::strncmp(arg, "00:04:20", 8)) {
        LOGE("ignoring mac address from hardware player range 00:04:20:**:**:**");
        return;
    }
    char *save = nullptr;
    char *piece = strtok_r(arg, ":", &save);
    for (int i = 0; i < 6 && piece; i++) {
        o.mac[i] = static_cast<uint8_t>(std::strtol(piece, nullptr, 16));
        piece = strtok_r(nullptr, ":", &save);
    }
}

// Reads a comma list or a range, and an optional delay after the colon. It leaves o.rates in
// descending order without duplicates and with zeros behind the last rate; rates_text and
// output_buffer_size depend on that order. The argument is cut in place.
static void parse_rates(char *arg, Options &o) {
    char *rates = next_token(arg, ':');
    char *delay = next_token(nullptr, ':');
    if (delay) o.rate_delay_ms = static_cast<uint32_t>(std::atoi(delay));

    // Clears rates left by an earlier -r and supplies the zero that ends a list shorter than the
    // array.
    std::fill(std::begin(o.rates), std::end(o.rates), 0u);
    if (rates && std::strchr(rates, ',')) {
        uint32_t list[MAX_SUPPORTED_RATES];
        int n = 0;
        // The loop bound keeps `list` from overflowing. A skipped token uses up one of the turns
        // too, and items beyond MAX_SUPPORTED_RATES are not read; rates_clean makes the caller
        // warn about such a list.
        for (int i = 0; i < MAX_SUPPORTED_RATES; i++) {
            char *tok = next_token(i == 0 ? rates : nullptr, ',');
            if (!tok) continue;
            long v = std::atol(tok);
            if (v < 0 || v >= 999999) continue;
            list[n++] = static_cast<uint32_t>(v);
        }
        // std::unique removes neighbouring duplicates only, so the sort has to come first:
        // 44100,96000,96000 becomes 96000,96000,44100 and then 96000,44100.
        std::sort(list, list + n, [](uint32_t a, uint32_t b) { return a > b; });
        n = static_cast<int>(std::unique(list, list + n) - list);
        std::copy(list, list + n, o.rates);
    } else {
        char *first = rates ? next_token(rates, '-') : nullptr;
        char *second = rates ? next_token(nullptr, '-') : nullptr;
        // With two numbers the second is the maximum, with one number that one is, and with none
        // the highest standard rate is used.
        uint32_t max = second  ? static_cast<uint32_t>(std::atol(second))
                       : first ? static_cast<uint32_t>(std::atol(first))
                               : 768000;
        uint32_t min = (first && second) ? static_cast<uint32_t>(std::atol(first)) : 0;
        // Lets a range be written either way round: 96000-44100 means the same as 44100-96000.
        if (max < min) std::swap(max, min);
        int n = 0;
        // The maximum is stored as given, even when it is not a standard rate, and the loop below
        // needs this first entry to compare with. For 44100-96000 the result is 96000, 88200,
        // 48000, 44100.
        o.rates[n++] = max;
        for (uint32_t r : STANDARD_RATES) {
            if (n >= MAX_SUPPORTED_RATES) break;
            // Strictly smaller, so that a maximum which is itself a standard rate is not stored
            // twice.
            if (r < o.rates[n - 1] && r >= min) o.rates[n++] = r;
        }
    }
}

// Shared by the parser, the check and the warning text, so a format added here is known to all
// three.
static const struct {
    const char *name;
    DsdFormat format;
} DSD_NAMES[] = {{"dop", DOP},          {"u8", DSD_U8},        {"u16le", DSD_U16_LE}, {"u32le", DSD_U32_LE},
                 {"u16be", DSD_U16_BE}, {"u32be", DSD_U32_BE}, {"dop24", DOP_S24_LE}, {"dop24_3", DOP_S24_3LE}};

// Cuts `arg` in place. The caller sets o.dsd_format to DOP beforehand, and that stays in force
// when the format is absent or matches no name.
static void parse_dsd(char *arg, Options &o) {
    char *delay = next_token(arg, ':');
    char *format = next_token(nullptr, ':');
    // A delay left out resets the value to 0 rather than keeping one from an earlier -D.
    o.dsd_delay_ms = delay ? static_cast<uint32_t>(std::atoi(delay)) : 0;
    if (!format) return;
    for (const auto &n : DSD_NAMES)
        if (!std::strcmp(format, n.name)) o.dsd_format = n.format;
}

// The checks below say what a value that is not what its option takes was
// read as; they leave the value's effect as the rules give it.

static bool port_ok(const char *server) {
    // Splitting works on a writable copy, so the caller can still show and store the whole
    // argument.
    std::string text(server);
    char *host, *port;
    split_server_address(text.data(), &host, &port);
    if (!port) return true;
    // The length test comes before the conversion and keeps the number small enough for atol.
    // "00080" passes as 80, while "99999" has an allowed length but fails the upper limit.
    return whole(port) && std::strlen(port) <= 5 && std::atol(port) >= 1 && std::atol(port) <= 65535;
}

// An IPv6 address that names no IPv4 host: the player could never reach it.
static bool ipv6_unreachable(const char *server) {
    std::string text(server);
    char *host, *port;
    split_server_address(text.data(), &host, &port);
    uint32_t addr;
    // A colon still in the host after the port was split off marks an IPv6 address. Names and IPv4
    // addresses have none, so they are not resolved here.
    return std::strchr(host, ':') && !resolve_ipv4(host, &addr);
}

// Empty parts are fine because they keep the default: "2048:" and ":3445" pass, "2048k" and
// "1:2:3" do not.
static bool buffers_clean(const std::string &arg) {
    auto parts = split(arg, ':');
    return parts.size() <= 2 &&
           std::all_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty() || whole(p.c_str()); });
}

// Describes the sizes in `o`, so it has to be called after they were stored. An output size of 0
// is told as "computed", in line with output_buffer_size.
static std::string buffers_text(const Options &o) {
    return "stream buffer " + std::to_string(o.stream_buf_size / 1024) + " KB, output buffer " +
           (o.output_buf_size ? std::to_string(o.output_buf_size / 1024) + " KB" : std::string("computed at start-up"));
}

// Mirrors the way parse_rates reads its argument; a change to one of them calls for the same
// change in the other.
static bool rates_clean(const std::string &arg) {
    auto parts = split(arg, ':');
    if (parts.size() > 2 || (parts.size() == 2 && !parts[1].empty() && !whole(parts[1].c_str()))) return false;
    bool list = parts[0].find(',') != std::string::npos;
    auto pieces = split(parts[0], list ? ',' : '-');
    // Counts what the parser would leave unread: a list may have up to MAX_SUPPORTED_RATES items,
    // a range two ends. "44100-48000-96000" has three pieces and fails.
    if (pieces.size() > (list ? size_t{MAX_SUPPORTED_RATES} : size_t{2})) return false;
    return std::all_of(pieces.begin(), pieces.end(), [&](const std::string &p) {
        // The limit of 999999 applies to list items alone, since parse_rates does not drop larger
        // numbers from a range.
        return p.empty() || (whole(p.c_str()) && (!list || std::atol(p.c_str()) < 999999));
    });
}

static std::string rates_text(const Options &o) {
    std::string text;
    // Stops at the first zero or at the end of the array, because a full list has no zero behind
    // it.
    for (int i = 0; i < MAX_SUPPORTED_RATES && o.rates[i]; i++) text += (i ? "," : "") + std::to_string(o.rates[i]);
    text = text.empty() ? "no rates (the device's own are used)" : "rates " + text;
    if (o.rate_delay_ms) text += ", switch delay " + std::to_string(o.rate_delay_ms) + " ms";
    return text;
}

static bool mac_clean(const std::string &arg) {
    std::vector<std::string> pieces;
    // Empty pieces are dropped because strtok_r in parse_mac skips them too: "ab::cd" is two
    // pieces to both.
    for (auto &p : split(arg, ':'))
        if (!p.empty()) pieces.push_back(p);
    return pieces.size() <= 6 && std::all_of(pieces.begin(), pieces.end(), [](const std::string &p) {
               // Two hex digits are the most that fit in a byte; "abc" would be stored as bc.
               // Fewer than six pieces count as clean.
               return p.size() <= 2 && p.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
           });
}

static std::string mac_text(const uint8_t mac[6]) {
    // Six pairs of digits, five colons and the closing zero make 18 characters.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

static bool dsd_clean(const std::string &arg) {
    auto parts = split(arg, ':');
    if (parts.size() > 2 || (!parts[0].empty() && !whole(parts[0].c_str()))) return false;
    // An empty format is accepted, since it leaves DoP in force.
    return parts.size() < 2 || parts[1].empty() ||
           std::any_of(std::begin(DSD_NAMES), std::end(DSD_NAMES), [&](const auto &n) { return parts[1] == n.name; });
}

static std::string dsd_text(const Options &o) {
    // Used when the table has no entry for the stored format.
    const char *name = "dop";
    for (const auto &n : DSD_NAMES)
        if (n.format == o.dsd_format) name = n.name;
    return std::string(name) + " with a switch delay of " + std::to_string(o.dsd_delay_ms) + " ms";
}

// A sign, digits and at most one point: what the resampler reads in full.
static bool plain_number(const std::string &text) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    bool digit = false, point = false;
    for (; i < text.size(); i++) {
        if (text[i] >= '0' && text[i] <= '9')
            digit = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    // At least one digit is needed, so "", "-" and "." are not numbers. An exponent is not
    // accepted either: "1e3" fails at the letter.
    return digit;
}

// What the resampler makes of a field it cannot read in full: the number it
// starts with, else 0.
static double leading_number(const std::string &text) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Keeps strtod from accepting words such as "inf" and "nan" or skipping leading blanks; these
    // give 0. "20bits" gives 20.
    if (i >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) return 0;
    return std::strtod(text.c_str(), nullptr);
}

// The resampler's fields that it reads otherwise than written, in words.
static std::vector<std::string> resample_faults(const std::string &arg) {
    // Indexed by field position like `units`, so both arrays must keep the order of the -R fields.
    static const char *const names[] = {"recipe", "flags", "attenuation", "precision", "passband", "stopband", "phase"};
    static const char *const units[] = {"", "", " dB", " bits", " %", " %", ""};
    std::vector<std::string> faults;
    auto fields = split(arg, ':');
    for (size_t i = 0; i < fields.size() && i < 7; i++) {
        const std::string &f = fields[i];
        // An empty field means "not set", as in "v::3", and is no fault.
        if (f.empty()) continue;
        char text[64];
        if (i == 0) {
            std::string kept, odd;
            // Sorts the letters into known and unknown ones. For "vLz" the fault names the recipe
            // "vL" and says that "z" means nothing.
            for (char c : f) (std::strchr("vhmlqLIMsEX", c) ? kept : odd) += c;
            if (!odd.empty()) {
                std::string fault = "recipe \"";
                fault += kept;
                fault += "\" (\"";
                fault += odd;
                fault += "\" means nothing)";
                faults.push_back(fault);
            }
        } else if (i == 1) {
            if (f.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                // strtoul stops at the first character that is no hex digit, so "1g" is reported
                // as 0x1. A 0x prefix is read as well, but still leads to a warning because x is
                // not in the allowed set.
                std::snprintf(text, sizeof text, "flags 0x%lx", std::strtoul(f.c_str(), nullptr, 16));
                faults.push_back(text);
            }
        } else if (!plain_number(f)) {
            std::snprintf(text, sizeof text, "%s %g%s", names[i], leading_number(f), units[i]);
            faults.push_back(text);
        } else if (i == 2 && std::strtod(f.c_str(), nullptr) < 0) {
            faults.push_back("attenuation 1 dB (a gain is not taken)");
        }
    }
    if (fields.size() > 7) faults.push_back("nothing after the 7th field");
    return faults;
}

// Compares whole words, in contrast to codecs_found; the table ends with a null pointer.
static bool is_codec_name(const std::string &word) {
    for (const char *const *n = codec_names(); *n; n++)
        if (word == *n) return true;
    return false;
}

// The codec names found in a -c or -e text, the way the registry finds them.
static std::string codecs_found(const char *text) {
    std::vector<std::string> found;
    // A name counts wherever it occurs in the text, even inside a longer word, and the result
    // follows the order of the table, not that of the text.
    for (const char *const *n = codec_names(); *n; n++)
        if (std::strstr(text, *n)) found.push_back(*n);
    return found.empty() ? std::string("none") : join(found, ",");
}

// Stray commas are harmless, so empty words pass. A word that merely contains a codec name fails,
// and the warning then lists what was found in it.
static bool codecs_clean(const char *text) {
    auto words = split(text, ',');
    return std::all_of(words.begin(), words.end(), [](const std::string &w) { return w.empty() || is_codec_name(w); });
}

// The same option has two meanings: a sample size for standard output, or latency and exclusive
// mode for a device. The caller must therefore know the final output device.
static bool output_params_clean(const char *params, bool to_stdout) {
    std::string text(params);
    if (to_stdout) return text == "16" || text == "24" || text == "32";
    auto parts = split(text, ':');
    return parts.size() <= 2 && (parts[0].empty() || whole(parts[0].c_str())) &&
           (parts.size() < 2 || parts[1].empty() || parts[1] == "0" || parts[1] == "1");
}

static std::string output_params_text(const char *params, bool to_stdout) {
    std::string text(params);
    // Anything but 16 and 24 is read as 32, so "-a 8 -o -" is reported as 32-bit samples.
    if (to_stdout) return text == "16" || text == "24" ? text + "-bit samples" : std::string("32-bit samples");
    auto parts = split(text, ':');
    // A latency of 0, an empty part and text without a leading number all give 0, which stands for
    // the device's own latency.
    unsigned long latency = std::strtoul(parts[0].c_str(), nullptr, 10);
    std::string t = latency ? "latency " + std::to_string(latency) + " ms" : std::string("the device's own latency");
    if (parts.size() >= 2 && !parts[1].empty())
        t += ", exclusive mode " + std::string(std::strtol(parts[1].c_str(), nullptr, 10) == 1 ? "on" : "off");
    return t;
}

// After all options are read: the values whose meaning depends on others.
static CmdlineResult check_after(const Options &o, FILE *err) {
    // Tested here and not in the option loop, because the two options may come in either order.
    if (o.name && o.name_file)
        return refuse(err, "-n and -N option should not be used at same time",
                      "-N <file> alone (the name is read from and kept in the file), or -n <name> alone");
    // Decided after the loop so that -a is judged correctly even when -o follows it.
    bool to_stdout = !std::strcmp(o.output_device, "-");
    if (o.output_params && !output_params_clean(o.output_params, to_stdout))
        warn_value(err, 'a', o.output_params, output_params_text(o.output_params, to_stdout));
    // Comes before the two codec warnings, so a selection that leaves nothing is refused at once.
    // include_codecs is null without -c; exclude_codecs must not be null, since it is dereferenced
    // below.
    if (!codecs_left(o.include_codecs, o.exclude_codecs)) {
        std::string given = o.include_codecs ? std::string("-c ") + o.include_codecs : "";
        if (*o.exclude_codecs) given += (given.empty() ? "-e " : " -e ") + std::string(o.exclude_codecs);
        return refuse(err, "Option error: " + given + ": leaves no codec to decode with",
                      std::string("-c with codecs from ") + codec_names_text() +
                          ", or -e that keeps one; without -c and -e every codec is used");
    }
    if (o.include_codecs && !codecs_clean(o.include_codecs))
        warn_value(err, 'c', o.include_codecs, "the codecs " + codecs_found(o.include_codecs));
    if (!codecs_clean(o.exclude_codecs))
        warn_value(err, 'e', o.exclude_codecs, "excluding " + codecs_found(o.exclude_codecs));
    return CMDLINE_RUN;
}

// -b <stream KB>:<output KB>.
static CmdlineResult parse_buffers_option(char *arg, const std::string &given, Options &o, FILE *err) {
    // Cuts `arg` in place; `given` is the uncut text for the messages.
    char *stream = next_token(arg, ':');
    char *output = next_token(nullptr, ':');
    static const char *const hint =
        "-b <stream KB>:<output KB>, for example -b 2048:3445; leave a part out to keep its default";
    // Sizes are kept in 32 bits of bytes.
    const long most_kb = 4194303;
    for (const char *part : {stream, output}) {
        if (!part) continue;
        bool number = part[0] >= '0' && part[0] <= '9';
        // An unreadable stream size is refused, but an output size that starts with no digit
        // passes on to the warning at the end.
        if (part == stream && !number)
            return refuse(err, "Option error: -b " + given + ": the stream size \"" + part + "\" is not a number of KB",
                          hint);
        // 4194303 KB are 4294966272 bytes, just under 2^32; one KB more would wrap to 0 in the
        // 32-bit field.
        if (number && std::atol(part) > most_kb)
            return refuse(
                err, "Option error: -b " + given + ": " + part + " KB is more than " + std::to_string(most_kb) + " KB",
                hint);
    }
    // A part left out keeps the size already in `o`, whether that is the default or comes from an
    // earlier -b.
    if (stream) o.stream_buf_size = static_cast<uint32_t>(std::atol(stream)) * 1024;
    if (output) o.output_buf_size = static_cast<uint32_t>(std::atol(output)) * 1024;
    // No stream starts in an empty stream buffer; an output size of 0 means "computed".
    if (stream && !o.stream_buf_size)
        return refuse(err, "Option error: -b " + given + ": a stream buffer of 0 KB holds no stream", hint);
    // Comes after the assignments, as buffers_text reads the sizes from `o`.
    if (!buffers_clean(given)) warn_value(err, 'b', given.c_str(), buffers_text(o));
    return CMDLINE_RUN;
}

// -d <log>=<level>.
static CmdlineResult parse_debug_option(char *arg, Options &o, FILE *err) {
    std::string name, word;
    // parse_debug works on its own copy, so `arg` is still whole for the messages below.
    DebugParse parse = parse_debug(arg, o, name, word);
    switch (parse) {
    case DEBUG_OK: break;
    case DEBUG_MISSING:
        return refuse(err, std::string("Debug settings error: -d ") + arg + ": needs a log and a level",
                      "-d <log>=<level>, for example -d all=info");
    case DEBUG_NO_LOG:
    case DEBUG_NO_LEVEL: {
        bool log = parse == DEBUG_NO_LOG;
        return refuse(err,
                      std::string("Debug settings error: -d ") + arg + (log ? ": no log named " : ": no level named ") +
                          (log ? name : word),
                      std::string("-d ") + takes('d'));
    }
    }
    return CMDLINE_RUN;
}

// Fills `o` and says how to go on. Values such as the output device, the codec lists and the name
// are kept as pointers into argv, so argv has to live as long as `o`. On an error `o` may already
// hold the options read before it.
CmdlineResult parse_command_line(int argc, char **argv, Options &o, FILE *out, FILE *err) {
    const char *prog = argc > 0 ? argv[0] : "quorvel";
    int i = 1;
    // A lone "-" or a word without a dash ends the loop, and whatever is left is refused below.
    while (i < argc && std::strlen(argv[i]) >= 2 && argv[i][0] == '-') {
        const char *opt = argv[i] + 1;
        char *arg = nullptr;
        // The words every program answers, before the letters are matched.
        if (!std::strcmp(opt, "h") || !std::strcmp(opt, "-help")) {
            print_usage(out, prog);
            return CMDLINE_EXIT_OK;
        }
        if (!std::strcmp(opt, "-version")) {
            std::fprintf(out, "Quorvel v" QUORVEL_VERSION "\n");
            return CMDLINE_EXIT_OK;
        }
        // The value is taken whatever it starts with, which makes "-o -" work for standard output.
        // From here on `i` points past the option and its value.
        if (std::strstr(OPTS_WITH_ARG, opt) && i + 1 < argc) {
            arg = argv[i + 1];
            i += 2;
        } else if (std::strstr(OPTS_WITHOUT_ARG, opt)) {
            i += 1;
        } else {
            // Reached by an unknown option or by a known one at the end of the line whose value is
            // missing; the hint is chosen accordingly.
            bool needs_value = std::strstr(OPTS_WITH_ARG, opt) && *takes(opt[0]);
            return refuse(err,
                          std::string("Option error: -") + opt + (needs_value ? ": needs a value" : ": no such option"),
                          needs_value ? std::string("-") + opt[0] + " " + takes(opt[0])
                                      : std::string(prog) + " -h lists the options");
        }
        // -R and -D take the next word only when it is not an option.
        char *optional = (i < argc && argv[i][0] != '-') ? argv[i] : nullptr;
        // The parsers below cut their argument in place; warnings show it whole.
        const std::string given = arg ? arg : optional ? optional : "";

        switch (opt[0]) {
        case 's':
            // Both address checks come before the assignment, so a refused server is not stored.
            if (!port_ok(arg))
                return refuse(err,
                              std::string("Option error: -s ") + arg + ": the port is not a number from 1 to 65535",
                              "-s <server>[:<port>], for example -s 192.168.1.10 or -s 192.168.1.10:3483");
            if (ipv6_unreachable(arg))
                return refuse(err,
                              std::string("Option error: -s ") + arg +
                                  ": the player connects over IPv4 only, and this IPv6 address names no IPv4 host",
                              "-s <server>[:<port>] with the server's IPv4 address or name; [::1] and "
                              "[::ffff:<IPv4 address>] are taken as their IPv4 host");
            o.server = arg;
            break;
        case 'o': o.output_device = arg; break;
        case 'a': o.output_params = arg; break;
        case 'c': o.include_codecs = arg; break;
        case 'e': o.exclude_codecs = arg; break;
        case 'f': o.log_file = arg; break;
        case 'M': o.model_name = arg; break;
        case 'n': o.name = arg; break;
        case 'N': o.name_file = arg; break;
        case 'W': o.read_wav_header = true; break;
        case 'Z':
            o.max_sample_rate = static_cast<uint32_t>(std::atol(arg));
            if (!whole(arg))
                warn_value(err, 'Z', arg,
                           o.max_sample_rate ? std::to_string(o.max_sample_rate)
                                             : std::string("0: the device's highest rate is reported"));
            break;
        case 'm':
            parse_mac(arg, o);
            // compare gives 0 for the prefix parse_mac has already complained about, which keeps
            // it from being reported twice.
            if (given.compare(0, 8, "00:04:20") && !mac_clean(given))
                warn_value(err, 'm', given.c_str(), mac_text(o.mac));
            break;
        case 'r':
            parse_rates(arg, o);
            if (!rates_clean(given)) warn_value(err, 'r', given.c_str(), rates_text(o));
            break;
        case 'b':
            // The message has been printed by then, so just the error code is passed on.
            if (parse_buffers_option(arg, given, o, err) != CMDLINE_RUN) return CMDLINE_EXIT_ERROR;
            break;
        case 'V': o.mixer_control = arg; break;
        case 'C': {
            long secs = std::atol(arg);
            // The value is kept in milliseconds: "-C 30" stores 30000. Zero or less leaves the
            // timeout unset by this option.
            if (secs > 0) o.idle_timeout_ms = static_cast<uint32_t>(secs) * 1000;
            if (!whole(arg))
                warn_value(err, 'C', arg,
                           secs > 0 ? std::to_string(secs) + " s" : std::string("0: the device stays open while idle"));
            break;
        }
        case 'S': {
            long secs = std::atol(arg);
            // Unlike -C, a value of 0 is stored, because it turns off a stop that is on by
            // default.
            o.stop_when_idle_ms = secs > 0 ? static_cast<uint32_t>(secs) * 1000 : 0;
            if (!whole(arg))
                warn_value(
                    err, 'S', arg,
                    secs > 0 ? std::to_string(secs) + " s" : std::string("0: the device's stream keeps running"));
            break;
        }
        case 'd':
            if (parse_debug_option(arg, o, err) != CMDLINE_RUN) return CMDLINE_EXIT_ERROR;
            break;
        case 'R':
        case 'u':
            o.resample = true;
            // An empty text rather than null when no parameters follow.
            o.resample_params = optional ? optional : "";
            if (optional) {
                // Steps over the optional value, which the general code above did not count.
                // Without it the next round would meet the value and end the loop.
                i++;
                auto faults = resample_faults(given);
                if (!faults.empty()) warn_value(err, 'R', optional, join(faults, ", "));
            }
            break;
        case 'D':
            // Set before parsing, so that -D alone, or with nothing but a delay, means DoP.
            o.dsd_format = DOP;
            if (optional) {
                parse_dsd(optional, o);
                i++;
                if (!dsd_clean(given)) warn_value(err, 'D', given.c_str(), dsd_text(o));
            }
            break;
        // Returns at once: options after -l are not read and check_after does not run.
        case 'l': return CMDLINE_LIST_DEVICES;
        case 't': print_license(out); return CMDLINE_EXIT_OK;
        case '?': print_usage(out, prog); return CMDLINE_EXIT_OK;
        default: std::fprintf(err, "Arg error: %s\n", i < argc ? argv[i] : ""); break;
        }
    }
    // Catches values with unquoted spaces: "-n living room" stores "living" and stops at "room".
    if (i < argc)
        return refuse(err, std::string("Error: command line argument error: \"") + argv[i] + "\" follows no option",
                      "every value follows its option, as in -n kitchen (quote a value with spaces)");
    return check_after(o, err);
}

uint32_t output_buffer_size(const Options &o) {
    // An explicit size is used as it is, without the resampling factor; 0 means that none was
    // given.
    if (o.output_buf_size) return o.output_buf_size;
    uint32_t size = OUTPUT_BUF_DEFAULT;
    if (o.resample) {
        // rates[0] is the highest rate, because parse_rates sorts them in descending order. 192000
        // / 44100 gives 4, 8000 gives 0 and is raised to 1, and 768000 gives 17 and is cut to 8.
        // Without given rates the largest factor is used.
        uint32_t factor = o.rates[0] ? std::clamp(o.rates[0] / 44100, 1u, 8u) : 8;
        size *= factor;
    }
    return size;
}
