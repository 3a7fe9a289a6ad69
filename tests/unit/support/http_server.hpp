// A tiny HTTP server on 127.0.0.1 for the tests of downloads: serves each
// path with a scripted behaviour (whole, cut short, or stalled) until
// destroyed, one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace ostrel::test {

// A background thread started by the constructor accepts connections and passes each to answer(),
// which reads the request head, looks the path up in routes_ and sends the scripted reply. Tests
// call serve() from their own thread, so the mutex guards the routes, while an atomic flag tells
// the thread to end. A stalled reply occupies that one thread, so later clients wait until its
// client hangs up or the server is destroyed.
class HttpServer {
 public:
  enum class Behaviour {
    whole,      // 200 with the whole body
    truncated,  // announces the whole length, sends half, closes
    stalled,    // announces the whole length, sends half, then nothing
  };
  HttpServer();
  ~HttpServer();
  void serve(const std::string& path, std::string body, Behaviour behaviour = Behaviour::whole);
  // Any path not served answers 404.
  std::string url(const std::string& path) const;

 private:
  void acceptLoop();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, Behaviour>> routes_;
  std::thread thread_;
};

inline HttpServer::HttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for url().
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop reads listener_ without a lock.
  thread_ = std::thread([this] { acceptLoop(); });
}

inline HttpServer::~HttpServer() {
  // Raised before the shutdown makes accept fail, so the loop finds it set at its next check.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joining before the close keeps the descriptor number from being reused while the thread may
  // still accept on it.
  thread_.join();
  ::close(listener_);
}

inline void HttpServer::serve(const std::string& path, std::string body, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), behaviour};
}

inline std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

inline void HttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

namespace http_detail {

inline void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a client's hang-up into an error return; SIGPIPE would by default kill
    // the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= std::size_t(n);
  }
}

}  // namespace http_detail

inline void HttpServer::answer(int fd) {
  std::string request;
  char buf[4096];
  // Searches all bytes so far, since the blank line may be split across two reads.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, std::size_t(n));
  }
  std::istringstream line(request);
  std::string method, path;
  // "GET /a HTTP/1.1" yields the path "/a"; the method is not checked.
  line >> method >> path;
  std::pair<std::string, Behaviour> route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      const std::string notFound =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      http_detail::sendAll(fd, notFound.data(), notFound.size());
      return;
    }
    // Copied so that the lock is not held during a slow or stalled send.
    route = it->second;
  }
  const std::string& body = route.first;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  http_detail::sendAll(fd, head.data(), head.size());
  switch (route.second) {
    case Behaviour::whole:
      http_detail::sendAll(fd, body.data(), body.size());
      return;
    case Behaviour::truncated:
      // Half rounds down: 5 bytes announced, 2 sent.
      http_detail::sendAll(fd, body.data(), body.size() / 2);
      return;
    case Behaviour::stalled:
      http_detail::sendAll(fd, body.data(), body.size() / 2);
      // Hold the connection open without sending until the client gives up.
      while (!stopping_) {
        // The 50 ms timeout bounds how long a stopping server waits here.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      return;
  }
}

}  // namespace ostrel::test
