#include "fakes/fake_update_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvendal::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeUpdateServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stop{false};
};

FakeUpdateServer::FakeUpdateServer() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeUpdateServer::~FakeUpdateServer() {
  impl_->stop = true;
  // Wakes the blocking accept.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeUpdateServer::set_file(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  files_[path] = Reply{status, std::move(body), {}};
}

void FakeUpdateServer::set_redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  files_[path] = Reply{302, {}, location};
}

void FakeUpdateServer::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
  requests_.clear();
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeUpdateServer::Reply FakeUpdateServer::reply_for(const std::string& target) {
  std::lock_guard lock(mutex_);
  requests_.push_back(target);
  auto it = files_.find(target);
  if (it == files_.end()) return Reply{404, "not found", {}};
  return it->second;
}

void FakeUpdateServer::serve() {
  while (!impl_->stop) {
    tcp::socket sock(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec || impl_->stop) break;
    // A client that stops talking must not hold the server forever.
    struct timeval tv {
      5, 0
    };
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) break;
      const Reply r = reply_for(std::string(req.target()));
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, "application/octet-stream");
      if (!r.location.empty()) res.set(http::field::location, r.location);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace korvendal::fakes
