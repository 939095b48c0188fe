#include "platform/CurlHttpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/UniqueFd.h"

namespace brindlecove {
namespace {

// Answers one request on 127.0.0.1 with canned bytes, then waits for the client to hang up.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no local listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::string url(const std::string& path = "/resolve") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      return;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string_view rest = answer_;
    while (!rest.empty()) {
      const ssize_t sent = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return;  // the client gave up on a large answer
      }
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::string answer_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

std::string okWithBody(std::size_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) +
         "\r\nConnection: close\r\n\r\n" + std::string(bytes, 'x');
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.idleTimeout = std::chrono::seconds(5);
  return request;
}

TEST(CurlHttpTransportTest, RequestBodyCapIsEnforcedWhileReading) {
  CurlHttpTransport transport;
  {
    OneAnswerServer server(okWithBody(65'536));
    HttpRequest request = get(server.url());
    request.maxBodyBytes = 65'536;
    const auto response = transport.send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body.size(), 65'536u);
  }
  {
    OneAnswerServer server(okWithBody(1'000'000));
    HttpRequest request = get(server.url());
    request.maxBodyBytes = 65'536;
    const auto response = transport.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "the answer is larger than 65536 bytes");
  }
}

TEST(CurlHttpTransportTest, RedirectsAreHandedBackNotFollowed) {
  CurlHttpTransport transport;
  OneAnswerServer server(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:9/elsewhere\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  const auto response = transport.send(get(server.url()));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 301);
}

TEST(CurlHttpTransportTest, TotalTimeoutEndsAStalledAnswer) {
  CurlHttpTransport transport;
  // Headers promise a body that never comes.
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
  HttpRequest request = get(server.url());
  request.totalTimeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(transport.send(request));
}

}  // namespace
}  // namespace brindlecove
