// A terminal's output stream: every byte once, in order, with its offset; a
// writer held back by the readers that keep up and let go of one that stalls;
// the end after the last byte; the scroll-back cut at a line or a character.

#include "events/terminal_output.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaverlin::events {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

TEST(TerminalStream, AReaderThatKeepsUpGetsEveryByteInOrderThroughASmallRing) {
  auto stream = std::make_shared<TerminalStream>("t", 1, 64, 10s);
  std::atomic<int> wakes{0};
  auto reader = stream->attach([&] { ++wakes; });
  const std::string sent = pattern(200'000);
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 1000) stream->append(std::string_view(sent).substr(at, 1000));
    stream->close("null");
  });
  std::string got;
  std::optional<std::string> exit;
  while (!exit) {
    auto read = reader->take(50);
    if (!read) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(read->offset, got.size()) << "a hole or a repeat";
    got += read->bytes;
    exit = read->exit_payload;
  }
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(*exit, "null");
  EXPECT_FALSE(reader->take(50)) << "the end comes once";
  EXPECT_GT(wakes.load(), 0);
}

TEST(TerminalStream, AStalledReaderIsLetGoOfAndThenSeesTheHole) {
  auto stream = std::make_shared<TerminalStream>("t", 1, 64, 100ms);
  auto stalled = stream->attach({});
  const auto start = std::chrono::steady_clock::now();
  stream->append(pattern(64));
  stream->append("more");  // no room while the stalled reader is held to
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "the writer waited for the reader first";
  stream->append(pattern(500));  // let go of: the writer no longer waits
  auto read = stalled->take(1000);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 64u + 4 + 500 - 64) << "it resumes at the oldest byte still held";
  EXPECT_EQ(read->bytes.size(), 64u);
  // Caught up, it holds the writer again.
  const auto again = std::chrono::steady_clock::now();
  stream->append(pattern(64));
  stream->append("x");
  EXPECT_GE(std::chrono::steady_clock::now() - again, 100ms);
}

TEST(TerminalStream, NeitherADetachedReaderNorAStoppedTerminalHoldsTheWriter) {
  auto stream = std::make_shared<TerminalStream>("t", 1, 64, 10s);
  auto gone = stream->attach({});
  gone->detach();
  auto waiting = stream->attach({});
  stream->stop_waiting();
  const auto start = std::chrono::steady_clock::now();
  stream->append(pattern(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(gone->take(10));
  EXPECT_TRUE(waiting->take(10));
}

// The last output of a terminal being stopped is kept for a reader the
// writer was holding back for, up to a bound, instead of written over it.
TEST(TerminalStream, AStoppedTerminalsLastOutputWaitsForTheReaderItWasHeldFor) {
  auto stream = std::make_shared<TerminalStream>("t", 1, 64, 10s);
  auto slow = stream->attach({});
  const std::string sent = pattern(60 + 100);
  stream->append(std::string_view(sent).substr(0, 60));
  stream->stop_waiting();
  stream->append(std::string_view(sent).substr(60));
  auto read = slow->take(1000);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 0U);
  EXPECT_EQ(read->bytes, sent) << "every byte, none written over";
  EXPECT_EQ(stream->tail(1000).bytes, sent);
  // Past the bound the reader is written over after all, and sees the hole.
  const std::string more = pattern(5000);
  stream->append(more);
  read = slow->take(100'000);
  ASSERT_TRUE(read);
  const std::size_t kept = 64 * TerminalStream::kStoppedGrowth;
  EXPECT_EQ(read->offset, sent.size() + more.size() - kept);
  EXPECT_EQ(read->bytes, more.substr(more.size() - kept));
}

TEST(TerminalStream, AReaderAttachedAfterTheEndGetsNoEnd) {
  auto stream = std::make_shared<TerminalStream>("t", 1);
  stream->append("out");
  stream->close(R"({"exitCode":0,"signal":null})");
  auto late = stream->attach({});
  EXPECT_FALSE(late->take(10));
  EXPECT_EQ(stream->end(), 3u);
}

struct CutCase {
  std::string name;
  std::string bytes;
  std::size_t limit;
  std::string kept;
};

class ScrollbackCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ScrollbackCut, StartsAtALineOrACharacter) {
  const CutCase& c = GetParam();
  EXPECT_EQ(c.bytes.substr(scrollback_cut(c.bytes, c.limit)), c.kept);
  // The stream's tail cuts the same way.
  TerminalStream stream("t", 7, 1024);
  stream.append(c.bytes);
  const TerminalSnapshot tail = stream.tail(c.limit);
  EXPECT_EQ(tail.bytes, c.kept);
  EXPECT_EQ(tail.end, c.bytes.size());
  EXPECT_EQ(tail.run, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollbackCut,
    ::testing::Values(CutCase{"fits", "ab\ncd", 10, "ab\ncd"},
                      CutCase{"mid_line", "one\ntwo\nthree\n", 8, "three\n"},
                      CutCase{"at_line_start", "one\ntwo\n", 4, "two\n"},
                      CutCase{"mid_escape", "\x1b[31mred\n\x1b[0mplain", 12, "\x1b[0mplain"},
                      CutCase{"no_line_mid_character", "x\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
                      CutCase{"no_line_four_byte", "\xf0\x9f\x99\x82\xf0\x9f\x99\x82", 6, "\xf0\x9f\x99\x82"}),
    [](const auto& info) { return info.param.name; });

TEST(TerminalOutputHub, AListenerHearsOfEveryStreamBeforeItsFirstByte) {
  TerminalOutputHub hub;
  auto before = hub.open("a");
  before->append("old");
  std::vector<std::shared_ptr<TerminalReader>> readers;
  auto listening = hub.listen([&](const std::shared_ptr<TerminalStream>& s) { readers.push_back(s->attach({})); });
  auto after = hub.open("b");
  after->append("new");
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_FALSE(readers[0]->take(10)) << "an open stream is followed from its end";
  auto read = readers[1]->take(10);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "new");
  EXPECT_EQ(read->offset, 0u);
  EXPECT_NE(before->run(), after->run());
  // A second run under one id is a new run.
  auto again = hub.open("b");
  EXPECT_GT(again->run(), after->run());
  ASSERT_EQ(readers.size(), 3u);
  hub.forget(after);  // an older run: the id keeps the newer one
  listening.reset();
  auto unheard = hub.open("c");
  EXPECT_EQ(readers.size(), 3u);
}

}  // namespace
}  // namespace quaverlin::events
