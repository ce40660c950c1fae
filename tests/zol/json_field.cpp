// Reads JSON lines on standard input and writes, for each line and each
// field named on the command line, the field's value and a line feed: a
// string as its raw bytes, anything else as compact JSON, a missing field as
// "(absent)". A line that is not a JSON object ends it with status 1. The
// zol tests decode the command's output with it, as no JSON tool can be
// relied on where they run.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bodies pass byte for byte, with no carriage returns added or taken.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) {
      std::cerr << "json_field: not a JSON object: " << line.substr(0, 200) << "\n";
      return 1;
    }
    for (int i = 1; i < argc; ++i) {
      const auto it = object.find(argv[i]);
      if (it == object.end()) {
        std::cout << "(absent)";
      } else if (it->is_string()) {
        std::cout << it->get_ref<const std::string&>();
      } else {
        std::cout << it->dump();
      }
      std::cout << '\n';
    }
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
