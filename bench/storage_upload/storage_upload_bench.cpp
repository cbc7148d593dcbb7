// Uploading a 50 MB file to a storage provider's bucket, against `curl -T`
// sending the same file with curl's own signing to the same store (the S3
// test server of npm/s3rver, on loopback). Both read the file as they send
// it; the goal is a time near curl's and a peak memory that does not grow
// with the file. Our peak is the growth of this process's high-water mark
// over the upload (reset before it); curl's is its whole resident peak.
//
// Then attachments of 3 and 10 MiB over the web remote, as the front end
// sends them ("upload_attachment" with the file in one binary frame, which
// a websocket client in this process streams from the file in pieces so that
// only the server's side counts), against `curl -T` of the same bytes to the
// same store. Goals: time within 1.5x curl's, and the process's peak growth
// within 2x the file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support/ratio_reporter.hpp"
#include "platform/process.hpp"
#include "storage/storage_bucket.hpp"
#include "support/s3_test_server.hpp"
#include "support/temp_dir.hpp"
#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "json/parse.hpp"
#include "storage_commands/storage_provider_commands.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::storage {
namespace {

constexpr std::size_t kFileBytes = 50 * 1000 * 1000;

double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Store {
  testing::TempDir dir;
  testing::S3TestServer server{dir / "store", {"bench"}, QUAVERLIN_SOURCE_DIR};
  std::filesystem::path file = dir / "upload.bin";
  Store() {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
};

Store& store() {
  static Store instance;
  return instance;
}

std::map<std::string, double> g_peak_mib;

void BM_UploadObjectFromFile(benchmark::State& state) {
  db::StorageProvider provider;
  provider.endpoint = store().server.endpoint();
  provider.region = testing::kS3Region;
  provider.bucket = "bench";
  provider.access_key = testing::kS3AccessKey;
  provider.secret_key = testing::kS3SecretKey;
  auto bucket = open_storage_bucket(provider);
  if (!bucket) throw std::runtime_error(bucket.error().display());
  double peak = 0;
  for (auto _ : state) {
    const int fd = ::open(store().file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    reset_peak();
    const double before = status_kib("VmRSS");
    auto stored = upload_object(*bucket, "ours.bin", FileBody{fd, kFileBytes}, "video/mp4");
    peak = std::max(peak, (status_kib("VmHWM") - before) / 1024.0);
    ::close(fd);
    if (!stored) throw std::runtime_error(stored.error().text);
  }
  g_peak_mib["ours"] = peak;
  state.counters["peak_growth_MiB"] = peak;
}
BENCHMARK(BM_UploadObjectFromFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

platform::ProcessSpec curl_upload(const std::filesystem::path& file, const std::string& endpoint,
                                  const std::string& target) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-f", "-o", "/dev/null", "-u", std::string(testing::kS3AccessKey) + ":" + testing::kS3SecretKey,
               "--aws-sigv4", std::string("aws:amz:") + testing::kS3Region + ":s3", "-H",
               "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-H", "Content-Type: text/plain", "-T", file.string(), "--",
               endpoint + target};
  spec.timeout = std::chrono::minutes(5);
  return spec;
}

void BM_CurlUploadFile(benchmark::State& state) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-f", "-o", "/dev/null", "-u", std::string(testing::kS3AccessKey) + ":" + testing::kS3SecretKey,
               "--aws-sigv4", std::string("aws:amz:") + testing::kS3Region + ":s3", "-H",
               "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-H", "Content-Type: video/mp4", "-T", store().file.string(),
               "--", store().server.endpoint() + "/bench/curl.bin"};
  spec.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    auto out = platform::run_process(spec);
    if (!out || out->exit_code != 0) throw std::runtime_error("curl -T failed");
  }
  // The largest resident peak of the children waited for: curl's (the store
  // still runs and is not counted).
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  g_peak_mib["curl"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MiB"] = g_peak_mib["curl"];
}
BENCHMARK(BM_CurlUploadFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The headless program's parts over the web remote: a project whose account
// keeps attachments in the store's bucket "attachments"; files of 3 and 10
// MiB beside it.
struct RemoteStore {
  web_remote::ServerFixture remote;
  testing::S3TestServer server{remote.app.env().root() / "store", {"attachments"}, QUAVERLIN_SOURCE_DIR};
  std::map<int, std::filesystem::path> files;
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::uint64_t next_id = 1;

  RemoteStore() {
    auto& app = remote.app;
    auto db = app.state().db().get().value();
    if (!db::insert_forge_token(db, db::NewForgeToken{"forge", "github.com", "github", "tok", std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt}) ||
        !db::execute_write(db, "UPDATE projects SET forge_token_id = 'forge' WHERE id = ?", {app.project_id()})) {
      throw std::runtime_error("account");
    }
    auto created = storage_commands::create_storage_provider(
        app.state(), db::CreateStorageProvider{"S3", server.endpoint(), testing::kS3Region, "attachments",
                                               testing::kS3AccessKey, testing::kS3SecretKey, std::nullopt,
                                               std::nullopt, 1});
    if (!created || !storage_commands::set_account_storage_provider(app.state(), "forge", created->id)) {
      throw std::runtime_error("provider");
    }
    for (int mib : {3, 10}) {
      const auto file = app.env().root() / ("attachment-" + std::to_string(mib) + ".txt");
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (i * 131) % 26);
      for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
      files[mib] = file;
    }
    beast::get_lowest_layer(ws).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote.server->port())));
    // A browser masks and sends a large frame in large writes; this client
    // would otherwise write it 4 KiB at a time.
    ws.write_buffer_bytes(256 * 1024);
    ws.handshake("127.0.0.1:" + std::to_string(remote.server->port()), "/ws");
    ws.text(true);
    ws.write(net::buffer(R"({"type":"auth","token":)" + web_remote::json_string(remote.server->ws_token()) + "}"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (beast::buffers_to_string(buffer.data()).find("\"ok\"") == std::string::npos) throw std::runtime_error("auth");
  }

  // One "upload_attachment" as the front end sends it, the frame written in
  // pieces as the file is read; the reply's "url", or an exception.
  std::string upload(int mib) {
    const std::uint64_t id = next_id++;
    const std::string header = R"({"id":)" + std::to_string(id) +
                               R"(,"command":"upload_attachment","params":{"projectId":)" +
                               web_remote::json_string(remote.app.project_id()) +
                               R"(,"fileName":"notes.txt","contentType":"text/plain","context":"issue"}})";
    std::string head(4, '\0');
    for (int i = 0; i < 4; ++i) head[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xFF);
    head += header;
    ws.binary(true);
    ws.write_some(false, net::buffer(head));
    std::ifstream in(files.at(mib), std::ios::binary);
    std::string piece(256 * 1024, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      const auto got = static_cast<std::size_t>(in.gcount());
      ws.write_some(in.peek() == std::char_traits<char>::eof(), net::buffer(piece.data(), got));
    }
    while (true) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      if (!ws.got_text()) continue;
      auto frame = json::parse(beast::buffers_to_string(buffer.data()));
      if (!frame || !frame->is_object()) continue;
      const json::Value* reply_id = frame->find("id");
      if (reply_id == nullptr || !reply_id->is_number() || reply_id->as_unsigned() != id) continue;
      const json::Value* result = frame->find("result");
      if (result == nullptr) throw std::runtime_error("upload failed: " + json::to_string(*frame));
      return result->find("url")->as_string();
    }
  }
};

RemoteStore& remote_store() {
  static RemoteStore instance;
  return instance;
}

void BM_WebRemoteAttachment(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  auto& store = remote_store();
  store.upload(mib);  // equally warm: the first request pays for the connections
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = status_kib("VmRSS");
    store.upload(mib);
    peak = std::max(peak, (status_kib("VmHWM") - before) / 1024.0);
  }
  g_peak_mib["remote " + std::to_string(mib)] = peak;
  state.counters["peak_growth_MiB"] = peak;
}
BENCHMARK(BM_WebRemoteAttachment)->Arg(3)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUploadAttachment(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  auto& store = remote_store();
  const auto spec = curl_upload(store.files.at(mib), store.server.endpoint(), "/attachments/curl.txt");
  if (auto warm = platform::run_process(spec); !warm || warm->exit_code != 0) throw std::runtime_error("curl -T failed");
  for (auto _ : state) {
    auto out = platform::run_process(spec);
    if (!out || out->exit_code != 0) throw std::runtime_error("curl -T failed");
  }
}
BENCHMARK(BM_CurlUploadAttachment)->Arg(3)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quaverlin::storage

int main(int argc, char** argv) {
  using quaverlin::storage::g_peak_mib;
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_UploadObjectFromFile", "BM_CurlUploadFile", "upload 50 MB file / curl -T");
  for (const char* mib : {"3", "10"}) {
    reporter.ratio(std::string("BM_WebRemoteAttachment/") + mib, std::string("BM_CurlUploadAttachment/") + mib,
                   std::string("attachment of ") + mib + " MiB over the web remote / curl -T (goal: 1.5x)");
  }
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    if (!g_peak_mib.contains("ours") || !g_peak_mib.contains("curl")) return;
    std::printf("peak memory, 50 MB file: upload grows this process by %.1f MiB, curl -T peaks at %.1f MiB: %.2fx\n",
                g_peak_mib["ours"], g_peak_mib["curl"], g_peak_mib["ours"] / g_peak_mib["curl"]);
  });
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    for (int mib : {3, 10}) {
      const auto found = g_peak_mib.find("remote " + std::to_string(mib));
      if (found == g_peak_mib.end()) continue;
      std::printf("peak memory, attachment of %d MiB over the web remote: the process grows by %.1f MiB, %.2fx the "
                  "file (goal: 2x)\n",
                  mib, found->second, found->second / mib);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
