#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli.hpp"
#include "os.hpp"

namespace zol::cli::os {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_out(std::string_view utf8) { return write_all(STDOUT_FILENO, utf8); }
bool write_err(std::string_view utf8) { return write_all(STDERR_FILENO, utf8); }

std::expected<std::string, std::error_code> read_stdin() {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress ends early and sees the flag.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

bool interrupted() noexcept { return g_interrupted != 0; }

std::string_view default_home_rule() noexcept {
  return "$XDG_DATA_HOME/zol when that is absolute, else $HOME/.local/share/zol";
}

}  // namespace zol::cli::os

int main(int argc, char** argv) {
  // A reader that went away (zol listen | head) is a failed write, not a
  // signal that ends the process before it unregisters.
  ::signal(SIGPIPE, SIG_IGN);
  return zol::cli::run(argc, argv);
}
