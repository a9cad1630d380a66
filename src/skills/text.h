#pragma once

// Line handling shared by the skill and cheat-sheet readers.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::skills::text {

// `text` with every CR LF turned into LF.
std::string normalise_newlines(std::string_view text);

// `text` split into lines at LF; a CR ending a line is dropped and a final LF
// does not start another (empty) line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Lines joined by LF, without a final LF.
std::string join_lines(std::span<const std::string_view> lines);

// A path as quoted, escaped text for log lines ("C:\\Users\\me").
std::string debug_path(const std::filesystem::path& path);

}  // namespace torvik::skills::text
