// zol doctor: what a user needs to know when mail does not arrive.

#include "cli.hpp"

namespace zol::cli {
void add_doctor(CLI::App&, Program&) {}
}  // namespace zol::cli
