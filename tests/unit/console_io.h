/*
 * Swaps the buffer behind std::cin for one over a fixed string and puts the old one back on
 * destruction, so nested uses must end in reverse order.
 */
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace tunlark::testing {

// Makes std::cin read `text` while alive.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) : input_(text), old_(std::cin.rdbuf(input_.rdbuf())) {
    std::cin.clear();
  }
  ~StdinFrom() {
    std::cin.rdbuf(old_);
    std::cin.clear();
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  std::istringstream input_;
  std::streambuf* old_;
};

}  // namespace tunlark::testing
