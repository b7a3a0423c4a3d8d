// Many clients at once: no request fails, and every descriptor the server opened for them is
// closed again. Speed is measured by bench/webui, not here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "client.h"
#include "support/support.h"

namespace morvantile::webui::testing {
namespace {

namespace fs = std::filesystem;

// The form is optional; without one the request has neither Content-Type nor body.
Request make(std::string method, std::string target, const Multipart* form = nullptr) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (form != nullptr) {
    r.headers.emplace_back("Content-Type", form->contentType());
    r.body = form->body();
  }
  return r;
}
Request make(std::string method, std::string target, const Multipart& form) {
  return make(std::move(method), std::move(target), &form);
}

TEST(Load, SixtyFourClientsAndNoDescriptorLeft) {
  morvantile::testing::TempDir tmp;
  fs::create_directories(tmp / "tmp");
  morvantile::testing::ScopedEnv tmpdir("TMPDIR", (tmp / "tmp").string());
  morvantile::testing::ScopedEnv home("MORVANTILE_HOME", (tmp / "store").string());

  // Counted before the server exists and compared at the end, after the server is destroyed.
  const size_t before = openDescriptors();
  {
    RunningServer s;
    auto keys = nlohmann::json::parse(s.postBody("/api/keygen", "text/plain", "").body);
    const std::string pub = keys["public"], priv = keys["private"];
    const std::string expectedProfiles = s.get("/api/profiles").body;
    // The server's own descriptors once it serves and the connections above are gone.
    size_t idle = openDescriptors();
    // Waits up to five seconds, in 100 ms steps, until two counts in a row agree, so descriptors
    // of earlier connections the server has not yet closed are not counted in idle.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = openDescriptors();
      if (now == idle) break;
      idle = now;
    }

    constexpr int kClients = 64;
    constexpr int kRounds = 3;
    std::atomic<int> failures{0};
    std::atomic<int> requests{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // One keep-alive connection per client, as a browser tab would use.
        Connection conn(s.port());
        // Sends on this client's single connection with close false and the token as a cookie; a
        // failed send returns nullopt before requests is counted.
        auto ask = [&](Request r, bool head = false) -> std::optional<Reply> {
          r.host = s.addr();
          r.close = false;
          r.headers.emplace_back("Cookie", "morvantile_token=" + s.token());
          if (!conn.send(serialize(r))) return std::nullopt;
          requests.fetch_add(1);
          return conn.receive(head);
        };
        for (int round = 0; round < kRounds; ++round) {
          const std::string contents =
              "client " + std::to_string(c) + " round " + std::to_string(round);
          auto profiles = ask(make("GET", "/api/profiles"));
          // The profiles body must equal the one fetched before the load began.
          if (!profiles || profiles->status != 200 || profiles->body != expectedProfiles)
            ++failures;
          auto keygen = ask(make("POST", "/api/keygen"));
          if (!keygen || keygen->status != 200 || !keygen->body.starts_with("{\"private\":"))
            ++failures;
          Multipart sealForm;
          std::string name = "c";
          name += std::to_string(c);
          sealForm.field("to", pub).file("file", name, contents);
          auto sealed = ask(make("POST", "/api/seal", sealForm));
          // When sealing fails there is nothing to open, so the round counts one failure and skips
          // the open.
          if (!sealed || sealed->status != 200) {
            ++failures;
            continue;
          }
          Multipart openForm;
          openForm.field("sign", priv).file("file", "c.mrvt", sealed->body);
          auto opened = ask(make("POST", "/api/open", openForm));
          if (!opened || opened->status != 200 || opened->body != contents) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 64 clients × 3 rounds × 4 requests = 768 sends; a round that skips its open sends only
    // three.
    EXPECT_EQ(requests.load(), kClients * kRounds * 4);
    EXPECT_TRUE(leftovers((tmp / "tmp").string()).empty());

    // The clients have gone; the server closes their connections as it notices.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms, for up to 30 seconds, for the count to fall back to idle.
    while (openDescriptors() > idle && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(openDescriptors(), idle) << "descriptors while serving, after the clients left";
  }
  // With the server destroyed, every descriptor it opened must be closed.
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace morvantile::webui::testing
