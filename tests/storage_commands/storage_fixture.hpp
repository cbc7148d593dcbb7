#pragma once
// An application state with a migrated database and one project (see
// commands/app_fixture.hpp), the storage rows of the command table, a real
// S3-compatible store with the bucket "attachments", and the events sent.

#include <string>
#include <vector>

#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "events/event_bus.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "storage_commands/storage_command_rows.hpp"
#include "support/s3_test_server.hpp"

namespace quaverlin::storage_commands::testing {

// The body at `url` as curl fetches it, or "curl failed".
inline std::string fetched(const std::string& url) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-f", "--", url};
  spec.timeout = std::chrono::seconds(60);
  auto out = platform::run_process(spec);
  if (!out) throw std::runtime_error(out.error().display());
  return out->exit_code == 0 ? out->stdout_text : "curl failed";
}

class StorageFixture : public quaverlin::testing::AppFixture {
 public:
  StorageFixture() : events_(state().events().bus().subscribe()) { register_storage_commands(rows_); }

  [[nodiscard]] db::DbHandle db() { return state().db().get().value(); }
  [[nodiscard]] const commands::CommandTable& rows() const { return rows_; }
  [[nodiscard]] const quaverlin::testing::S3TestServer& store() const { return store_; }

  // The web-remote route, as a client's call reaches it.
  commands::RemoteAnswer remote(std::string_view name, std::string_view params) {
    return rows_.dispatch_web_remote(state(), name, json::parse(params).value());
  }

  // The input of a provider on the test store.
  [[nodiscard]] std::string provider_input(std::string_view label, std::string_view bucket = "attachments") const {
    return std::string(R"({"label":")") + std::string(label) + R"(","endpoint":")" + store_.endpoint() +
           R"(","region":"us-east-1","bucket":")" + std::string(bucket) +
           R"(","access_key":"S3RVER","secret_key":"S3RVER"})";
  }

  void add_account(const std::string& id, const std::string& host, std::optional<std::string> label,
                   const std::string& type = "github") {
    auto added = db::insert_forge_token(db(), db::NewForgeToken{id, host, type, "token-" + id, std::move(label),
                                                                std::nullopt, std::nullopt, std::nullopt});
    if (!added) throw std::runtime_error(added.error().display());
  }

  // Every event sent since the last call, as "name payload".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = events_.try_recv(); got.is_event(); got = events_.try_recv()) {
      out.push_back(got.event().event + " " + got.event().payload);
    }
    return out;
  }

 private:
  commands::CommandTable rows_;
  events::EventReceiver events_;
  quaverlin::testing::S3TestServer store_{env().root() / "store", {"attachments"}};
};

}  // namespace quaverlin::storage_commands::testing
