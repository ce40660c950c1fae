#include "host_tools.hpp"

namespace zol::cli {

std::string host_tool_name(std::string_view host, std::string_view tool) {
  // Gemini CLI joins server and tool with one underscore after its "mcp_";
  // Claude Code and Codex both use "mcp__server__tool".
  if (host == "gemini") return "mcp_zol_" + std::string(tool);
  return "mcp__zol__" + std::string(tool);
}

}  // namespace zol::cli
