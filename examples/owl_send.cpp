// Sends its arguments, joined by blanks, as one message to an owl; with
// --sync-prompt it then offers the owl the sync prompt when it is due.
//
//   owl_send [--sync-prompt] OWL_ID WORD...
//
// The home comes from ZOL_HOME (or the platform default), as for every
// program that uses the library.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <zol/spool.hpp>
#include <zol/post.hpp>
#include <zol/sync_prompt.hpp>

int main(int argc, char** argv) {
  int next = 1;
  bool sync_prompt = false;
  if (next < argc && std::string_view(argv[next]) == "--sync-prompt") {
    sync_prompt = true;
    ++next;
  }
  if (argc - next < 2) {
    std::cerr << "usage: owl_send [--sync-prompt] OWL_ID WORD...\n";
    return 2;
  }
  const std::string owl_id = argv[next++];
  std::string body = argv[next++];
  for (; next < argc; ++next) body.append(" ").append(argv[next]);

  try {
    // Live when the owl answers at its registered address, else its spool.
    zol::post::send(owl_id, "owl-send", body);
    std::cout << "sent " << body.size() << " bytes to " << owl_id << "\n";
    if (sync_prompt) {
      const zol::sync_prompt::RenderOutcome outcome = zol::sync_prompt::render_sync_prompt(owl_id);
      std::cout << "sync prompt: " << outcome << "\n";
    }
  } catch (const std::exception& e) {
    // A home that can neither be found nor created stops the library.
    std::cerr << "owl_send: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
