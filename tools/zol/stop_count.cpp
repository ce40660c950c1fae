#include "stop_count.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "output.hpp"

namespace zol::cli::stop_count {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t DEFAULT_CAP = 8;
// A record is a few ids and a number; anything larger is not one.
constexpr std::size_t RECORD_LIMIT = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest decimal number the text starts with, as JavaScript's
// parseFloat reads it: digits with an optional point and more digits, or a
// point and digits, then an exponent only when digits follow its "e".
std::size_t decimal_length(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && is_digit(text[exponent])) {
      while (exponent < text.size() && is_digit(text[exponent])) ++exponent;
      at = exponent;
    }
  }
  return at;
}

}  // namespace

std::optional<std::uint64_t> block_cap(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_CAP;
  std::string_view text = *value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t length = decimal_length(text);
  if (length == 0) return DEFAULT_CAP;
  // strtod on the decimal digits alone, in the C locale the program runs
  // in: no hexadecimal, no "inf", and a huge exponent gives HUGE_VAL.
  const std::string number(text.substr(0, length));
  const double cap = std::floor(std::strtod(number.c_str(), nullptr));
  if (!std::isfinite(cap) || cap >= 0x1p64) return DEFAULT_CAP;
  if (negative || cap < 1) return std::nullopt;
  return static_cast<std::uint64_t>(cap);
}

fs::path file_in(const fs::path& perch, const Turn& turn) {
  return perch / (turn.agent.empty() ? ".stop-count" : ".stop-count-subagent");
}

std::optional<Record> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(RECORD_LIMIT + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > RECORD_LIMIT) return std::nullopt;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto text_of = [&json](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto session = text_of("session_id");
  auto agent = text_of("agent_id");
  auto prompt = text_of("prompt_id");
  const auto stops = json.find("stops");
  if (!session || !agent || !prompt || stops == json.end() || !stops->is_number_unsigned()) return std::nullopt;
  return Record{.turn = {.session = std::move(*session), .agent = std::move(*agent), .prompt = std::move(*prompt)},
                .stops = stops->get<std::uint64_t>()};
}

std::error_code save(const fs::path& file, const Record& record) {
  nlohmann::ordered_json json;
  json["session_id"] = record.turn.session;
  json["agent_id"] = record.turn.agent;
  json["prompt_id"] = record.turn.prompt;
  json["stops"] = record.stops;
  const std::string text = output::json_line(json);
  // A name of its own, so that two hooks at once (two tools that ended
  // together) never write into one file.
  fs::path temporary = file;
  const auto bits =
      std::random_device{}() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  temporary += "." + std::to_string(bits) + ".new";
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
    if (out && !error) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out && !error) out.close();
    if (!error && !out) error = std::make_error_code(std::errc::io_error);
  }
  if (!error) fs::rename(temporary, file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return error;
}

void forget(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

std::optional<std::uint64_t> stop_in_run(const std::optional<Record>& before, const Turn& turn, bool stop_hook_active) {
  if (!stop_hook_active) return 1;
  if (!before || before->turn != turn) return std::nullopt;
  return before->stops + 1;
}

bool tool_restarts_count(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 4> kGoalTools{"SetGoal", "ProposeGoal", "PauseGoal", "GetGoal"};
  return std::ranges::find(kGoalTools, tool_name) == kGoalTools.end();
}

}  // namespace zol::cli::stop_count
