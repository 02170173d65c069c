/*
 * Console output goes through one path here: Println adds a line feed and hands over to Print,
 * which flushes after each write so that a prompt is visible before askYesNo waits for input. The
 * box strings are built once at program start, and answers are judged by IsYes alone.
 */
#include "cli/console.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace tunlark::cli {
namespace {

std::string Repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace

const std::string kBoxTop = "╔" + Repeat("═", kBoxWidth) + "╗";
const std::string kBoxBottom = "╚" + Repeat("═", kBoxWidth) + "╝";
const std::string kBoxTitle = "║              TUNLARK - WireGuard Server Panel                ║";
const std::string kBoxVersion = "║                      Version 1.0.0                           ║";

// Padding is counted in bytes, which equals columns for ASCII text. "Version 1.0.0" has 13, so 49
// blanks remain: 24 go left and the odd one right, 25.
std::string CenteredBoxLine(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int left = length < kBoxWidth ? (kBoxWidth - length) / 2 : 0;
  const int right = length < kBoxWidth ? kBoxWidth - length - left : 0;
  return fmt::format("║{}{}{}║", std::string(left, ' '), text, std::string(right, ' '));
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Println(std::string_view text) {
  std::string line(text);
  line += '\n';
  Print(line);
}

bool IsYes(std::string_view line) {
  size_t start = line.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return false;
  size_t end = line.find_first_of(" \t\r\n\v\f", start);
  std::string word(
      line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // "YES please" is cut to "yes" and accepted; "ok yes" yields "ok" and is refused.
  return word.find('y') != std::string::npos;
}

bool askYesNo(std::string_view prompt) {
  Print(prompt);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return IsYes(line);
}

bool AskYesNo(std::string_view prompt) { return askYesNo(prompt); }

}  // namespace tunlark::cli
