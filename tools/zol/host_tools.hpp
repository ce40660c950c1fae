#pragma once
// What an agent host calls zol's MCP tools when it shows them to its model.
// The server is registered as "zol" in every host, and each host puts its
// own prefix before a server's tools.

#include <string>
#include <string_view>

namespace zol::cli {

// `host` is claude, codex or gemini; any other is named as claude names it.
std::string host_tool_name(std::string_view host, std::string_view tool);

}  // namespace zol::cli
