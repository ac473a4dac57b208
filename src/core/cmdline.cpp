/*
 * Turns the argument vector into the Options record the rest of the program reads, and prints the
 * usage and license texts. parse_command_line walks the words once, stores simple values directly
 * and hands compound arguments to a parser of their own, which splits the text and writes its
 * fields into the same record. A later option therefore overwrites what an earlier one set. The
 * result tells the caller to run, list devices or exit. output_buffer_size is meant for
 * afterwards, since it depends on the finished rates and resample settings.
 */
#include "core/cmdline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

static LogLevel &loglevel = loglevel_plexo;

// Letters here use up the next word whatever it looks like, which is how "-o -" gets its lone
// dash. Without a next word they fail both tests in parse_command_line and end as an option error.
static const char *const OPTS_WITH_ARG = "oabcCdefmMnNpPrsZ";
static const char *const OPTS_WITHOUT_ARG = "ltz?WuRD";

// Must stay in descending order: parse_rates walks it once and takes each rate below the last one
// it stored.
static const uint32_t STANDARD_RATES[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000,
                                          44100,  32000,  24000,  22050,  16000,  12000,  11025,  8000};

void print_usage(FILE *out, const char *prog) {
    // The text is a printf format with prog as its one argument, so a literal percent sign has to
    // be written twice.
    std::fprintf(out,
        "Quorvel v" QUORVEL_VERSION ", Copyright 2024 the Quorvel developers. See -t for license terms\n"
        "Usage: %s [options]\n"
        "  -s <server>[:<port>]\tConnect to specified server, otherwise uses autodiscovery to find server\n"
        "  -o <output device>\tSpecify output device, default \"default\", - = output to stdout\n"
        "  -l \t\t\tList output devices\n"
        "  -a <l>:<e>\t\tSpecify Portaudio params to open output device, l = target latency in ms, e = use exclusive mode for WASAPI (0|1)\n"
        "  -a <f>\t\tSpecify sample format (16|24|32) of output file when using -o - to output samples to stdout (interleaved little endian only)\n"
        "  -b <stream>:<output>\tSpecify internal Stream and Output buffer sizes in Kbytes\n"
        "  -c <codec1>,<codec2>\tRestrict codecs to those specified, otherwise load all available codecs; known codecs: flac,pcm,mp3,ogg,aac,wma,alac,ops,dsd (mad,mpg for specific mp3 codec)\n"
        "  \t\t\tCodecs reported to Vantor in order listed, allowing codec priority refinement.\n"
        "  -C <timeout>\t\tClose output device when idle after timeout seconds, default is to keep it open while player is 'on'\n"
        "  -d <log>=<level>\tSet logging level, logs: all|plexo|stream|decode|output, level: info|debug|sdebug\n"
        "  -e <codec1>,<codec2>\tExplicitly exclude native support of one or more codecs; known codecs: flac,pcm,mp3,ogg,aac,wma,alac,ops,dsd (mad,mpg for specific mp3 codec)\n"
        "  -f <logfile>\t\tWrite debug to logfile\n"
        "  -m <mac addr>\t\tSet mac address, format: ab:cd:ef:12:34:56\n"
        "  -M <modelname>\tSet the quorvel player model name sent to the server (default: Quorvel)\n"
        "  -n <name>\t\tSet the player name\n"
        "  -N <filename>\t\tStore player name in filename to allow server defined name changes to be shared between servers (not supported with -n)\n"
        "  -W\t\t\tRead wave and aiff format from header, ignore server parameters\n"
        "  -r <rates>[:<delay>]\tSample rates supported, allows output to be off when quorvel is started; rates = <maxrate>|<minrate>-<maxrate>|<rate1>,<rate2>,<rate3>; delay = optional delay switching rates in ms\n"
        "  -R -u [params]\tResample, params = <recipe>:<flags>:<attenuation>:<precision>:<passband_end>:<stopband_start>:<phase_response>,\n"
        "  \t\t\t recipe = (v|h|m|l|q)(L|I|M)(s) [E|X], E = exception - resample only if native rate not supported, X = async - resample to max rate for device, otherwise to max sync rate\n"
        "  \t\t\t flags = num in hex,\n"
        "  \t\t\t attenuation = attenuation in dB to apply (default is -1db if not explicitly set),\n"
        "  \t\t\t precision = number of bits precision (NB. HQ = 20. VHQ = 28),\n"
        "  \t\t\t passband_end = number in percent (0dB pt. bandwidth to preserve. nyquist = 100%%),\n"
        "  \t\t\t stopband_start = number in percent (Aliasing/imaging control. > passband_end),\n"
        "  \t\t\t phase_response = 0-100 (0 = minimum / 50 = linear / 100 = maximum)\n"
        "  -D [delay]\t\tOutput device supports DSD over PCM (DoP), delay = optional delay switching between PCM and DoP in ms\n"
        "  -Z <rate>\t\tReport rate to server in helo as the maximum sample rate we can support\n"
        "  -t \t\t\tLicense terms\n"
        "  -? \t\t\tDisplay this help text\n"
        "\n"
        "Build options: LINUX PORTAUDIO RESAMPLE FFMPEG OPUS DSD SSL LINKALL\n\n",
        prog);
}

void print_license(FILE *out) {
    std::fprintf(out,
        "Quorvel v" QUORVEL_VERSION ", Copyright 2024 the Quorvel developers\n\n"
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

// Any word not listed gives LOG_WARN, so an unknown level is accepted and does not make
// parse_debug fail.
static LogLevel level_from_word(const char *word) {
    if (!std::strcmp(word, "info")) return LOG_INFO;
    if (!std::strcmp(word, "debug")) return LOG_DEBUG;
    if (!std::strcmp(word, "sdebug")) return LOG_SDEBUG;
    return LOG_WARN;
}

// -d name=level; false when either part is missing.
static bool parse_debug(const char *arg, Options &o) {
    std::string text(arg);  // the error message shows the argument uncut
    char *save = nullptr;
    // strtok_r skips leading separators: "=debug" yields the name "debug" and no level, which is
    // refused.
    char *name = strtok_r(text.data(), "=", &save);
    char *word = name ? strtok_r(nullptr, "=", &save) : nullptr;
    if (!name || !word) return false;
    LogLevel level = level_from_word(word);
    // Options apply in turn, so "-d all=info -d stream=sdebug" leaves stream at sdebug and the
    // other three at info. A name that matches nothing changes nothing and still counts as
    // success.
    bool all = !std::strcmp(name, "all");
    if (all || !std::strcmp(name, "plexo")) o.log_plexo = level;
    if (all || !std::strcmp(name, "stream")) o.log_stream = level;
    if (all || !std::strcmp(name, "decode")) o.log_decode = level;
    if (all || !std::strcmp(name, "output")) o.log_output = level;
    return true;
}

// Cuts arg in place, so the argv word no longer holds the whole address afterwards. A refused
// address leaves o.mac as it was.
static void parse_mac(char *arg, Options &o) {
    if (!std::strncmp(arg, "00:04:20", 8)) {
        LOGE("ignoring mac address from hardware player range 00:04:20:**:**:**");
        return;
    }
    char *save = nullptr;
    char *piece = strtok_r(arg, ":", &save);
    // Stops at six bytes, the size of an address, and ignores further pieces. With fewer pieces
    // the remaining bytes keep their earlier values.
    for (int i = 0; i < 6 && piece; i++) {
        o.mac[i] = static_cast<uint8_t>(std::strtol(piece, nullptr, 16));
        piece = strtok_r(nullptr, ":", &save);
    }
}

// Accepts a comma list, a range or a single maximum, each with an optional delay. In every form
// o.rates ends up highest first with unused slots 0, and output_buffer_size relies on rates[0]
// being the highest.
static void parse_rates(char *arg, Options &o) {
    char *rates = next_token(arg, ':');
    // Taken before the rates are split further: next_token(nullptr) carries on from the last
    // string it was given, so splitting on ',' or '-' first would lose the delay.
    char *delay = next_token(nullptr, ':');
    if (delay) o.rate_delay_ms = static_cast<uint32_t>(std::atoi(delay));

    // A repeated -r replaces the earlier rates instead of adding to them.
    std::fill(std::begin(o.rates), std::end(o.rates), 0u);
    if (rates && std::strchr(rates, ',')) {
        uint32_t list[MAX_SUPPORTED_RATES];
        int n = 0;
        // Bounded by the number of turns, not of accepted values, so n cannot outgrow list; a
        // rejected entry still uses up a turn.
        for (int i = 0; i < MAX_SUPPORTED_RATES; i++) {
            char *tok = next_token(i == 0 ? rates : nullptr, ',');
            if (!tok) continue;
            long v = std::atol(tok);
            if (v < 0 || v >= 999999) continue;
            list[n++] = static_cast<uint32_t>(v);
        }
        // std::unique drops only neighbouring duplicates, so the sort has to come first:
        // 44100,96000,44100 becomes 96000,44100,44100 and then 96000,44100.
        std::sort(list, list + n, [](uint32_t a, uint32_t b) { return a > b; });
        n = static_cast<int>(std::unique(list, list + n) - list);
        std::copy(list, list + n, o.rates);
    } else {
        char *first = rates ? next_token(rates, '-') : nullptr;
        char *second = rates ? next_token(nullptr, '-') : nullptr;
        // A lone number is the maximum with no lower limit; in a range the second number is the
        // maximum. "44100-96000" gives 96000, 88200, 48000, 44100.
        uint32_t max = second ? static_cast<uint32_t>(std::atol(second))
                       : first ? static_cast<uint32_t>(std::atol(first))
                               : 768000;
        uint32_t min = (first && second) ? static_cast<uint32_t>(std::atol(first)) : 0;
        // Lets a range be written in either order.
        if (max < min) std::swap(max, min);
        int n = 0;
        // The maximum is stored even when it is not a standard rate: 50000 gives 50000, 48000,
        // 44100 and so on down.
        o.rates[n++] = max;
        for (uint32_t r : STANDARD_RATES) {
            if (n >= MAX_SUPPORTED_RATES) break;
            // Strictly below the last stored rate, so a standard maximum is not listed twice.
            if (r < o.rates[n - 1] && r >= min) o.rates[n++] = r;
        }
    }
    // A first rate of 0, as from "-r 0", does not count as a choice by the user.
    if (o.rates[0]) o.user_rates = true;
}

// Reads <delay>[:<format>]. The caller has already set DOP, which therefore stands when the format
// is absent or matches no name.
static void parse_dsd(char *arg, Options &o) {
    char *delay = next_token(arg, ':');
    char *format = next_token(nullptr, ':');
    o.dsd_delay_ms = delay ? static_cast<uint32_t>(std::atoi(delay)) : 0;
    if (!format) return;
    static const struct {
        const char *name;
        DsdFormat format;
    } names[] = {{"dop", DOP},          {"u8", DSD_U8},         {"u16le", DSD_U16_LE},  {"u32le", DSD_U32_LE},
                 {"u16be", DSD_U16_BE}, {"u32be", DSD_U32_BE}, {"dop24", DOP_S24_LE}, {"dop24_3", DOP_S24_3LE}};
    for (const auto &n : names)
        if (!std::strcmp(format, n.name)) o.dsd_format = n.format;
}

CmdlineResult parse_command_line(int argc, char **argv, Options &o, FILE *out, FILE *err) {
    const char *prog = argc > 0 ? argv[0] : "quorvel";
    int i = 1;
    // Stops at the first word that is not an option, a lone "-" included; the check after the loop
    // reports whatever is left.
    while (i < argc && std::strlen(argv[i]) >= 2 && argv[i][0] == '-') {
        const char *opt = argv[i] + 1;
        char *arg = nullptr;
        if (std::strstr(OPTS_WITH_ARG, opt) && i + 1 < argc) {
            arg = argv[i + 1];
            i += 2;
        } else if (std::strstr(OPTS_WITHOUT_ARG, opt)) {
            i += 1;
        } else {
            std::fprintf(err, "\nOption error: -%s\n\n", opt);
            print_usage(out, prog);
            return CMDLINE_EXIT_ERROR;
        }
        // -R and -D take the next word only when it is not an option.
        char *optional = (i < argc && argv[i][0] != '-') ? argv[i] : nullptr;

        switch (opt[0]) {
        case 's': o.server = arg; break;
        case 'o': o.output_device = arg; break;
        case 'a': o.output_params = arg; break;
        case 'c': o.include_codecs = arg; break;
        case 'e': o.exclude_codecs = arg; break;
        case 'f': o.log_file = arg; break;
        case 'M': o.model_name = arg; break;
        case 'n': o.name = arg; break;
        case 'N': o.name_file = arg; break;
        case 'W': o.read_wav_header = true; break;
        case 'Z': o.max_sample_rate = static_cast<uint32_t>(std::atol(arg)); break;
        case 'm': parse_mac(arg, o); break;
        case 'r': parse_rates(arg, o); break;
        case 'b': {
            char *stream = next_token(arg, ':');
            char *output = next_token(nullptr, ':');
            // Sizes are given in Kbytes and kept in bytes: "2048:4096" becomes 2097152 and
            // 4194304.
            if (stream) o.stream_buf_size = static_cast<uint32_t>(std::atol(stream)) * 1024;
            if (output) o.output_buf_size = static_cast<uint32_t>(std::atol(output)) * 1024;
            break;
        }
        case 'C': {
            long secs = std::atol(arg);
            // Zero, a negative number or text without a number leaves the timeout unchanged.
            if (secs > 0) o.idle_timeout_ms = static_cast<uint32_t>(secs) * 1000;
            break;
        }
        case 'd':
            if (!parse_debug(arg, o)) {
                std::fprintf(err, "\nDebug settings error: -d %s\n\n", arg);
                print_usage(out, prog);
                return CMDLINE_EXIT_ERROR;
            }
            break;
        case 'R':
        case 'u':
            o.resample = true;
            o.resample_params = optional ? optional : "";
            // Steps over the word just used; otherwise the loop would stop there and report it as
            // a stray argument.
            if (optional) i++;
            break;
        case 'D':
            o.dsd_format = DOP;
            if (optional) {
                parse_dsd(optional, o);
                i++;
            }
            break;
        // This and the next two cases return at once, so words after them are neither read nor
        // checked.
        case 'l': return CMDLINE_LIST_DEVICES;
        case 't': print_license(out); return CMDLINE_EXIT_OK;
        case '?': print_usage(out, prog); return CMDLINE_EXIT_OK;
        default:
            std::fprintf(err, "Arg error: %s\n", i < argc ? argv[i] : "");
            break;
        }
    }
    if (i < argc) {
        std::fprintf(err, "\nError: command line argument error\n\n");
        print_usage(out, prog);
        return CMDLINE_EXIT_ERROR;
    }
    return CMDLINE_RUN;
}

// An explicit size wins, and 0 means none was given. Otherwise the default grows only when
// resampling is on.
uint32_t output_buffer_size(const Options &o) {
    if (o.output_buf_size) return o.output_buf_size;
    uint32_t size = 3528000;
    if (o.resample) {
        // Whole multiples of 44100, held between 1 and 8: a top rate of 192000 gives 4 and so
        // 14112000 bytes, 48000 gives 1, and 8000 is raised from 0 to 1. With no rates set the
        // largest factor is used.
        uint32_t factor = o.rates[0] ? std::clamp(o.rates[0] / 44100, 1u, 8u) : 8;
        size *= factor;
    }
    return size;
}
