// The owl's side of the owl post: one listener, many short connections, all
// served from the caller's thread inside next().

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/registry.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/protocol_stream.hpp"
#include "common/registry_db.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace zol::inbox {
namespace {

using Clock = std::chrono::steady_clock;

// More open connections than this wait in the listener's backlog, so that a
// flood of silent peers costs bounded memory and descriptors.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;
// After an accept fails for lack of descriptors or memory, the listener rests
// this long instead of waking every wait.
constexpr std::chrono::milliseconds ACCEPT_REST{10};

// A wait "for ever" (milliseconds::max()) must not wrap the clock around
// into the past, which would end it at once.
Clock::time_point after(Clock::time_point start, std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365);
  return start + std::clamp(wait, std::chrono::milliseconds(0), longest);
}

// The loopback address text of the options, with port 0 for the OS to fill.
std::optional<platform::SocketAddress> listen_address(std::string_view address) {
  const std::string text =
      address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]:0" : std::string(address) + ":0";
  auto parsed = platform::parse_socket_address(text);
  if (!parsed || !platform::is_loopback(*parsed)) return std::nullopt;
  return parsed;
}

// One accepted connection and the part of its frame read so far.
struct Connection {
  platform::TcpStream stream;
  Clock::time_point deadline;
  protocol::FrameReader frame;
  bool done = false;  // handed out, or dropped
};

enum class Progress { Waiting, Done, Drop };

}  // namespace

struct Inbox::State {
  std::string owl_id;
  std::string address;
  std::filesystem::path perch;
  std::filesystem::path owlery;
  std::uint32_t pid = 0;
  Options options;
  platform::TcpListener listener;
  std::vector<Connection> connections;  // in accept order
  std::deque<protocol::Message> ready;
  Clock::time_point accept_rest_until{};
  bool closed = false;

  // Reads what has arrived on one connection, without waiting.
  Progress read_from(Connection& c) {
    for (;;) {
      const std::span<char> room = c.frame.buffer();
      const auto got = c.stream.read_some(room);
      if (!got) return got.error() == std::errc::timed_out ? Progress::Waiting : Progress::Drop;
      if (*got == 0) return Progress::Drop;  // ended mid-frame
      c.frame.commit(*got);
      switch (c.frame.state()) {
        case protocol::FrameReader::State::NeedMore:
          continue;
        case protocol::FrameReader::State::Done:
          ready.push_back(c.frame.take_message());
          return Progress::Done;
        case protocol::FrameReader::State::TooLarge:
          // Closed unread: the sender's write fails and it queues instead.
          return Progress::Drop;
      }
    }
  }

  void accept_waiting(Clock::time_point now) {
    while (connections.size() < MAX_OPEN_CONNECTIONS) {
      auto stream = listener.accept(std::chrono::milliseconds(0));
      if (!stream) {
        if (stream.error() != std::errc::timed_out) accept_rest_until = now + ACCEPT_REST;
        return;
      }
      stream->set_read_timeout(std::chrono::milliseconds(0));
      Connection& c = connections.emplace_back(Connection{std::move(*stream), after(now, options.read_timeout),
                                                          protocol::FrameReader(options.max_frame_bytes), false});
      // Senders write at once after connecting: their frame is usually
      // there already, which saves a wait.
      if (read_from(c) != Progress::Waiting) connections.pop_back();
    }
  }
};

Inbox::Inbox(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Inbox::Inbox(Inbox&&) noexcept = default;
Inbox& Inbox::operator=(Inbox&& other) noexcept {
  if (this != &other) {
    // As the destructor: no one is left to tell.
    (void)close();
    state_ = std::move(other.state_);
  }
  return *this;
}
// What close() would report has no one to go to here; a caller who cares
// closes first.
Inbox::~Inbox() { (void)close(); }

std::expected<Inbox, Error> Inbox::open(std::string_view owl_id, const Options& options) {
  const auto address = listen_address(options.address);
  if (!address) {
    // Only loopback: an inbox must never be reachable from another machine.
    return std::unexpected(
        Error::os("listen on " + options.address, std::make_error_code(std::errc::address_not_available)));
  }
  // The id first: it is refused before anything is touched.
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto state = std::make_unique<State>();
  state->owl_id = id->text();
  state->options = options;
  state->pid = platform::current_process_id();
  state->owlery = home::owlery_dir();
  auto perch = owl_id::make_perch(*id, state->owlery);
  if (!perch) return std::unexpected(std::move(perch.error()));
  state->perch = std::move(*perch);
  auto listener = platform::TcpListener::bind(*address);
  if (!listener) return std::unexpected(Error::os("listen on " + options.address, listener.error()));
  state->listener = std::move(*listener);
  state->address = platform::format_socket_address(state->listener.local_address());
  const auto ready = layout::ready_in(state->perch);
  if (auto written = platform::write_file_no_follow(ready, ""); !written) {
    return std::unexpected(Error::os("write " + platform::path_to_utf8(ready), written.error()));
  }
  if (auto registered = registry::register_agent(*id, state->address, state->pid, state->owlery); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return Inbox(std::move(state));
}

std::expected<std::optional<protocol::Message>, Error> Inbox::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.closed) {
    return std::unexpected(
        Error::os("the inbox of " + s.owl_id + " is closed", std::make_error_code(std::errc::not_connected)));
  }
  const auto deadline = after(Clock::now(), timeout);
  std::vector<const platform::TcpStream*> streams;
  for (;;) {
    if (!s.ready.empty()) {
      auto message = std::move(s.ready.front());
      s.ready.pop_front();
      return message;
    }
    auto now = Clock::now();
    std::erase_if(s.connections, [&](const Connection& c) { return c.deadline <= now; });
    if (now >= deadline && timeout.count() > 0) return std::nullopt;

    auto wait_until = deadline;
    for (const auto& c : s.connections) wait_until = std::min(wait_until, c.deadline);
    const bool listening = s.connections.size() < MAX_OPEN_CONNECTIONS;
    const bool resting = now < s.accept_rest_until;
    if (listening && resting) wait_until = std::min(wait_until, s.accept_rest_until);
    const auto wait =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(wait_until - now), std::chrono::milliseconds(0));

    streams.clear();
    for (const auto& c : s.connections) streams.push_back(&c.stream);
    auto readiness = platform::wait_readable(listening && !resting ? &s.listener : nullptr, streams, wait);
    if (!readiness) return std::unexpected(Error::os("wait for senders on " + s.address, readiness.error()));

    // Each connection is read where it stands in accept order; those
    // accepted now come after all of them.
    for (const std::size_t i : readiness->streams) {
      if (i < s.connections.size()) s.connections[i].done = s.read_from(s.connections[i]) != Progress::Waiting;
    }
    std::erase_if(s.connections, [](const Connection& c) { return c.done; });
    if (readiness->listener) s.accept_waiting(Clock::now());

    if (s.ready.empty() && timeout.count() <= 0) return std::nullopt;
  }
}

std::expected<void, Error> Inbox::close() {
  if (!state_ || state_->closed) return {};
  State& s = *state_;
  s.closed = true;
  // Unregistered first, so that senders from now on queue in the spool.
  auto result = registry::delete_agent_if(s.owl_id, s.address, s.pid, s.owlery);
  // Senders whose whole frame the OS has taken were told Live: what they
  // sent, and what was read but not handed out yet, goes to the owl's spool
  // instead of being lost. A frame still on its way is dropped, and its
  // sender, whose write then fails, queues it itself.
  // Whatever read_from makes of a connection, it is done with after this.
  for (auto& c : s.connections) (void)s.read_from(c);
  s.connections.clear();
  for (;;) {
    auto stream = s.listener.accept(std::chrono::milliseconds(0));
    if (!stream) break;
    stream->set_read_timeout(std::chrono::milliseconds(0));
    Connection c{std::move(*stream), Clock::now(), protocol::FrameReader(s.options.max_frame_bytes), false};
    (void)s.read_from(c);  // as above
  }
  s.listener.close();
  for (const auto& m : s.ready) {
    if (auto kept = spool::insert_message(s.perch, m.sender, m.body); !kept && result) {
      result = std::unexpected(std::move(kept.error()));
    }
  }
  s.ready.clear();
  // The ready file stays: a newer inbox for the same owl may have written
  // it since, and its senders go by the registry anyway.
  return result;
}

const std::string& Inbox::owl_id() const noexcept { return state_->owl_id; }
const std::string& Inbox::address() const noexcept { return state_->address; }
const std::filesystem::path& Inbox::perch() const noexcept { return state_->perch; }

}  // namespace zol::inbox
