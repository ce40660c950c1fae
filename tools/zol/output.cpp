#include "output.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <zol/sync_settings.hpp>

namespace zol::cli::output {

Message from_spool(const spool::Message& message) {
  return {.id = message.id,
          .from = message.from_id,
          .body = message.body,
          .created_at = message.created_at,
          .via = Via::Spool};
}

Message from_live(const protocol::Message& message, std::string now) {
  return {
      .id = std::nullopt, .from = message.sender, .body = message.body, .created_at = std::move(now), .via = Via::Live};
}

std::string_view via_text(Via via) noexcept { return via == Via::Live ? "live" : "spool"; }

std::string created_at_text(const Message& message) {
  if (const auto* text = std::get_if<std::string>(&message.created_at)) return *text;
  const auto secs = std::chrono::seconds{std::get<std::int64_t>(message.created_at)};
  return sync_settings::format_rfc3339(std::chrono::system_clock::time_point{secs});
}

std::string message_block(const Message& message) {
  std::string block = "from ";
  block += message.from.empty() ? std::string_view{"(no sender)"} : message.from;
  block += " · ";
  block += created_at_text(message);
  block += " · ";
  block += via_text(message.via);
  block += '\n';
  block += message.body;
  if (!message.body.empty() && !message.body.ends_with('\n')) block += '\n';
  return block;
}

std::string message_json(const Message& message) {
  // Ordered, so that every line reads id, from, body, created_at, via.
  nlohmann::ordered_json line;
  if (message.id) line["id"] = *message.id;
  line["from"] = message.from;
  line["body"] = message.body;
  line["created_at"] = created_at_text(message);
  line["via"] = via_text(message.via);
  return json_line(line);
}

std::string agent_line(const Agent& agent) {
  std::string line{agent.id};
  line += "  ";
  line += agent.address;
  line += "  pid ";
  line += agent.pid ? std::to_string(*agent.pid) : std::string{"-"};
  line += "  started ";
  line += agent.started;
  line += agent.alive ? "  alive\n" : "  gone\n";
  return line;
}

std::string agent_json(const Agent& agent) {
  nlohmann::ordered_json line;
  line["id"] = agent.id;
  line["address"] = agent.address;
  line["pid"] = agent.pid ? nlohmann::ordered_json(*agent.pid) : nlohmann::ordered_json(nullptr);
  line["started"] = agent.started;
  line["alive"] = agent.alive;
  return json_line(line);
}

std::string path_text(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

}  // namespace zol::cli::output
