#pragma once
// The owl's side of the owl post: the address senders deliver to live.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/protocol.hpp>
#include <zol/spool.hpp>
#include <zol/stop.hpp>

namespace zol::inbox {

// How long one connection may take to send its whole frame.
inline constexpr std::chrono::seconds READ_TIMEOUT{5};
// How long a message the inbox took stays leased to it.
inline constexpr std::chrono::seconds LEASE{120};

struct Options {
  // A loopback address to listen on; the OS chooses the port.
  std::string address = "127.0.0.1";
  std::chrono::milliseconds read_timeout = READ_TIMEOUT;
  std::size_t max_frame_bytes = protocol::MAX_FRAME_BYTES;
  // What the frames being read, and read but not handed out, may hold in
  // all; 0: four times max_frame_bytes. Never less than twice
  // max_frame_bytes.
  std::size_t memory_budget = 0;
  // A message the inbox stored stays leased to it this long: should this
  // process end before the message is acknowledged, it goes to the next
  // reader then (or at once, when close() gives back what next() did not
  // take).
  std::chrono::seconds lease = LEASE;
  // Shared with the owl's other readers: each frame is stored as pending
  // (and acknowledged to its sender as ever), and next() leases the oldest
  // waiting message from the spool, live or queued, as any reader's lease
  // would, so that a message goes to one reader at a time.
  bool shared = false;
  // Whether opening takes the owl's registration from another inbox that
  // still listens for it: its process alive and the listener at its address
  // still that process's own. Without, that inbox keeps it, and this one
  // opens unregistered, its listener unused, until claim() finds the owl's
  // registration free: for a shared inbox, which reads the owl's spool
  // meanwhile, so that a second reader that comes and goes leaves the
  // owl's senders with the first.
  bool take_over = true;
  // Who reads through this inbox, as the owl's receipts name it.
  spool::ReaderKind reader = spool::ReaderKind::Inbox;
};

// Connections from one user that the inbox closed unread.
struct Refusal {
  // The user the far end's process runs as: a uid (POSIX) or a SID
  // (Windows); empty when the OS could not find that process.
  std::string user;
  std::uint64_t count = 0;
};

// An open inbox: a listener on a loopback port, registered for the owl with
// this process's id. It greets each connection it reads with one byte,
// protocol::GREETING, before it reads from it. Senders connect, write one
// frame and shut down their side; the inbox puts the frame in the owl's
// spool, leased to itself (or, shared, waiting for any reader), and only
// then answers with protocol::ACK and closes. A sender that reads ACK knows
// the message is the owl's; one that reads the greeting and then no ACK (an
// end, a reset, or nothing within post::ANSWER_TIMEOUT: an inbox that
// died, or one that could not store the frame) queues the message itself.
//
// Only this process's user reaches the owl: before it reads a connection,
// the inbox finds the process at the far end in the OS's socket table, and
// a connection from another user, or one whose process cannot be found, is
// reset unread, so that its sender queues the message in the spool it can
// write (its own home's), and counted. Where the OS lists the far end's
// socket but names no process for it (Wine's table), the connection is read.
//
// A thread of the inbox's own does all of this, so that senders are
// answered while the caller is busy elsewhere; close() stops and joins it.
// A spool that another program holds busy does not stop it: each try at
// storing waits a tenth of a second at most, the next comes a tenth of a
// second later, and meanwhile it goes on accepting, greeting and reading.
// A frame still not stored three seconds after it was read is dropped with a
// reset, while its sender still waits, so that the sender queues it; so
// none it read is dropped without its sender being told.
// Calls on one Inbox come from one thread at a time.
class Inbox {
 public:
  // Listens, registers the owl at "{address}:{port}" (deleting the other
  // registrations at that address, whose listener is gone; without
  // Options::take_over, only when no other inbox still listens for the owl)
  // and makes its perch (as enqueue does) with an empty "ready" file in it.
  // First it ends the leases that inboxes of processes no longer alive held
  // in the owl's spool, so that their messages wait again at once. Refuses
  // the ids that enqueue refuses. Throws zol::Stop when there is no home or
  // the clock reads before 1970.
  [[nodiscard]] static std::expected<Inbox, Error> open(std::string_view owl_id, const Options& options = {});

  Inbox(Inbox&&) noexcept;
  Inbox& operator=(Inbox&&) noexcept;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  // Closes, ignoring the error and what close() throws.
  ~Inbox();

  // The next live message, waiting up to `timeout` for one (zero: not at
  // all); none when none came in time. It is in the spool already, leased
  // to this inbox: acknowledge it with spool::ack_leases (its lease) once it
  // is handled, or it is handed out again after Options::lease. One frame per
  // connection; frames that complete together come in the order their
  // connections were accepted, and are stored in one transaction. A
  // connection that does not send its whole frame within the read time-out
  // (bytes that came while the caller was away are read before it is
  // judged), or announces more than max_frame_bytes, is dropped with a reset
  // and costs the others nothing. A frame the memory budget has no room for
  // waits with the OS, unread, and its read time-out starts once there is
  // room. When 64 connections are open, the oldest one that has sent nothing
  // makes way for the next. Messages stored while 1024 (or the memory
  // budget's worth) already wait for next() stay in the spool as pending,
  // and next() leases them from there. The error: the listener itself
  // failed, or the spool could not be read. A failure of the inbox's own
  // thread ends its serving: next() hands out what it still holds, then
  // returns that failure on every call. After close(): what close()
  // returned, or, when it went well, std::errc::not_connected. Throws
  // zol::Stop when the clock reads before 1970, and what the inbox's thread
  // threw.
  //
  // Shared: the oldest message waiting in the owl's spool (stored by this
  // inbox, or queued by a sender), leased to this inbox for Options::lease;
  // it wakes when the inbox stores a frame and sees the marker of a queued
  // message within about 250 ms.
  [[nodiscard]] std::expected<std::optional<spool::Message>, Error> next(std::chrono::milliseconds timeout);

  // Deletes the registration, only while it is still this inbox's (same
  // address, same pid): an inbox that opened for the same owl since keeps
  // its own. Then takes the connections waiting with the OS and stops
  // listening, reads every connection it holds to its end or its read
  // time-out (one read time-out at most in all), and stores and
  // acknowledges the whole frames; a spool that another program holds busy
  // is tried as while serving, and the frames not stored three seconds after
  // they were read are dropped with a reset (their senders queue them),
  // which the error reports with their number. Last it ends the
  // leases of the messages next() did not hand out (also when the thread
  // failed before), so that the next reader has them at once, trying a
  // spool held busy for up to a minute.
  //
  // The error is the first failure, in the order they came: the thread's
  // while it served (the listener failed), deleting the registration, the
  // thread's while it closed (the frames not stored, a wait that failed),
  // ending those leases. Closing again does nothing more and returns that
  // same failure, as next() then does. Throws, on every call, what the
  // inbox's thread threw (zol::Stop when the clock reads before 1970).
  [[nodiscard]] std::expected<void, Error> close();

  // Registers the owl to this inbox unless its registration names another
  // inbox that still listens for it, judged as Options::take_over judges;
  // whether the registration is this inbox's now. An inbox that opened
  // unregistered calls it now and then: the inbox it left the owl to may
  // have gone. A registration another inbox took meanwhile is left to it.
  [[nodiscard]] std::expected<bool, Error> claim();

  // The connections refused so far, one entry per user in the order of
  // their first refusal. May be called from any thread, also while another
  // calls next().
  std::vector<Refusal> refusals() const;

  const std::string& owl_id() const noexcept;
  // "{address}:{port}", where it listens (and is registered, when it is).
  const std::string& address() const noexcept;
  const std::filesystem::path& perch() const noexcept;

 private:
  struct State;
  explicit Inbox(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace zol::inbox
