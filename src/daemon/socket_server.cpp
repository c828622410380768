#include <fcntl.h>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/footprint.hpp"
#include "daemon/runtime.hpp"
#include "ipc/messages.hpp"
#include "util/asio_error.hpp"
#include "util/failure.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon::sock {

using util::error_text;

namespace {

constexpr std::string_view kAccessDenied = "Zugriff verweigert.";
constexpr int kMaxRefusing = 64;

// Room for one more read in `in`: doubling, but never beyond what one line may take.
void reserve_read(std::vector<char>& in) {
  constexpr std::size_t kMost = kMaxLine + kReadBuffer + 1;
  const std::size_t need = in.size() + kReadBuffer;
  if (in.capacity() >= need) return;
  in.reserve(std::max(need, std::min(2 * in.capacity(), kMost)));
}

// Waits until `socket` can be read or written, or `limit` passes without it. False on
// the time-out; an error of the wait shows in the following read or write.
awaitable<bool> wait_ready(Socket& socket, Socket::wait_type what,
                           std::optional<std::chrono::nanoseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!limit) {
    co_await socket.async_wait(what, asio::as_tuple(use_awaitable));
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto got = co_await (socket.async_wait(what, asio::as_tuple(use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(use_awaitable)));
  co_return got.index() == 0;
}

enum class Written { Whole, Failed, Stalled };

// Writes `out` whole, unless the connection fails or is closed, or the peer takes no byte
// of it for `stall`.
awaitable<Written> write_reply(Conn& c, std::string_view out, std::chrono::nanoseconds stall) {
  while (!out.empty()) {
    boost::system::error_code ec;
    const std::size_t n = c.socket.write_some(asio::buffer(out.data(), out.size()), ec);
    if (!ec) {
      if (n == 0) co_return Written::Failed;
      out.remove_prefix(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Written::Failed;
    if (!co_await wait_ready(c.socket, Socket::wait_write, stall)) co_return Written::Stalled;
    if (c.closed) co_return Written::Failed;
  }
  co_return Written::Whole;
}

// A line the service does not read: the client learns why before the connection closes.
constexpr std::string_view kLineTooLong =
    "ungültige Anfrage: Die Zeile ist länger als 1 MiB (1048576 Bytes) und wird nicht gelesen.";
constexpr std::string_view kLineNotUtf8 = "ungültige Anfrage: Die Zeile ist kein gültiges UTF-8.";
static_assert(kMaxLine == 1048576);
static_assert(kLineTooLong.starts_with(ipc::kInvalidRequest) &&
              kLineNotUtf8.starts_with(ipc::kInvalidRequest));
// What is read and dropped at most of a refused line's rest.
constexpr std::size_t kMostDropped = std::size_t{64} << 20;

// Answers a line that is not read with `why`, then lets the connection close. When the line
// has not ended yet (`rest_follows`), what the client still sends of it is read and dropped,
// within bounds, so that its write ends and it reads the answer instead of a broken pipe.
awaitable<void> refuse_line(Server& s, Conn& c, std::string_view why, bool rest_follows) {
  c.in.clear();
  s.connections.shrink(c);
  const std::string out = ipc::serialize_response(ipc::resp::Error{std::string(why)}) + "\n";
  if (co_await write_reply(c, out, s.options.timing.stalled_reply) != Written::Whole) co_return;
  std::array<char, kReadBuffer> scratch;
  for (std::size_t dropped = 0; rest_follows && dropped < kMostDropped && !c.closed;) {
    boost::system::error_code ec;
    const std::size_t n = c.socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!co_await wait_ready(c.socket, Socket::wait_read, s.options.timing.stalled_line)) break;
      continue;
    }
    if (ec || n == 0) break;
    if (std::memchr(scratch.data(), '\n', n) != nullptr) break;
    dropped += n;
  }
}

constexpr std::string_view kPasswordBusy =
    "Es wird gerade ein Passwort gesetzt – bitte gleich noch einmal versuchen.";

// Runs `fn` on the blocking pool once `c` has a turn there; none when the connection was
// closed before it was done. The connection's charge stays while the pool works for it.
// `reserve` is charged meanwhile when it is more than the connection holds already: the
// others give way for it, not the connection the pool works for.
template <class Fn>
awaitable<std::optional<std::invoke_result_t<Fn&>>> on_pool_for(Server& s, Conn& c, Fn fn,
                                                                std::size_t reserve = 0) {
  using R = std::invoke_result_t<Fn&>;
  if (co_await s.pool_turns.enter(c) != Gate::Entry::Entered) co_return std::nullopt;
  std::optional<R> out;
  if (!c.closed) {
    c.in_flight = true;
    if (reserve > c.held) s.connections.hold(c, reserve);
    std::exception_ptr failed;
    try {
      out = co_await on_pool(s, [&c, &fn]() -> std::optional<R> {
        if (c.closed) return std::nullopt;  // gave way while it waited in the pool's queue
        return fn();
      });
    } catch (...) {
      failed = std::current_exception();
    }
    c.in_flight = false;
    if (failed) {
      s.pool_turns.leave();
      std::rethrow_exception(failed);
    }
  }
  s.pool_turns.leave();
  if (c.closed) co_return std::nullopt;
  co_return out;
}

// Lines up to this length are read on the socket's thread, longer ones on the pool.
constexpr std::size_t kInlineLine = std::size_t{64} << 10;

// The reply line of `response`, with its "\n".
std::string reply_line(const ipc::Response& response) {
  std::string out = ipc::serialize_response(response);
  out.push_back('\n');
  // A large reply may wait long for a client that reads slowly: it keeps only its bytes.
  if (out.size() > kInlineLine) out.shrink_to_fit();
  return out;
}

// Handles `request` and builds its reply line: on the pool, so that neither the work nor a
// large reply (the configuration) holds up the socket's thread.
std::string handled_line(Server& s, Conn& c, ipc::Request& request) {
  try {
    return reply_line(handle_request(std::move(request), s.dispatch, c.peer));
  } catch (...) {
    return reply_line(ipc::resp::Error{"Interner Fehler"});
  }
}

// Answers one parsed request of `footprint` bytes with its reply line: quick ones here on
// the socket's thread, the others on the pool; password changes one at a time, and so are
// bulky requests and the configuration, whose handling builds large texts. None when the
// connection was closed meanwhile.
awaitable<std::optional<std::string>> answer(Server& s, Conn& c, ipc::Request request,
                                             std::size_t footprint,
                                             util::ConnectionSlots::Slot& slot) {
  if (is_quick_request(request)) {
    co_return reply_line(handle_request(std::move(request), s.dispatch, c.peer));
  }
  Gate* alone = nullptr;
  if (std::holds_alternative<ipc::req::SetPassword>(request)) {
    alone = &s.hash_turns;
  } else if (std::holds_alternative<ipc::req::GetConfig>(request) || footprint > kBulkyRequest) {
    alone = &s.bulky_turns;
  } else if (std::holds_alternative<ipc::req::ListStick>(request) ||
             std::holds_alternative<ipc::req::FreePlan>(request)) {
    alone = &s.listing_turns;
  }
  if (alone) {
    switch (co_await alone->enter(c)) {
      case Gate::Entry::Entered:
        break;
      case Gate::Entry::Full:
        co_return reply_line(ipc::resp::Error{std::string(kPasswordBusy)});
      case Gate::Entry::Closed:
        co_return std::nullopt;
    }
  }
  slot.busy(true);
  std::optional<std::string> out;
  try {
    out = co_await on_pool_for(s, c, [&s, &c, &request] { return handled_line(s, c, request); });
  } catch (...) {
    out = reply_line(ipc::resp::Error{"Interner Fehler"});
  }
  slot.busy(false);
  if (alone) alone->leave();
  co_return out;
}

struct Parsed {
  bool valid = true;             // false: not UTF-8, answered so and the connection closed
  bool skip = false;             // blank: no reply
  bool setting_refused = false;  // a SetConfig refused for a setting: logged as not stored
  std::expected<ipc::Request, std::string> request = std::unexpected(std::string());
};

Parsed parse_line(std::string& line) {
  Parsed out;
  if (!util::is_valid_utf8(line)) {
    out.valid = false;
    return out;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (util::trim(line).empty()) {
    out.skip = true;
    return out;
  }
  out.request = ipc::parse_request(line, &out.setting_refused);
  return out;
}

// What reading a line may take at most for every byte of it while it runs; the budget keeps
// room for it. A list of empty names takes a string object of 32 bytes for every 3 bytes of
// the line, and while the list grows its old and new storage are held together.
constexpr std::size_t kParseGrowth = 32;

// Reads a long line on the pool, one at a time: it takes a while, and what it parses into
// may be many times its size. None when the connection was closed meanwhile.
awaitable<std::optional<Parsed>> parse_long_line(Server& s, Conn& c, std::string& line) {
  if (co_await s.bulky_turns.enter(c) != Gate::Entry::Entered) co_return std::nullopt;
  std::optional<Parsed> parsed;
  try {
    parsed = co_await on_pool_for(
        s, c,
        [&line]() -> Parsed {
          try {
            return parse_line(line);
          } catch (const std::bad_alloc&) {
            Parsed out;
            out.request = std::unexpected(std::string("zu wenig Speicher"));
            return out;
          }
        },
        line.size() * kParseGrowth);
  } catch (...) {
    parsed.reset();
  }
  s.bulky_turns.leave();
  co_return parsed;
}

// Where the connection stands in its input: bytes of `in` known to hold no "\n", and whether
// the client has ended its side.
struct LineScan {
  std::size_t scanned = 0;
  bool at_end = false;
};

// The next request line, read from the socket as far as it takes: none once the connection
// ends (gone, stalled, refused for a line too long, or giving way to others).
awaitable<std::optional<std::string>> next_line(Server& s, Conn& c, LineScan& scan) {
  boost::system::error_code ec;
  while (!c.closed) {
    std::string line;
    const void* nl = c.in.size() > scan.scanned
                         ? std::memchr(c.in.data() + scan.scanned, '\n', c.in.size() - scan.scanned)
                         : nullptr;
    if (nl != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - c.in.data());
      if (len > kMaxLine) {
        co_await refuse_line(s, c, kLineTooLong, false);
        co_return std::nullopt;
      }
      line.assign(c.in.data(), len);
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len + 1));
      scan.scanned = 0;
      s.connections.shrink(c);
      co_return line;
    }
    if (scan.at_end) {
      // A last line without its "\n" is answered all the same.
      if (c.in.empty()) co_return std::nullopt;
      if (c.in.size() > kMaxLine) {
        co_await refuse_line(s, c, kLineTooLong, false);
        co_return std::nullopt;
      }
      line.assign(c.in.data(), c.in.size());
      c.in.clear();
      s.connections.shrink(c);
      co_return line;
    }
    scan.scanned = c.in.size();
    if (scan.scanned > kMaxLine) {
      co_await refuse_line(s, c, kLineTooLong, true);
      co_return std::nullopt;
    }
    // An idle connection waits without a buffer; an unfinished line must make progress.
    std::optional<std::chrono::nanoseconds> limit;
    if (!c.in.empty()) limit = s.options.timing.stalled_line;
    if (!co_await wait_ready(c.socket, Socket::wait_read, limit) || c.closed)
      co_return std::nullopt;
    reserve_read(c.in);
    const std::size_t had = c.in.size();
    c.in.resize(had + kReadBuffer);
    const std::size_t n =
        c.socket.read_some(asio::buffer(c.in.data() + had, c.in.size() - had), ec);
    c.in.resize(had + (ec ? 0 : n));
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      s.connections.shrink(c);
      continue;
    }
    if (ec == asio::error::eof) {
      scan.at_end = true;
      continue;
    }
    if (ec) co_return std::nullopt;
    if (!s.connections.charge(c)) co_return std::nullopt;  // gave way to others
  }
  co_return std::nullopt;
}

// The reply line to a read line that holds a request, or its refusal; none once the connection
// ends first. `shutdown` tells whether the request asked the service to stop.
awaitable<std::optional<std::string>> reply_to(Server& s, Conn& c, Parsed& parsed,
                                               util::ConnectionSlots::Slot& slot, bool& shutdown) {
  auto& request = parsed.request;
  if (!request) {
    std::string text = std::string(ipc::kInvalidRequest) + request.error();
    // As every refused SetConfig, said in the log as its reply says it.
    if (parsed.setting_refused)
      s.dispatch.state->log.warn("Konfiguration nicht gespeichert: " + text);
    co_return reply_line(ipc::resp::Error{std::move(text)});
  }
  // The parsed request, which may take many times the bytes of its line.
  const std::size_t footprint = request_footprint(*request);
  if (!s.connections.hold(c, footprint)) co_return std::nullopt;
  shutdown = std::holds_alternative<ipc::req::Shutdown>(*request);
  co_return co_await answer(s, c, std::move(*request), footprint, slot);
}

// One accepted connection: answers each request line in order. The next line is handled
// only once the previous reply went out, so replies a client does not read never pile up;
// an unfinished line or a reply that makes no progress for its time-out closes the
// connection. Every byte it holds meanwhile is charged to the shared budget.
awaitable<void> ipc_connection_task(std::shared_ptr<Conn> conn, Server& s,
                                    std::unique_ptr<util::ConnectionSlots::Slot> slot) {
  Conn& c = *conn;
  s.connections.add(c);
  struct Leave {
    Server& s;
    Conn& c;
    ~Leave() { s.connections.remove(c); }
  } leave{s, c};
  boost::system::error_code ec;
  c.socket.non_blocking(true, ec);
  if (ec) co_return;
  LineScan scan;
  while (!c.closed) {
    std::optional<std::string> line = co_await next_line(s, c, scan);
    if (!line) co_return;
    // A complete line waiting for its turn counts as much as an unfinished one.
    if (!s.connections.hold(c, line->capacity())) co_return;

    // Reading a long line takes a while: it is done on the pool, so that the socket's
    // thread stays free for the short requests of everyone else.
    std::optional<Parsed> parsed;
    if (line->size() <= kInlineLine) {
      parsed = parse_line(*line);
    } else {
      parsed = co_await parse_long_line(s, c, *line);
      if (!parsed || c.closed) co_return;
    }
    line.reset();
    if (parsed->skip) {
      s.connections.hold(c, 0);
      continue;
    }
    if (!parsed->valid) {
      co_await refuse_line(s, c, kLineNotUtf8, false);
      co_return;
    }

    bool shutdown = false;
    std::optional<std::string> out = co_await reply_to(s, c, *parsed, *slot, shutdown);
    parsed.reset();
    if (!out || c.closed) co_return;
    // The reply until it is sent.
    if (!s.connections.hold(c, out->capacity())) co_return;
    const Written written = co_await write_reply(c, *out, s.options.timing.stalled_reply);
    if (written == Written::Stalled) s.notice_once(s.stall_noticed, kRepliesUnread);
    if (written != Written::Whole) co_return;
    out.reset();
    s.connections.hold(c, 0);
    if (shutdown) {
      note_stop_asked(s);
      s.options.on_shutdown();
      co_return;
    }
    // One request per turn: a client that sends many at once waits behind the others
    // instead of holding the socket's thread until its buffer is full.
    co_await asio::post(c.socket.get_executor(), use_awaitable);
  }
}

// Root, the service's own user and members of the socket group; the peer's groups come
// from the kernel at connect time.
bool peer_allowed(int fd, const std::optional<gid_t>& group, ucred& peer) {
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 3; ++attempt) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *group) != groups.end();
    }
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return false;
}

// Tells a refused peer why and logs each user once. The reply goes out at once; what the
// peer sends is read and dropped for a moment, so that its request write does not fail
// before it has read the refusal.
awaitable<void> refuse(std::shared_ptr<Socket> socket, std::shared_ptr<std::atomic<int>> refusing) {
  using namespace asio::experimental::awaitable_operators;
  const std::string line =
      ipc::serialize_response(ipc::resp::Error{std::string(kAccessDenied)}) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    std::array<char, 4096> scratch;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(2));
    for (std::size_t total = 0; total < (std::size_t{64} << 10);) {
      auto got =
          co_await (socket->async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(use_awaitable)));
      if (got.index() == 1) break;
      auto [read_ec, n] = std::get<0>(got);
      if (read_ec) break;
      total += n;
    }
  }
  socket->close(ec);
  refusing->fetch_sub(1);
}

void log_refusal(Server& s, const ucred& peer) {
  bool first = false;
  {
    std::lock_guard lock(s.notice_mutex);
    // Bounded: a user who tries again and again is noted once, and so are at most 64.
    if (s.refused_logged.size() < 64) first = s.refused_logged.insert(peer.uid).second;
  }
  if (first) {
    s.state->log.warn(
        fmt::format("Socket: Zugriff verweigert für Benutzer {} (PID {})", peer.uid, peer.pid));
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Checks the peer of a new connection and starts its task, or refuses it.
void take_connection(Server& s, Socket accepted) {
  {
    std::lock_guard lock(s.notice_mutex);
    s.out_of_descriptors = false;
  }
  ucred peer{};
  if (!peer_allowed(accepted.native_handle(), s.socket_group, peer)) {
    log_refusal(s, peer);
    // A few refusals at a time; beyond them the connection is just closed.
    if (s.refusing->fetch_add(1) < kMaxRefusing) {
      auto socket = std::make_shared<Socket>(std::move(accepted));
      auto ex = socket->get_executor();
      asio::co_spawn(ex, refuse(std::move(socket), s.refusing), asio::detached);
    } else {
      s.refusing->fetch_sub(1);
    }
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(accepted), Peer{peer.uid});
  auto ex = conn->socket.get_executor();
  // Beyond the cap the longest idle connection makes room; its buffer goes at once.
  auto slot = s.slots->admit([&s, weak = std::weak_ptr<Conn>(conn), ex] {
    asio::post(ex, [&s, weak] {
      if (auto c = weak.lock()) s.connections.close(*c);
    });
  });
  if (!slot) return;  // every slot is answering a request: the new one is closed
  asio::co_spawn(ex, ipc_connection_task(std::move(conn), s, std::move(slot)), asio::detached);
}

}  // namespace

// Connections taken in one turn of the accept loop at most.
constexpr int kAcceptBurst = 256;

awaitable<void> accept_loop(Server& s, stream_protocol::acceptor& acceptor) {
  boost::system::error_code nb;
  acceptor.non_blocking(true, nb);
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
        continue;
      }
      if (out_of_descriptors(ec)) {
        // The connection waits in the backlog; try again once others have closed.
        bool first = false;
        {
          std::lock_guard lock(s.notice_mutex);
          first = !std::exchange(s.out_of_descriptors, true);
        }
        if (first) s.state->log.warn("Socket: " + error_text(ec));
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      s.fail(error_text(ec));
      co_return;
    }
    take_connection(s, std::move(accepted));
    // The rest of a burst in the same turn: one accept per turn would leave a newcomer
    // waiting behind a round of every connection's work for each connection ahead of it.
    for (int i = 1; i < kAcceptBurst && !nb; ++i) {
      Socket next(s.socket.io);
      boost::system::error_code more;
      acceptor.accept(next, more);
      if (more) break;  // nothing waiting, or an error the next async accept reports
      take_connection(s, std::move(next));
    }
  }
}

}  // namespace korvendal::daemon::sock
