#pragma once
// The owl's side of the owl post: the address senders deliver to live.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zol/error.hpp>
#include <zol/protocol.hpp>
#include <zol/stop.hpp>

namespace zol::inbox {

// How long one connection may take to send its whole frame.
inline constexpr std::chrono::seconds READ_TIMEOUT{5};

struct Options {
  // A loopback address to listen on; the OS chooses the port.
  std::string address = "127.0.0.1";
  std::chrono::milliseconds read_timeout = READ_TIMEOUT;
  std::size_t max_frame_bytes = protocol::MAX_FRAME_BYTES;
  // What the frames being read, and read but not handed out, may hold in
  // all; 0: four times max_frame_bytes. Never less than twice
  // max_frame_bytes.
  std::size_t memory_budget = 0;
};

// An open inbox: a listener on a loopback port, registered for the owl with
// this process's id. Senders connect, write one frame and close.
class Inbox {
 public:
  // Listens, registers the owl at "{address}:{port}" and makes its perch
  // (as enqueue does) with an empty "ready" file in it. Refuses the ids that
  // enqueue refuses. Throws zol::Stop when there is no home or the clock
  // reads before 1970.
  static std::expected<Inbox, Error> open(std::string_view owl_id, const Options& options = {});

  Inbox(Inbox&&) noexcept;
  Inbox& operator=(Inbox&&) noexcept;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  // Closes, ignoring the error.
  ~Inbox();

  // The next live message, waiting up to `timeout` for one; none when none
  // came in time. One frame per connection; frames that complete in the
  // same wait come in the order their connections were accepted. A
  // connection that does not send its whole frame within the read time-out
  // (bytes that came while the caller was away are read before it is
  // judged), or announces more than max_frame_bytes, is dropped with a reset
  // and costs the others nothing. A frame the memory budget has no room for
  // waits with the OS, unread, and its read time-out starts once there is
  // room. When 64 connections are open, the oldest one that has sent nothing
  // makes way for the next. The error: the listener itself failed.
  std::expected<std::optional<protocol::Message>, Error> next(std::chrono::milliseconds timeout);

  // Deletes the registration, only while it is still this inbox's (same
  // address, same pid): an inbox that opened for the same owl since keeps
  // its own. Then takes the connections waiting with the OS and stops
  // listening, reads every connection it holds to its end or its read
  // time-out (one read time-out at most in all), and puts the whole frames
  // not handed out yet into the owl's spool in one transaction, since their
  // senders were told Live. A spool that another program holds busy is
  // tried again for up to a minute before close reports the error. Closing
  // again does nothing.
  std::expected<void, Error> close();

  const std::string& owl_id() const noexcept;
  // "{address}:{port}", as registered.
  const std::string& address() const noexcept;
  const std::filesystem::path& perch() const noexcept;

 private:
  struct State;
  explicit Inbox(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace zol::inbox
