// quillmar-relay: serves the web client and pairs browsers on /ws.
#include "relay/assetfs.h"
#include "relay/embedded.h"
#include "relay/fileserver.h"
#include "relay/https_redirect.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/mime.h"
#include "relay/options.h"
#include "relay/server.h"
#include "relay/static_handler.h"
#include "relay/stats.h"
#include "relay/tls_session.h"

#include "quillmar_version.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kEmbeddedLabel[] = "embedded assets";
constexpr char kFallbackDir[] = "./web/static";

// How often the certificate files are looked at for a change: a renewal is
// picked up within this long.
constexpr auto kCertificatePoll = std::chrono::seconds(2);

[[noreturn]] void fatal(const std::string& message) {
  relay::Log(message);
  std::_Exit(1);
}

void logReload(const std::string& line) {
  if (!line.empty()) relay::Log(line);
}

// Re-reads the certificate files when they change, for the life of the
// process; connections already open keep the certificate they began with.
boost::asio::awaitable<void> watchCertificates(std::shared_ptr<relay::CertificateStore> store) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kCertificatePoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    logReload(store->Reload(false));
  }
}

#ifdef SIGHUP
// SIGHUP re-reads them at once, changed or not.
void reloadOnHangup(boost::asio::signal_set& hangup, std::shared_ptr<relay::CertificateStore> store) {
  hangup.async_wait([&hangup, store](const boost::system::error_code& ec, int) {
    if (ec) return;
    logReload(store->Reload(true));
    reloadOnHangup(hangup, store);
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Message buffers above this size get pages of their own that go back to
  // the system when the message is done. Left to adjust itself, the
  // allocator raises the threshold after the first large free and keeps
  // every later 4 MiB message in the heap, so a burst of large messages
  // would hold its memory long after the pairs are gone.
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  // The built-in tree is served from its top directory.
  std::shared_ptr<relay::MemFS> embedded;
  if (relay::kHaveEmbeddedTree) {
    auto sub = relay::MemFS::Sub(relay::EmbeddedEntries(), "embedded");
    if (!sub.ok()) fatal("embedstatic: " + sub.error().Message());
    embedded = std::move(sub).value();
  }

  const std::string defaultAddr = relay::DefaultAddr(std::getenv("PORT"));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "quillmar-relay";
  relay::ParseResult parsed = relay::ParseCommandLine(program, args, defaultAddr);
  if (parsed.outcome == relay::ParseResult::Outcome::kVersion) {
    std::printf("quillmar-relay %s\n", QUILLMAR_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (parsed.outcome != relay::ParseResult::Outcome::kRun) {
    std::fputs(parsed.message.c_str(), stderr);
    std::fflush(stderr);
    return parsed.outcome == relay::ParseResult::Outcome::kHelp ? 0 : 2;
  }
  const relay::Options& opts = parsed.options;
  auto config = relay::ServerConfig::Make(opts.limits);
  if (!config.ok()) {
    // A bad list is a bad command line.
    std::fputs((config.error().Message() + "\n" + relay::Usage(program, defaultAddr)).c_str(), stderr);
    return 2;
  }

  // A certificate that cannot be used is the operator's to fix before
  // anything listens.
  std::shared_ptr<relay::CertificateStore> certificates;
  if (!opts.tlsCert.empty()) {
    auto store = relay::CertificateStore::Open(opts.tlsCert, opts.tlsKey);
    if (!store.ok()) fatal("tls: " + store.error().Message());
    certificates = std::move(store).value();
  }

  relay::AddExtensionType(".wasm", "application/wasm");
  relay::AddExtensionType(".md", "text/plain; charset=utf-8");
  relay::AddExtensionType(".webmanifest", "application/manifest+json");

  std::shared_ptr<const relay::AssetFS> assets;
  std::string label;
  if (!opts.dir.empty()) {
    assets = std::make_shared<relay::DirFS>(opts.dir);
    label = opts.dir;
  } else if (embedded) {
    assets = embedded;
    label = kEmbeddedLabel;
  } else {
    assets = std::make_shared<relay::DirFS>(kFallbackDir);
    label = kFallbackDir;
  }

  relay::Log("relay listening on " + opts.addr + ", serving " + label);
  relay::Log(std::string(certificates ? "open https://localhost" : "open http://localhost") +
             relay::normalizeAddr(opts.addr) + " in two browsers and join the same room");
  if (certificates) relay::Log("tls: loaded " + relay::DescribeCertificate(*certificates->Current()));

  boost::asio::io_context ioc(static_cast<int>(relay::IoThreadCount()));

  // The hub comes after the io_context: the rooms it holds own timers and
  // sockets of that context, so they must be gone before the context is.
  relay::SetRefusalHook(relay::CountRefusal);
  auto router = std::make_shared<relay::Router>();
  relay::HubLimits hubLimits;
  hubLimits.maxWaiting = opts.limits.maxWaiting;
  hubLimits.maxWaitingPerAddr = opts.limits.maxWaitingPerAddr;
  hubLimits.maxWaitingPerNet = opts.limits.maxWaitingPerNet;
  hubLimits.messageTimeout = opts.limits.messageTimeout;
  hubLimits.writeTimeout = opts.limits.writeTimeout;
  auto hub = std::make_shared<relay::Hub>(relay::kPartnerWait, relay::Log, hubLimits);
  router->HandleExact("/ws", [hub](relay::Exchange& ex) { return hub->HandleWS(ex); });
  router->HandleDefault(relay::staticHandler(std::make_shared<relay::FileServer>(assets)));

  auto acceptor = relay::Listen(ioc, opts.addr);
  if (!acceptor.ok()) fatal(acceptor.error().Message());

  // The operator's listener: its own small cap and deadlines, never the
  // public port's, so a crowd there cannot hide the relay's state.
  std::optional<relay::tcp::acceptor> metricsAcceptor;
  if (!opts.metrics.empty()) {
    auto m = relay::Listen(ioc, opts.metrics);
    if (!m.ok()) fatal("metrics: " + m.error().Message());
    metricsAcceptor.emplace(std::move(m).value());
    auto render = [hub] {
      return relay::RenderMetrics(relay::TakeSnapshot(hub->WaitingRooms(), hub->ActiveRooms()), QUILLMAR_VERSION);
    };
    boost::asio::co_spawn(ioc, relay::ServeMetrics(*metricsAcceptor, render),
                          [](std::exception_ptr e, qm::Error err) {
                            // The relay goes on relaying; /healthz no longer answering tells the operator.
                            relay::Log(e ? std::string("metrics: unexpected failure") : err.Message());
                          });
    relay::Log("metrics and health on " + opts.metrics);
  }

  // Serving ends only when a listener fails; so does the process.
  auto listenerFailed = [](std::exception_ptr e, qm::Error err) {
    fatal(e ? std::string("accept: unexpected failure") : err.Message());
  };
  std::shared_ptr<const relay::ServerConfig> mainConfig = config.value();
  std::optional<relay::tcp::acceptor> redirectAcceptor;
  std::optional<boost::asio::signal_set> hangup;
  if (certificates) {
    mainConfig = config.value()->WithTls(std::make_shared<relay::TlsServer>(certificates));
    boost::asio::co_spawn(ioc, watchCertificates(certificates), boost::asio::detached);
#ifdef SIGHUP
    hangup.emplace(ioc, SIGHUP);
    reloadOnHangup(*hangup, certificates);
#endif
    if (!opts.redirectAddr.empty()) {
      auto r = relay::Listen(ioc, opts.redirectAddr);
      if (!r.ok()) fatal("redirect: " + r.error().Message());
      redirectAcceptor.emplace(std::move(r).value());
      auto redirects = std::make_shared<relay::Router>();
      redirects->HandleDefault(relay::HttpsRedirect(acceptor.value().local_endpoint().port()));
      // The same caps as the main port, counted together.
      boost::asio::co_spawn(ioc, relay::Serve(*redirectAcceptor, redirects, config.value()), listenerFailed);
      relay::Log("redirecting http on " + opts.redirectAddr + " to https");
    }
  }
  boost::asio::co_spawn(ioc, relay::Serve(*acceptor, router, mainConfig), listenerFailed);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < relay::IoThreadCount(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return 1;
}
