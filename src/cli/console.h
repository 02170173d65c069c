#pragma once

#include <string>
#include <string_view>

namespace tunlark::cli {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int kBoxWidth = 62;

// The console box shared by the help text, the dashboard and the installer.
extern const std::string kBoxTop;
extern const std::string kBoxBottom;
extern const std::string kBoxTitle;
// "║                      Version 1.0.0                           ║"
extern const std::string kBoxVersion;

// "║" + centred `text` in the box's inner width + "║".
std::string CenteredBoxLine(const std::string& text);

// Writes `text` and a line feed to standard output.
void Println(std::string_view text = {});
// Writes `text` as it is to standard output.
void Print(std::string_view text);

// Prints `prompt` (no line feed) and reads one answer from standard input:
// yes when the first word of the line, lower-cased, contains the letter y.
// An empty line, end of input or a read error is no.
bool askYesNo(std::string_view prompt);
// The same as askYesNo.
bool AskYesNo(std::string_view prompt);

// The yes/no rule of askYesNo applied to one line of input.
bool IsYes(std::string_view line);

}  // namespace tunlark::cli
