/*
 * Runs the devsim socket: a poll loop accepts clients, each served on its own thread, which reads
 * a JSON line, turns its "cmd" into a call on the shared World and sends the result back. Listen
 * has to succeed before Serve. A connection thread that ends marks itself done and signals an
 * eventfd, which makes the loop join it and close its socket. Stop only writes to a pipe; Serve
 * then leaves its loop, shuts down the remaining sockets and joins their threads. Device handles
 * belong to the connection that opened them, while devices, rules and recorded writes are reached
 * by all connections through World.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "qyx/thread_name.h"
#include "protocol.h"
#include "text.h"
#if defined(DEVSIM_HAVE_BLUEZ)
#include "bluez_control.h"
#endif

namespace devsim {
namespace {

using protocol::Fail;
using protocol::json;
using protocol::Ok;

// Whether the peer has sent more: a client sends nothing while its read waits, except a wake.
bool MoreSent(int fd, const protocol::LineChannel& channel) {
  // Buffered bytes have already left the socket, so poll alone would miss them.
  if (channel.Buffered()) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool PeerGone(int fd) {
  // POLLRDHUP reports a hang-up even while unread bytes remain. The other three flags are reported
  // by poll whether asked for or not. The zero timeout makes this a check that never waits.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

json WritesJson(const std::vector<WriteRecord>& writes) {
  json list = json::array();
  for (const auto& w : writes) {
    list.push_back({{"path", w.path}, {"data", ToHex(w.data)}, {"t_ns", w.monotonic_ns}});
  }
  return list;
}

json DevicesJson(const std::vector<PluggedDevice>& devices) {
  json list = json::array();
  for (const auto& d : devices) {
    json ifaces = json::array();
    for (const auto& i : d.interfaces) ifaces.push_back(protocol::ToJson(i));
    list.push_back({{"id", d.id}, {"device", protocol::ToJson(d.layout)}, {"interfaces", ifaces}});
  }
  return list;
}

json FromStatus(const qyx::Status& s) { return s.ok() ? Ok() : Fail(s.error()); }

// Shared by the handlers that address one device; they turn the error into a failed answer before
// touching the world.
qyx::Result<std::string> IdOf(const json& req) {
  if (!req.contains("id") || !req["id"].is_string()) return qyx::Error{"missing \"id\""};
  return req["id"].get<std::string>();
}

using ControlHandler = json (*)(World&, const json&);

// The "id" answered here is what unplug, rule, clear and inject expect back. A spec that does not
// parse plugs nothing.
json CmdPlug(World& w, const json& req) {
  auto layout = protocol::PlugSpecFromJson(req);
  if (!layout) return Fail(layout.error());
  json out = Ok();
  out["id"] = w.Plug(std::move(*layout));
  return out;
}
json CmdUnplug(World& w, const json& req) {
  auto id = IdOf(req);
  return id ? FromStatus(w.Unplug(*id)) : Fail(id.error());
}
json CmdDevices(World& w, const json&) {
  json out = Ok();
  out["devices"] = DevicesJson(w.Devices());
  return out;
}
json CmdRule(World& w, const json& req) {
  auto id = IdOf(req);
  if (!id) return Fail(id.error());
  auto rule = protocol::RuleFromJson(req);
  return rule ? FromStatus(w.AddRule(*id, std::move(*rule))) : Fail(rule.error());
}
json CmdClear(World& w, const json& req) {
  auto id = IdOf(req);
  return id ? FromStatus(w.ClearRules(*id)) : Fail(id.error());
}
json CmdInject(World& w, const json& req) {
  auto id = IdOf(req);
  if (!id) return Fail(id.error());
  auto page = protocol::IntField(req, "usage_page", 0);
  // Checked before the cast below, which would otherwise cut 0x10000 down to 0 and inject on
  // another usage page.
  if (!page || *page < 0 || *page > 0xFFFF) return Fail("\"usage_page\" must fit 16 bits");
  if (!req.contains("data") || !req["data"].is_string()) return Fail("missing \"data\"");
  auto data = FromHex(req["data"].get<std::string>());
  if (!data) return Fail("\"data\" must be hex bytes");
  return FromStatus(w.Inject(*id, std::move(*data), static_cast<uint16_t>(*page)));
}
json CmdWrites(World& w, const json&) {
  json out = Ok();
  out["writes"] = WritesJson(w.Writes());
  return out;
}
json CmdClearWrites(World& w, const json&) {
  w.ClearWrites();
  return Ok();
}
json CmdFailInit(World& w, const json& req) {
  auto rc = protocol::IntField(req, "rc", -1);
  // The parsed value is 64 bits wide; the range check lets the cast to int keep it unchanged.
  if (!rc || *rc < INT32_MIN || *rc > INT32_MAX) return Fail("\"rc\" must be a whole number");
  w.FailInit(static_cast<int>(*rc));
  return Ok();
}
json CmdFailOpen(World& w, const json& req) {
  if (req.contains("path") && !req["path"].is_string()) return Fail("\"path\" must be text");
  w.FailOpen(req.value("path", std::string()));
  return Ok();
}
json CmdReset(World& w, const json&) {
  w.Reset();
  return Ok();
}
json CmdPing(World&, const json&) { return Ok(); }
json CmdHidInit(World& w, const json&) {
  json out = Ok();
  // "ok" says that the request was carried out, "rc" what the call itself returned. A failing init
  // is therefore answered with ok true, a nonzero rc and the error text.
  int rc = w.HidInit();
  out["rc"] = rc;
  if (rc != 0) out["error"] = WideToUtf8(w.HidError(nullptr));
  return out;
}
json CmdEnumerate(World& w, const json& req) {
  auto vid = protocol::IntField(req, "vendor_id", 0);
  auto pid = protocol::IntField(req, "product_id", 0);
  if (!vid || !pid) return Fail("vendor_id and product_id must be whole numbers");
  json list = json::array();
  // The list stays owned here until HidFreeEnumeration. The loop copies every string into JSON
  // first, so the answer holds no pointer into it.
  hid_device_info* head =
      w.HidEnumerate(static_cast<unsigned short>(*vid), static_cast<unsigned short>(*pid));
  for (hid_device_info* i = head; i != nullptr; i = i->next) {
    list.push_back({{"path", i->path},
                    {"vendor_id", i->vendor_id},
                    {"product_id", i->product_id},
                    {"serial_number", WideToUtf8(i->serial_number)},
                    {"release_number", i->release_number},
                    {"manufacturer", WideToUtf8(i->manufacturer_string)},
                    {"product", WideToUtf8(i->product_string)},
                    {"usage_page", i->usage_page},
                    {"usage", i->usage},
                    {"interface_number", i->interface_number},
                    {"bus_type", static_cast<int>(i->bus_type)}});
  }
  World::HidFreeEnumeration(head);
  json out = Ok();
  out["devices"] = list;
  return out;
}

// Built once on first use and only read afterwards, so connection threads share it without a lock.
// Handlers get just the world and the request; commands that need the open handle or the channel
// are dealt with in Handle.
const std::map<std::string, ControlHandler>& ControlCommands() {
  static const std::map<std::string, ControlHandler> table = {
      {"plug", CmdPlug},          {"unplug", CmdUnplug},
      {"devices", CmdDevices},    {"rule", CmdRule},
      {"clear", CmdClear},        {"inject", CmdInject},
      {"writes", CmdWrites},      {"clear_writes", CmdClearWrites},
      {"fail_init", CmdFailInit}, {"fail_open", CmdFailOpen},
      {"reset", CmdReset},        {"ping", CmdPing},
      {"hid_init", CmdHidInit},   {"enumerate", CmdEnumerate},
  };
  return table;
}

}  // namespace

Server::Server(World& world, std::string socket_path) : world_(world), socket_path_(std::move(socket_path)) {}

// Shutdown comes before join because it ends a thread's blocking receive, and close comes after it
// so the descriptor number cannot be reused while the thread still works with it. The socket file
// is removed only if Listen got as far as setting listen_fd_, so a refused start leaves another
// process's socket alone.
Server::~Server() {
  for (auto& c : connections_) {
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (finished_fd_ >= 0) ::close(finished_fd_);
}

qyx::Status Server::Listen() {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    return qyx::Error{"pipe: " + std::string(strerror(errno))};
  finished_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (finished_fd_ < 0) return qyx::Error{"eventfd: " + std::string(strerror(errno))};
  sockaddr_un addr{};
  // The size must stay below the array's so that a zero byte remains after the path: with the 108
  // bytes of Linux, 107 characters is the longest path accepted.
  if (socket_path_.empty() || socket_path_.size() >= sizeof addr.sun_path) {
    return qyx::Error{"socket path empty or too long: " + socket_path_};
  }
  // A live devsim keeps its socket; only a stale one left by a dead process is replaced.
  if (int probe = protocol::ConnectUnix(socket_path_); probe >= 0) {
    ::close(probe);
    return qyx::Error{"socket in use: " + socket_path_};
  }
  ::unlink(socket_path_.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qyx::Error{"socket: " + std::string(strerror(errno))};
  // The mask applies from the moment bind creates the file, so there is no interval in which other
  // users could connect. It is process-wide, hence restored right after bind.
  mode_t old_mask = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  // The mask leaves at most 0700; this drops the execute bit as well.
  if (rc == 0) rc = ::chmod(socket_path_.c_str(), 0600);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    // Saved before close, which may overwrite errno.
    std::string err = strerror(errno);
    ::close(fd);
    return qyx::Error{"bind " + socket_path_ + ": " + err};
  }
  listen_fd_ = fd;
  return {};
}

// The byte is never read back, so the pipe stays readable and Serve ends even when Stop came
// first. The result can be ignored: if the pipe is full, it is readable already.
void Server::Stop() {
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &b, 1);
  }
}

void Server::ReapFinished() {
  std::lock_guard<std::mutex> lock(connections_mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // A thread sets done as its last step but the eventfd write, so the join here is short.
    if ((*it)->done) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Serve() {
  for (;;) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}, {finished_fd_, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    // After an interrupted poll the revents are still zero from the initialiser, so the pass falls
    // through to the continue below and polls again.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      // Reading resets the counter; left unread, it would make every later poll return at once. If
      // three threads finish together the count is 3, and one reaping pass handles them all.
      [[maybe_unused]] const ssize_t r = ::read(finished_fd_, &count, sizeof count);
      ReapFinished();
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // The unique_ptr keeps the Connection at a fixed address, so the thread's pointer holds while
    // the container grows or shrinks.
    Connection* raw = conn.get();
    std::lock_guard<std::mutex> lock(connections_mu_);
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      qyx::NameThisThread("connection");
      Handle(*raw);
      // Set before the eventfd write, so the pass which that write triggers finds it. The other
      // way round, the loop could wake too early and leave this connection until another one
      // finishes.
      raw->done = true;
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(finished_fd_, &one, sizeof one);
    });
  }
  std::lock_guard<std::mutex> lock(connections_mu_);
  // All sockets are shut down before the first join, so the threads wind down side by side instead
  // of one after another.
  for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections_) {
    c->thread.join();
    ::close(c->fd);
  }
  connections_.clear();
}

// Handles one client's requests strictly in turn until it hangs up, a send fails or a subscription
// ends. Leave the loop by break, not return, so that an open handle is still closed at the end.
void Server::Handle(Connection& conn) {
  protocol::LineChannel channel(conn.fd);
  hid_device* dev = nullptr;  // the handle this connection opened, if any
  // A wake ends the read it arrives during; one that arrives between reads ends the next read.
  bool woken = false;
  int wakes_spent = 0;  // wake lines still to come whose read already ended
  json req;
  while (channel.Receive(&req)) {
    // A line that is not JSON arrives as null and is caught here too; it gets an error answer and
    // the connection goes on.
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      if (!channel.Send(Fail("each line must be a JSON object with \"cmd\""))) break;
      continue;
    }
    const std::string cmd = req["cmd"].get<std::string>();
    if (cmd == "wake") {  // never answered
      // A read that ends early has seen the wake's bytes but not consumed the line. Example: the
      // read answers 0 and wakes_spent becomes 1; when the line is then received, the count
      // returns to 0 and woken stays false. Without the count, the same wake would end the next
      // read as well.
      if (wakes_spent > 0) {
        --wakes_spent;
      } else {
        woken = true;
      }
      continue;
    }
    json reply;
    std::optional<json> bluetooth;
#if defined(DEVSIM_HAVE_BLUEZ)
    // Asked first; an empty optional passes the command on to the ones below.
    if (bluetooth_ != nullptr) bluetooth = bluetooth_->Handle(cmd, req);
#endif
    if (bluetooth) {
      reply = std::move(*bluetooth);
    } else if (auto it = ControlCommands().find(cmd); it != ControlCommands().end()) {
      reply = it->second(world_, req);
    } else if (cmd == "open") {
      if (dev != nullptr) {
        reply = Fail("this connection already holds a device");
      } else if (!req.contains("path") || !req["path"].is_string()) {
        reply = Fail("missing \"path\"");
      } else {
        dev = world_.HidOpenPath(req["path"].get<std::string>().c_str());
        reply = dev != nullptr ? Ok() : Fail(WideToUtf8(world_.HidError(nullptr)));
      }
    } else if (cmd == "write" || cmd == "read" || cmd == "string") {
      if (dev == nullptr) {
        reply = Fail("no device open on this connection");
      } else if (cmd == "write") {
        auto data = FromHex(req.value("data", std::string()));
        if (!data) {
          reply = Fail("\"data\" must be hex bytes");
        } else {
          int rc = world_.HidWrite(dev, data->data(), data->size());
          reply = Ok();
          reply["rc"] = rc;
          if (rc < 0) reply["error"] = WideToUtf8(world_.HidError(dev));
        }
      } else if (cmd == "read") {
        auto len = protocol::IntField(req, "length", 64);
        auto timeout = protocol::IntField(req, "timeout_ms", -1);
        // The upper limit bounds the buffer a client can make this process allocate.
        if (!len || *len < 0 || *len > 65536 || !timeout) {
          reply = Fail("\"length\" must be 0..65536 and \"timeout_ms\" a whole number");
        } else {
          // Waits on the device and the connection together, so a client that goes away or
          // sends a wake mid-read is seen at once, and an idle read costs no wake-ups.
          std::vector<uint8_t> buf(static_cast<size_t>(*len));
          // Consulted only for a positive timeout. With -1 it already lies in the past, but
          // wait_ms then stays -1 and poll waits without limit.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout);
          const int readable = world_.HidReadableFd(dev);
          int rc = 0;
          bool gone = false;
          for (;;) {
            // A pending wake is used up only by a read that would wait; with timeout 0 it is kept
            // for a later one.
            if (*timeout != 0 && std::exchange(woken, false)) break;  // answers 0
            // Drained before the read, not after: a report arriving in between makes the
            // descriptor readable again and ends the poll, whereas a later drain could swallow its
            // signal.
            if (readable >= 0) World::DrainReadable(readable);
            // Timeout 0, because all waiting happens in the poll below, where the connection is
            // watched as well.
            rc = world_.HidReadTimeout(dev, buf.data(), buf.size(), 0);
            if (rc != 0 || readable < 0 || *timeout == 0) break;
            int wait_ms = -1;
            if (*timeout > 0) {
              // Rounded up, so 0.4 ms left becomes a 1 ms wait; cut to 0, poll would return at
              // once and the loop would spin until the deadline.
              const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
              if (left.count() <= 0) break;
              wait_ms = static_cast<int>(left.count());
            }
            // A line already buffered would not wake poll, so the wait is skipped and MoreSent
            // ends the read.
            if (!channel.Buffered()) {
              pollfd fds[2] = {{readable, POLLIN, 0}, {conn.fd, POLLIN | POLLRDHUP, 0}};
              ::poll(fds, 2, wait_ms);
            }
            // Tested before MoreSent, since a closed connection is readable too and would be
            // counted as a wake.
            if (PeerGone(conn.fd)) {
              gone = true;
              break;
            }
            if (MoreSent(conn.fd, channel)) {  // woken: the read answers 0
              ++wakes_spent;
              break;
            }
          }
          // Leaves the request loop without an answer, so the device handle is closed.
          if (gone) break;
          reply = Ok();
          reply["rc"] = rc;
          // Only the rc bytes read are sent: 3 for a 3-byte report, even if the buffer holds 64.
          if (rc > 0) reply["data"] = ToHex({buf.begin(), buf.begin() + rc});
          if (rc < 0) reply["error"] = WideToUtf8(world_.HidError(dev));
        }
      } else {
        const std::string which = req.value("which", std::string());
        wchar_t text[256] = {};
        // Here -2 marks a name that is none of the three; a missing "which" is empty text and ends
        // up there too.
        int rc = which == "manufacturer" ? world_.HidManufacturer(dev, text, 256)
                 : which == "product"    ? world_.HidProduct(dev, text, 256)
                 : which == "serial"     ? world_.HidSerial(dev, text, 256)
                                         : -2;
        if (rc == -2) {
          reply = Fail("\"which\" must be manufacturer, product or serial");
        } else {
          reply = Ok();
          reply["rc"] = rc;
          if (rc == 0) reply["text"] = WideToUtf8(text);
          if (rc < 0) reply["error"] = WideToUtf8(world_.HidError(dev));
        }
      }
    } else if (cmd == "subscribe") {
      // Added and removed events share one channel; the lock keeps their lines from mixing.
      std::mutex send_mu;
      auto send = [&](const char* event, const platform::hotplug::HidInterface& i) {
        std::lock_guard<std::mutex> lock(send_mu);
        channel.Send({{"event", event}, {"interface", protocol::ToJson(i)}});
      };
      // Sent before the source starts, so the answer precedes any event. A source that fails to
      // start therefore shows up as the connection closing, not as an error answer.
      if (!channel.Send(Ok())) break;
      auto source = world_.HotplugSource();
      auto started = source->Start([&](const platform::hotplug::HidInterface& i) { send("added", i); },
                                   [&](const platform::hotplug::HidInterface& i) { send("removed", i); });
      if (started.ok()) {
        // The subscriber only listens from now on; its hang-up ends the subscription.
        json ignored;
        while (channel.Receive(&ignored)) {
        }
      }
      // The callbacks refer to send, its mutex and the channel, so the source is stopped while
      // these still exist.
      source->Stop();
      break;
    } else {
      reply = Fail("unknown command: " + cmd);
    }
    if (!channel.Send(reply)) break;
  }
  if (dev != nullptr) world_.HidClose(dev);
}

}  // namespace devsim
