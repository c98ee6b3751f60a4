/*
 * Each factory binds a listener and starts one accept thread, which in turn starts a serving
 * thread per connection. A serving thread gathers bytes until a blank line ends a request head,
 * records the parsed head, then calls the script and writes its reply. Requests must carry no
 * body, since whatever follows the blank line is read as the next head. One mutex covers the
 * script, the recorded requests and the thread list, so a test can read or replace them while the
 * threads run.
 */
#pragma once

// A scripted stand-in for the Docker Engine: an HTTP/1.1 peer on a Unix socket or on 127.0.0.1
// that records every request and answers each with whatever bytes the test's script returns
// (a proper answer, a TLS alert, nothing at all, a dropped connection). Plain threads and
// blocking sockets, so it never shares an io_context with the client under test.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brannock::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;  // accept order, from 1

  // Compares names without regard to case and returns the first match. A missing header and one
  // with an empty value both give an empty string.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return {};
  }
};

// `hang` wins over the other two: when it is set, `bytes` is not sent and `close` is ignored.
struct Reply {
  std::string bytes{};  // written as they are
  bool close = false;   // close the connection after writing
  bool hang = false;    // write nothing and keep the connection open
};

// Content-Length is computed from `body`, so `headers` must not carry one. HttpReply(200) gives a
// status line, "Content-Length: 0" and a blank line, and leaves the connection open for the next
// request.
inline Reply HttpReply(int status, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Reply{std::move(out)};
}

class FakeEngine {
 public:
  using Script = std::function<Reply(const SeenRequest&)>;

  static std::unique_ptr<FakeEngine> OnUnixSocket(const std::string& path, Script script) {
    auto engine = std::unique_ptr<FakeEngine>(new FakeEngine(std::move(script)));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The struct is zeroed and its last byte is never written, which keeps the path
    // NUL-terminated. The unlink after this is needed because bind fails when a file already
    // exists at the path.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ::unlink(path.c_str());
    engine->Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // Set only once Listen has succeeded, so after a failed bind the destructor does not unlink
    // the path.
    engine->path_ = path;
    return engine;
  }

  static std::unique_ptr<FakeEngine> OnLoopbackTcp(Script script) {
    auto engine = std::unique_ptr<FakeEngine>(new FakeEngine(std::move(script)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel pick a free one; getsockname then reads back
    // the choice.
    engine->Listen(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(engine->listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    engine->port_ = ntohs(sa.sin_port);
    return engine;
  }

  // The acceptor is joined first because it is the only thread that adds workers; after that the
  // list can no longer grow.
  ~FakeEngine() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      // The workers are moved out under the lock but joined without it: Serve takes the same mutex
      // for each request, so joining while holding it could deadlock.
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int port() const { return port_; }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Applies from the next request recorded; a request already being answered keeps the script it
  // copied.
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

 private:
  explicit FakeEngine(Script script) : script_(std::move(script)) {}

  // Throws when bind or listen fails. No thread has started by then, and the destructor of the
  // engine closes the descriptor.
  void Listen(int family, const sockaddr* addr, socklen_t len) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listener_, addr, len) != 0 || ::listen(listener_, 64) != 0) {
      throw std::runtime_error(std::string("fake engine cannot listen: ") + std::strerror(errno));
    }
    // The thread reads listener_, so it starts last. The factories fill in path_ and port_
    // afterwards, which no thread reads.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Waits until `fd` is readable or the engine stops; false on stop.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop goes unnoticed. Hangups and errors also count as
      // ready, so the accept or recv that follows is what reports them.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    int accepted = 0;
    while (WaitReadable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int id = ++accepted;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int id) {
    std::string pending;
    char chunk[4096];
    bool open = true;
    while (open && WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      // One recv may bring several heads or only part of one, so every complete head is answered
      // here and the rest stays in `pending` for the next read.
      for (auto end = pending.find("\r\n\r\n"); open && end != std::string::npos;
           end = pending.find("\r\n\r\n")) {
        SeenRequest request = Parse(pending.substr(0, end));
        request.connection = id;
        pending.erase(0, end + 4);
        Script script;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
          // Copied so that the script runs without the lock: it may call requests() or
          // set_script() itself, and a slow one does not hold up other connections.
          script = script_;
        }
        const Reply reply = script(request);
        if (reply.hang) continue;
        // send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer into
        // an error return instead of a SIGPIPE that would end the test process.
        for (std::size_t sent = 0; sent < reply.bytes.size();) {
          const ssize_t w =
              ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
        if (reply.close) open = false;
      }
    }
    ::close(fd);
  }

  // Takes a head without its closing blank line. For "GET /_ping HTTP/1.1" the spaces are at 3 and
  // 10, so the target is the 6 characters from 4, "/_ping".
  static SeenRequest Parse(const std::string& head) {
    SeenRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      // On the last field this finds nothing; the huge length that results is clamped by substr to
      // the end of the head, and the loop then stops.
      line_end = head.find("\r\n", start);
      const std::string field = head.substr(start, line_end - start);
      const auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(field.substr(0, colon), value);
    }
    return request;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::string path_;
  // Atomic because the threads poll it without taking mu_.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards script_, requests_, workers_
  std::vector<SeenRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace brannock::testing
