#pragma once
// Directory links for tests of code that must never follow one.
#include <filesystem>
#include <string>

namespace veldra::test_support {

// Makes `link` a link to the directory `target`. Linux: a symbolic link. Windows: a
// symbolic link (which needs developer mode or elevation); under Wine, which makes none,
// the Unix symbolic link that Wine shows as a directory reparse point. Answers "" or why
// no link could be made (the caller skips the test).
std::string make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Removes a link made by make_directory_link (never its target), for clean-up.
void remove_directory_link(const std::filesystem::path& link);

// True when the program runs under Wine.
bool running_under_wine();

}  // namespace veldra::test_support
