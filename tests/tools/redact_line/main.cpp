// Reads lines from standard input and writes each through SensitiveLog::Text.

#include <iostream>
#include <string>

#include "app/core/logger/sensitive_log.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << app::core::logger::SensitiveLog::Text(line) << '\n';
  }
  return 0;
}
