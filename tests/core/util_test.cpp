#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform.h"
#include "core/util.h"

namespace {

// Every token next_token yields for `text`, "(none)" for an absent one,
// until it has returned none twice in a row after the text ran out.
std::vector<std::string> tokens(const char *text, char sep, int calls) {
    std::string copy(text);
    std::vector<std::string> out;
    for (int i = 0; i < calls; i++) {
        char *t = next_token(i == 0 ? copy.data() : nullptr, sep);
        out.push_back(t ? t : "(none)");
    }
    return out;
}

}  // namespace

TEST(NextToken, SplitsWithoutSkippingSeparatorRuns) {
    struct Case {
        const char *text;
        char sep;
        std::vector<std::string> want;
    } cases[] = {
        {"a::b", ':', {"a", "(none)", "b", "(none)"}},      {":4096", ':', {"(none)", "4096", "(none)"}},
        {"2048:", ':', {"2048", "(none)", "(none)"}},       {"", ':', {"(none)", "(none)"}},
        {"44100-96000", '-', {"44100", "96000", "(none)"}}, {"no separator", ',', {"no separator", "(none)"}},
    };
    for (const Case &c : cases) EXPECT_EQ(tokens(c.text, c.sep, static_cast<int>(c.want.size())), c.want) << c.text;
}

TEST(NextToken, NewTextRestartsThePosition) {
    std::string first = "x:y", second = "p:q";
    EXPECT_STREQ(next_token(first.data(), ':'), "x");
    EXPECT_STREQ(next_token(second.data(), ':'), "p");
    EXPECT_STREQ(next_token(nullptr, ':'), "q");
    EXPECT_EQ(next_token(nullptr, ':'), nullptr);
}

TEST(FindCaseless, Cases) {
    const char *head = "Host: 127.0.0.1\r\nIcy-MetaData: 1\r\n";
    EXPECT_EQ(find_caseless(head, "host:"), head);
    EXPECT_EQ(find_caseless(head, "icy-metadata"), head + 17);
    EXPECT_EQ(find_caseless(head, "content-length"), nullptr);
    const char *short_text = "ab";
    EXPECT_EQ(find_caseless(short_text, ""), short_text);
    EXPECT_EQ(find_caseless(short_text, "abc"), nullptr);
    EXPECT_EQ(find_caseless(nullptr, "a"), nullptr);
    EXPECT_EQ(find_caseless(short_text, nullptr), nullptr);
    // The match is the first one, and letters only compare caselessly.
    const char *twice = "xAbxaB";
    EXPECT_EQ(find_caseless(twice, "ab"), twice + 1);
    EXPECT_EQ(find_caseless("a[b", "A{B"), nullptr);
}

TEST(BigEndian, RoundTripsAndByteOrder) {
    const uint8_t port[4] = {0x00, 0x00, 0x0D, 0x9B};
    EXPECT_EQ(get_be32(port), 3483u);
    uint8_t b[4] = {};
    put_be16(b, 0x4000);
    EXPECT_EQ(b[0], 0x40);
    EXPECT_EQ(b[1], 0x00);
    put_be32(b, 0xFEDCBA98u);
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[3], 0x98);
    EXPECT_EQ(get_be32(b), 0xFEDCBA98u);
    const uint8_t high[2] = {0xFF, 0xFE};
    EXPECT_EQ(get_be16(high), 0xFFFEu);  // unsigned, no sign extension
    uint8_t wide[4] = {9, 9, 9, 9};
    put_be16(wide, 0x1234);
    EXPECT_EQ(wide[2], 9);  // only two bytes written
}

TEST(ParseServerAddress, HostAndPortForms) {
    struct Case {
        const char *text;
        uint32_t want_addr_host_order;  // 0: left as it was
        uint16_t want_port;
    } cases[] = {
        {"192.168.1.10:9000", 0xC0A8010A, 9000},
        {"10.0.0.1", 0x0A000001, 3483},  // no colon: the caller's default stays
        {"localhost:1234", 0x7F000001, 1234},
        // IPv6 literals that name an IPv4 host; any other leaves the address 0.
        {"[::1]:4000", 0x7F000001, 4000},
        {"[::1]", 0x7F000001, 3483},
        {"::1", 0x7F000001, 3483},
        {"[::ffff:10.1.2.3]:77", 0x0A010203, 77},
        {"::ffff:10.1.2.3", 0x0A010203, 3483},
        {"[2001:db8::1]:78", 0, 78},
        {"2001:db8::1", 0, 3483},
        // The over-long label makes the resolver refuse the name before any
        // query is sent.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid:77", 0, 77},
    };
    for (const Case &c : cases) {
        std::string text(c.text);
        uint32_t addr = 0;
        uint16_t port = 3483;
        parse_server_address(text.data(), &addr, &port);
        EXPECT_EQ(ntohl(addr), c.want_addr_host_order) << c.text;
        EXPECT_EQ(port, c.want_port) << c.text;
    }
}

TEST(ParseServerAddress, FailureLeavesAddressUntouched) {
    std::string text = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid";
    uint32_t addr = 0x01020304;
    uint16_t port = 5;
    parse_server_address(text.data(), &addr, &port);
    EXPECT_EQ(addr, 0x01020304u);
    EXPECT_EQ(port, 5);
}

TEST(Clock, DifferencesByUnsignedSubtraction) {
    uint32_t before = clock_ms();
    sleep_ms(20);
    uint32_t spent = clock_ms() - before;
    EXPECT_GE(spent, 20u);
    EXPECT_LT(spent, 60000u);
    // Readings either side of the wrap still give the true distance.
    uint32_t late = 0xFFFFFFF0u;
    uint32_t early_after_wrap = late + 0x30u;
    EXPECT_LT(early_after_wrap, late);
    EXPECT_EQ(early_after_wrap - late, 0x30u);
}
