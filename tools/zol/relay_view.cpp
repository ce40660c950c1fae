#include "relay_view.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <zol/home.hpp>
#include <zol/registry.hpp>

namespace zol::cli {

namespace {

std::optional<std::string> listed_machine(std::string_view owl, const std::filesystem::path& owlery, bool remote_only) {
  std::ifstream in(owlery / registry::RELAY_DIRECTORY_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto directory = nlohmann::json::parse(text.str(), nullptr, false);
  if (!directory.is_object() || !directory.contains("owls") || !directory["owls"].is_object()) return std::nullopt;
  const auto& owls = directory["owls"];
  const auto it = owls.find(std::string(owl));
  if (it == owls.end() || !it->is_string()) return std::nullopt;
  if (remote_only && directory.value("machine", "") == it->get<std::string>()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

RelayView::RelayView() {
  const auto owlery = home::owlery_path();
  relay_pid_ = registry::relay_pid(owlery);
  if (!relay_pid_) return;
  std::ifstream in(owlery / registry::RELAY_DIRECTORY_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto directory = nlohmann::json::parse(text.str(), nullptr, false);
  if (!directory.is_object() || !directory.contains("owls") || !directory["owls"].is_object()) return;
  for (const auto& [owl, machine] : directory["owls"].items()) {
    if (machine.is_string()) owls_[owl] = machine.get<std::string>();
  }
}

std::optional<std::string> RelayView::machine_of(const registry::Agent& agent) const {
  if (!relay_pid_ || agent.pid != relay_pid_) return std::nullopt;
  const auto it = owls_.find(agent.id);
  return it == owls_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> relayed_machine(std::string_view owl) {
  const auto owlery = home::owlery_path();
  const auto registration = registry::agent_registration(owl, owlery);
  if (!registration || !registry::held_by_relay(*registration, owlery)) return std::nullopt;
  return listed_machine(owl, owlery, false);
}

std::optional<std::string> directory_machine(std::string_view owl) {
  return listed_machine(owl, home::owlery_path(), true);
}

}  // namespace zol::cli
