// The baseline for the API's request rate: the smallest multi-threaded
// Beast server that answers every request with one fixed JSON body. Shaped
// like the API's own: one single-threaded loop per core, connections handed
// to them in turn (one shared loop run by every thread spends its time in
// the loop's lock, which made this floor slower than the server it bounds).
// usage: vlmr-bench-minimal-http PORT BODY
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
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

asio::awaitable<void> accept(tcp::acceptor& acceptor,
                             std::vector<std::unique_ptr<asio::io_context>>& loops,
                             std::string body) {
  for (std::size_t next = 0;; ++next) {
    asio::io_context& loop = *loops[next % loops.size()];
    auto [error, socket] = co_await acceptor.async_accept(loop, use_nothrow);
    if (error) continue;
    asio::co_spawn(loop, serve(std::move(socket), body), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"),
                              static_cast<unsigned short>(std::stoi(argv[1]))});
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep.push_back(asio::make_work_guard(*loops.back()));
  }
  asio::co_spawn(io, accept(acceptor, loops, argv[2]), asio::detached);
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  io.run();
}
