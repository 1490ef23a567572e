// Placeholder until the server lands: start() reports that it cannot serve.
#include "liveview/LiveViewServer.h"

namespace liveview {

class Server::Impl {};

std::unique_ptr<Server> Server::start(const ServerOptions&, std::string* error) {
  if (error) *error = "live view server not available";
  return nullptr;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
std::string Server::streamUrl() const { return {}; }
std::string Server::frameUrl() const { return {}; }
std::string Server::pageUrl() const { return {}; }
int Server::port() const { return 0; }
void Server::publish(std::string) {}
void Server::clearFrame() {}
bool Server::wanted() const { return false; }
void Server::setDemandListener(std::function<void()>) {}
int Server::openStreams() const { return 0; }
Server::Stats Server::stats() const { return {}; }
void Server::resetStats() {}

}  // namespace liveview
