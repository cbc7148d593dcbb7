// Parse and write speed of the JSON module against Boost.JSON on the same
// ~10 MB document, in one run. The goal: our parse within 2x of Boost.JSON's.

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <random>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

// A document shaped like the system's own: session and event records with
// short keys, ids, text with escapes and non-ASCII, numbers of every class.
std::string make_document(std::size_t target_bytes) {
  // A fixed seed makes the document the same in every run, so timings from different runs compare
  // like with like.
  std::mt19937_64 rng(42);
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // The last four words hold a backslash, a newline, a tab and quotes, which must be escaped in
  // JSON; three others are multi-byte UTF-8.
  const char* words[] = {"checkpoint", "session", "merge", "rebase", "worktree", "agent", "café",
                         "naïve", "日本語", "path\\to\\file", "line\nbreak", "tab\there", "\"quoted\""};
  auto sentence = [&](int length) {
    std::string s;
    for (int i = 0; i < length; ++i) {
      if (i) s += ' ';
      s += words[pick(std::size(words))];
    }
    return s;
  };

  std::string out = "{\"schema_version\":1,\"sessions\":[";
  // The size is checked before each session, so the text ends past the target by at most one
  // session and the closing brackets. A target of 32 bytes or less, the length of the opening,
  // gives an empty array.
  for (std::uint64_t n = 0; out.size() < target_bytes; ++n) {
    if (n) out += ',';
    quaverlin::json::Object session;
    session.insert_or_assign("id", quaverlin::json::Value(n * 7919));
    session.insert_or_assign("short_sid", quaverlin::json::Value(std::to_string(rng())));
    session.insert_or_assign("title", quaverlin::json::Value(sentence(static_cast<int>(3 + pick(12)))));
    // The cast must come before the minus: negating the unsigned draw would turn 5 into 2^64 - 5
    // instead of -5.
    session.insert_or_assign("offset", quaverlin::json::Value(-static_cast<long long>(pick(1000000))));
    session.insert_or_assign("score", quaverlin::json::Value(static_cast<double>(pick(1000000)) / 1000.0));
    session.insert_or_assign("ratio", quaverlin::json::Value(1e-9 * static_cast<double>(pick(1000))));
    session.insert_or_assign("active", quaverlin::json::Value(pick(2) == 0));
    session.insert_or_assign("note", quaverlin::json::Value());
    quaverlin::json::Array tags;
    // The count is drawn once, in the initialiser; drawn in the condition, it would change on
    // every pass. It runs from 0 to 5, so empty arrays occur too.
    for (std::uint64_t t = 0, count = pick(6); t < count; ++t) tags.emplace_back(words[pick(std::size(words))]);
    session.insert_or_assign("tags", quaverlin::json::Value(std::move(tags)));
    quaverlin::json::Array events;
    for (std::uint64_t e = 0, count = pick(8); e < count; ++e) {
      // The times are 13-digit integers, too large for 32 bits, spread over about 28 hours.
      quaverlin::json::Object event{{"kind", "checkpoint"},
                                    {"at_ms", quaverlin::json::Value(1700000000000ULL + rng() % 100000000)},
                                    {"lines", quaverlin::json::Value(quaverlin::json::Array{1, 2, 3, 5, 8})}};
      events.emplace_back(std::move(event));
    }
    session.insert_or_assign("events", quaverlin::json::Value(std::move(events)));
    quaverlin::json::write_compact(out, quaverlin::json::Value(std::move(session)));
  }
  out += "]}";
  return out;
}

// Built on the first call and then shared. Each benchmark calls it before its loop, so building is
// never timed and both parsers read the same bytes.
const std::string& document() {
  static const std::string text = make_document(10 * 1024 * 1024);
  return text;
}

void BM_QuaverlinParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The value dies at the end of each pass, so freeing the tree is part of the time, here and in
    // the Boost.JSON run alike.
    auto value = quaverlin::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuaverlinParse)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    boost::json::error_code ec;
    // With an error code, a failed parse is reported through ec instead of thrown.
    auto value = boost::json::parse(text, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_QuaverlinWriteCompact(benchmark::State& state) {
  auto value = quaverlin::json::parse(document()).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quaverlin::json::to_string(value);
    // The rate is based on the text written, not on the document parsed, so each writer is
    // measured over its own output length.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_QuaverlinWriteCompact)->Unit(benchmark::kMillisecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  // Parsed once outside the loop, so only serializing is timed.
  auto value = boost::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = boost::json::serialize(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // The measured benchmark comes first and its reference second: 30 ms against 20 ms is 1.5x. The
  // names are plain strings, so renaming a benchmark function means changing them here too.
  reporter.ratio("BM_QuaverlinParse", "BM_BoostJsonParse", "parse / Boost.JSON parse, both library calls (goal 2x)")
      .ratio("BM_QuaverlinWriteCompact", "BM_BoostJsonSerialize", "compact write / Boost.JSON serialize, both library calls");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
