// Helpers for tests that make audio with the system's encoders and compare
// against an independent decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string test_temp_dir();              // unique directory for this test process (under /tmp), created on first call
int run_command(const std::string &cmd);  // std::system; returns the exit status
bool have_tool(const std::string &name);  // on PATH
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Reference decode with ffmpeg to interleaved stereo signed 32-bit (mono duplicated), at the file's own rate.
std::vector<int32_t> reference_decode_s32(const std::string &path);
std::string testdata_dir();  // absolute path of ../shared/testdata next to the repo, "" if absent
