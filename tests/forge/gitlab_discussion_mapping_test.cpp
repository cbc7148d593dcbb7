// GitLab merge-request discussions as review threads, from answers shaped
// like GitLab's own.

#include <gtest/gtest.h>

#include "forge/review_threads.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

// The id fills both the number and the body, so note(123, ...) has the body "Note 123". Both
// string arguments are pasted in raw after "system":false, so each must be empty or start with its
// own comma, or the JSON no longer parses. The created_at value is deliberately not a date: the
// mapping test expects it back unchanged, which shows that times pass through as text.
std::string note(std::int64_t id, const std::string& type_member, const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"author":{"id":5,"username":"ann","avatar_url":"https://gl/a.png"},)" +
         R"("body":"Note )" + std::to_string(id) + R"(","created_at":"yesterday-ish","system":false)" + type_member +
         extra + "}";
}

// Several notes must arrive already joined by commas, and an empty string gives an empty notes
// array. The parse result is unwrapped without a check, so these helpers only suit JSON that is
// meant to parse.
gitlab::Discussion discussion(const std::string& id, const std::string& notes) {
  return records::from_json<gitlab::Discussion>(R"({"id":")" + id + R"(","individual_note":false,"notes":[)" + notes +
                                                "]}")
      .value();
}

TEST(GitLabDiscussions, OnlyDiscussionsOpenedByADiffNoteAreThreads) {
  const std::string diff = R"(,"type":"DiffNote")";
  struct Case {
    std::string name;
    std::string notes;
    bool thread;
  };
  // Only the type of the first note counts, and it must equal "DiffNote" exactly: case and blanks
  // matter, and a DiffNote in second place does not help. An empty discussion has no first note
  // and is no thread.
  const std::vector<Case> cases{
      {"a diff note first", note(1, diff), true},
      {"no notes", "", false},
      {"no type first, a diff note later", note(1, "") + "," + note(2, diff), false},
      {"a null type", note(1, R"(,"type":null)"), false},
      {"another letter case", note(1, R"(,"type":"diffnote")"), false},
      {"a trailing blank", note(1, R"(,"type":"DiffNote ")"), false},
      {"a general discussion note", note(1, R"(,"type":"DiscussionNote")"), false},
      {"a diff note first, others later", note(1, diff) + "," + note(2, "") + "," + note(3, R"(,"type":"Note")"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_gitlab_diff_discussion(discussion("d", c.notes)), c.thread) << c.name;
}

TEST(GitLabDiscussions, EveryNoteBecomesAComment) {
  const std::string diff = R"(,"type":"DiffNote")";
  const std::string position =
      R"(,"position":{"base_sha":"a","start_sha":"b","head_sha":"c","old_path":"src/a.c","new_path":"src/a.c",)"
      R"("position_type":"text","old_line":null,"new_line":12})";
  // The ids 0, 123 and -45 check that numbers turn into text without special treatment of zero or
  // a sign. None of these notes has a resolvable member, so the thread counts as resolved because
  // all three notes carry "resolved":true.
  ReviewThread thread = map_gitlab_discussion(
      discussion("6a9c1750b37d513a43987b574953fceb50b03ce7",
                 note(0, diff, position + R"(,"resolved":true)") + "," + note(123, "", R"(,"resolved":true,"updated_at":"u")") +
                     "," + note(-45, R"(,"type":"Note")", R"(,"resolved":true)")));
  EXPECT_EQ(thread.id, "6a9c1750b37d513a43987b574953fceb50b03ce7");
  EXPECT_TRUE(thread.resolved);
  EXPECT_EQ(thread.path, std::optional<std::string>("src/a.c"));
  EXPECT_EQ(thread.line, std::optional<std::int64_t>(12));
  EXPECT_EQ(thread.side, std::optional<std::string>("RIGHT"));
  EXPECT_FALSE(thread.outdated);
  // Mapping alone leaves derived_status unset; detect_thread_marker_state fills it in later.
  EXPECT_EQ(thread.derived_status, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& comment : thread.comments) ids.push_back(comment.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "123", "-45"}));
  // Of the author only the username and avatar survive, and the note's system and resolved members
  // do not reach the comment.
  EXPECT_EQ(records::to_json(thread.comments[1]),
            R"({"id":"123","author":"ann","author_avatar_url":"https://gl/a.png","body":"Note 123",)"
            R"("created_at":"yesterday-ish","updated_at":"u"})");

  // Absent avatar_url and updated_at members must be written as explicit nulls, not dropped from
  // the output.
  auto bare = records::from_json<gitlab::Note>(R"({"id":9,"author":{"username":"bob"},"body":"b","created_at":"t"})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(records::to_json(map_gitlab_note(std::move(*bare))),
            R"({"id":"9","author":"bob","author_avatar_url":null,"body":"b","created_at":"t","updated_at":null})");

  // Here only old_line is set, so the side is LEFT and the thread is outdated. The position has an
  // old_path but no new_path, and the path stays empty instead of falling back to "x". The second
  // note is unresolved, which keeps the whole thread open although the first one is resolved.
  const ReviewThread open = map_gitlab_discussion(
      discussion("d2", note(1, diff, R"(,"resolved":true,"position":{"old_path":"x","old_line":3,"new_line":null})") +
                           "," + note(2, "", R"(,"resolved":false)")));
  EXPECT_FALSE(open.resolved);
  EXPECT_EQ(open.side, std::optional<std::string>("LEFT"));
  EXPECT_TRUE(open.outdated);
  EXPECT_EQ(open.path, std::nullopt) << "the thread names the file after the change";
}

// GitLab sends `resolved` only on the notes that can be resolved; the
// system note it adds to a thread when a push changes the commented line
// carries neither, and has no say in whether the thread is resolved.
TEST(GitLabDiscussions, OnlyResolvableNotesDecideWhetherAThreadIsResolved) {
  const std::string diff = R"(,"type":"DiffNote")";
  const std::string resolved = R"(,"resolvable":true,"resolved":true)";
  const std::string unresolved = R"(,"resolvable":true,"resolved":false)";
  // It is a DiffNote with a position like any other, but resolvable is false and resolved is
  // absent.
  const std::string changed_line =
      R"({"id":9,"type":"DiffNote","body":"changed this line in version 2 of the diff","author":{"username":"ann"},)"
      R"("created_at":"today","system":true,"resolvable":false,"position":{"new_path":"src/a.c","new_line":12}})";
  struct Case {
    std::string name;
    std::string notes;
    bool resolved;
  };
  // If at least one note is resolvable, those notes alone decide, and all of them must be
  // resolved. If none is, every note must carry resolved as true. So a resolved note without a
  // resolvable member followed by changed_line gives false: no note is resolvable, and
  // changed_line has no resolved member.
  const std::vector<Case> cases{
      {"a resolved note and a system note", note(1, diff, resolved) + "," + changed_line, true},
      {"resolved notes around a system note",
       note(1, diff, resolved) + "," + changed_line + "," + note(2, diff, resolved), true},
      {"one resolvable note unresolved", note(1, diff, resolved) + "," + changed_line + "," + note(2, diff, unresolved),
       false},
      {"the only resolvable note unresolved", note(1, diff, unresolved) + "," + changed_line, false},
      {"a note that is not resolvable has no say, whatever it carries",
       note(1, diff, resolved) + "," + note(2, diff, R"(,"resolvable":false,"resolved":false)"), true},
      {"a null resolvable is not resolvable", note(1, diff, resolved) + "," + note(2, diff, R"(,"resolvable":null)"),
       true},
      {"no resolvable note: every note resolved",
       note(1, diff, R"(,"resolved":true)") + "," + note(2, "", R"(,"resolved":true)"), true},
      {"no resolvable note: one without resolved", note(1, diff, R"(,"resolved":true)") + "," + changed_line, false},
      {"only a system note", changed_line, false},
  };
  for (const auto& c : cases) {
    // The thread is not const because the next call writes derived_status into it. The name passed
    // there differs from the notes' author "ann", and with these plain bodies the status follows
    // resolved alone: completed or open.
    ReviewThread thread = map_gitlab_discussion(discussion("d", c.notes));
    EXPECT_EQ(thread.resolved, c.resolved) << c.name;
    detect_thread_marker_state(thread, "someone else");
    EXPECT_EQ(thread.derived_status, c.resolved ? ReviewThreadStatus::completed : ReviewThreadStatus::open) << c.name;
  }
}

}  // namespace
}  // namespace quaverlin::forge
