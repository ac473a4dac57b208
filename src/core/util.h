// Small helpers of every subsystem (core/util.cpp) and the version.
#pragma once

#include <cstdint>

#define QUORVEL_VERSION "0.1.0"

// Ends the program after a start-up failure that has been logged together
// with what to try (memory, threads, the sound device).
// The exit status of a start-up that failed for want of something the
// machine lacks (1 is a command-line error).
constexpr int EXIT_STARTUP_FAILURE = 2;
[[noreturn]] void exit_startup_failure();

// Splits "host", "host:port", "[ipv6]", "[ipv6]:port" or a bare IPv6
// address into the host and the port text (null when there is none).
// Modifies `text`.
void split_server_address(char *text, char **host, char **port);
// Splits `text` as above; sets *port from the port part and *addr (network
// order) from the host part when it resolves. Modifies `text`.
void parse_server_address(char *text, uint32_t *addr, uint16_t *port);
void put_be32(uint8_t *dst, uint32_t v);
void put_be16(uint8_t *dst, uint16_t v);
uint32_t get_be32(const uint8_t *src);
uint16_t get_be16(const uint8_t *src);
// First case-insensitive occurrence of `word` in `text`, or nullptr.
const char *find_caseless(const char *text, const char *word);
// strtok-like with one remembered position, no skipping of separator runs;
// empty tokens come back as nullptr. Main thread, start-up only.
char *next_token(char *text, char sep);
