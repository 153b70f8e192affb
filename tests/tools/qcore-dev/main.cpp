// qcore-dev: a developer's tool over the core library's pieces.
//
//   qcore-dev redact    reads standard input whole and writes it through the sensitive-text
//                       filter to standard output

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/v2/sensitivelog/text.h"

namespace {

int Usage() {
  std::fputs("usage: qcore-dev redact < text\n", stderr);
  return 2;
}

int Redact() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out = core::v2::sensitivelog::Text(input);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  std::string_view command = argv[1];
  if (command == "redact") return Redact();
  return Usage();
}
