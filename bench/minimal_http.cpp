// The baseline for the API's request rate: the smallest multi-threaded
// Beast server that answers every request with one fixed JSON body.
// usage: vlmr-bench-minimal-http PORT BODY
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, std::string body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::empty_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, use_nothrow);
    if (read_error) break;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = body;
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [write_error, m] = co_await http::async_write(stream, response, use_nothrow);
    if (write_error || !request.keep_alive()) break;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::io_context& io, std::string body) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
    if (error) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), body), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"),
                              static_cast<unsigned short>(std::stoi(argv[1]))});
  asio::co_spawn(io, accept(acceptor, io, argv[2]), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] { io.run(); });
  io.run();
}
