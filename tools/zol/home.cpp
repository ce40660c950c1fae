#include "cli.hpp"

namespace zol::cli {

void add_home(CLI::App& root, Program& program) {
  (void)root;
  (void)program;
}

}  // namespace zol::cli
