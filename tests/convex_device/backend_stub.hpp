#pragma once
// A local sync backend for tests, speaking the backend's sync protocol over
// TLS on 127.0.0.1 (wss://localhost:<port>/api/<version>/sync): Connect,
// Authenticate, ModifyQuerySet (answered by Transitions carrying the query
// results) and Mutation (answered by MutationResponse, then a Transition to
// the mutation's timestamp). Its functions: the mutation
// "deviceKeys:syncOrgs", which keeps the registration of a device, and the
// query "deviceKeys:list", which lists them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::convex_device::testing {

class BackendStub {
 public:
  explicit BackendStub(const std::filesystem::path& data_dir);
  ~BackendStub();
  BackendStub(const BackendStub&) = delete;
  BackendStub& operator=(const BackendStub&) = delete;

  // "https://localhost:<port>"
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::filesystem::path ca_file() const;

  // The client messages received, in order, as parsed JSON.
  [[nodiscard]] std::vector<json::Value> received() const;
  // The mutation's arguments of each "deviceKeys:syncOrgs", in order.
  [[nodiscard]] std::vector<json::Value> registrations() const;
  // The next mutation fails with this message, as a function error.
  void fail_next_mutation(std::string message);
  // Mutations wait for their answer (and are not yet kept) until the hold ends.
  void hold_mutations(bool on);
  // Waits until a mutation waits for its answer, or `limit` passes first.
  bool wait_for_held_mutation(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // A query's answer: its value, or the message it fails with (and the data
  // of an application error).
  struct QueryAnswer {
    json::Value value;
    std::optional<std::string> error;
    std::optional<json::Value> error_data;
  };
  // Queries other than "deviceKeys:list" are answered by `handler`, called
  // on the backend's thread with the function's name and argument object.
  using QueryHandler = std::function<QueryAnswer(const std::string& name, const json::Value& args)>;
  void answer_queries(QueryHandler handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::convex_device::testing
