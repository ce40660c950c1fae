/*
 * Keeps the table of child roles and the main that either runs the tests or plays one role, so
 * that a test can start this same program as a helper process. Registrars fill the table during
 * static initialisation, before main looks a role up. run_rounds passes its racing children four
 * text arguments, which take_part_in_rounds reads back in the same order. The children share no
 * memory: marker files in one folder hold them together before each round, and failures come back
 * in the exit code.
 */
#include "support/support.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace zol::test {
namespace {

// The map is built on the first call, because registrars in other source files may run before this
// file's own statics are initialised.
std::map<std::string, ChildMain>& child_roles() {
  static std::map<std::string, ChildMain> roles;
  return roles;
}

}  // namespace

TempDir::TempDir() {
  auto dir = platform::make_temp_dir();
  if (!dir) throw std::runtime_error("make_temp_dir: " + dir.error().message());
  path_ = *dir;
}

TempDir::~TempDir() { platform::remove_all(path_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value has to be read before the change; if there was none, old_ stays empty and the
  // destructor removes the variable.
  if (auto old = platform::get_env(name_)) old_ = std::move(*old);
  if (value) {
    (void)platform::set_env(name_, *value);
  } else {
    (void)platform::remove_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    (void)platform::set_env(name_, *old_);
  } else {
    (void)platform::remove_env(name_);
  }
}

bool wait_for_files(const std::vector<std::filesystem::path>& files, std::chrono::seconds limit) {
  // One deadline covers the whole list. A file that exists passes even after it, since the time is
  // checked just for a missing one.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& f : files) {
    while (!platform::exists(f)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

bool meet(const std::filesystem::path& dir, std::string_view round, int index, int count, std::chrono::seconds limit) {
  const std::string prefix = std::string(round) + "-";
  // Marking comes before waiting, or everyone would wait for everyone. With round "r0" and count
  // 3, index 1 writes r0-1 and waits for r0-0, r0-1 and r0-2. Marks are not removed, so a round
  // name works once per folder.
  write_bytes(dir / (prefix + std::to_string(index)), "");
  std::vector<std::filesystem::path> all;
  for (int i = 0; i < count; ++i) all.push_back(dir / (prefix + std::to_string(i)));
  return wait_for_files(all, limit);
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_when_written(const std::filesystem::path& p, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (platform::exists(p)) {
      if (std::string bytes = read_bytes(p); !bytes.empty()) return bytes;
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { child_roles()[name] = fn; }

platform::Child spawn_child(std::string_view role, const std::vector<std::string>& args,
                            const platform::SpawnOptions& options) {
  // main relies on this order: the flag, the role, then the role's own arguments from argv[3] on.
  std::vector<std::string> argv{"--zol-child", std::string(role)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::spawn(platform::path_to_utf8(platform::current_executable()), argv, options);
  if (!child) throw std::runtime_error("spawn_child: " + child.error().message());
  return std::move(*child);
}

std::vector<int> run_rounds(std::string_view role, const std::filesystem::path& sync, int count, int rounds) {
  std::filesystem::create_directories(sync);
  std::vector<platform::Child> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(spawn_child(
        role, {platform::path_to_utf8(sync), std::to_string(i), std::to_string(count), std::to_string(rounds)}));
  }
  std::vector<int> codes;
  // Waiting starts once the last child is spawned; a wait inside the first loop would leave child
  // 0 alone at the barrier.
  for (auto& child : children) codes.push_back(child.wait().value_or(-1));
  return codes;
}

int take_part_in_rounds(std::span<const std::string> args, const RoundFn& round) {
  const std::filesystem::path sync = platform::path_from_utf8(args[0]);
  const std::string& index = args[1];
  const int count = std::stoi(args[2]);
  const int rounds = std::stoi(args[3]);
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!meet(sync, "r" + std::to_string(r), std::stoi(index), count)) return 98;
    // Every failure is counted, but the message is printed for the first alone.
    if (const auto error = round(r, index); error && failures++ == 0) {
      std::fprintf(stderr, "round %d: %s\n", r, error->c_str());
    }
  }
  // The cap keeps a count apart from 98 above and 99 in main: 120 failed rounds give 90.
  return failures > 90 ? 90 : failures;
}

std::string outcome(const std::expected<post::Delivery, Error>& result) {
  if (!result) return "error: " + result.error().message();
  switch (*result) {
    case post::Delivery::Acknowledged:
      return "Acknowledged";
    case post::Delivery::Live:
      return "Live";
    case post::Delivery::Queued:
      break;
  }
  return "Queued";
}

}  // namespace zol::test

int main(int argc, char** argv) {
  // This comes before GoogleTest starts, so a child runs its role and no tests.
  if (argc >= 3 && std::string_view(argv[1]) == "--zol-child") {
    const auto& roles = zol::test::child_roles();
    const auto it = roles.find(argv[2]);
    if (it == roles.end()) {
      std::fprintf(stderr, "unknown child role %s\n", argv[2]);
      return 99;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
