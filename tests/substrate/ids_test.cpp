/*
 * Pins the exact text of short session ids and the parsing of session ref names against fixed
 * values. Ids are derived from a number, a UUID, hex text or other text, and the results are then
 * checked for shape.
 */
#include "substrate/ids.hpp"

#include <gtest/gtest.h>

#include "substrate/refs.hpp"

namespace quaverlin::substrate {
namespace {

TEST(ShortSid, EncodesTheGoldenValues) {
  EXPECT_EQ(encode_short_sid(0), "0000000000000");
  EXPECT_EQ(encode_short_sid(1), "0000000000001");
  // Thirteen digits of five bits hold 65 bits, one more than the number has, so the first digit
  // stops at f.
  EXPECT_EQ(encode_short_sid(~0ULL), "fzzzzzzzzzzzz");
  EXPECT_EQ(encode_short_sid(0x0123456789abcdefULL), "028t5cy4tqkff");
}

TEST(ShortSid, DerivesFromUuidsHexAndDigests) {
  EXPECT_EQ(derive_short_sid("550e8400-e29b-41d4-a716-446655440000"), "5a3m403h9pgem");
  EXPECT_EQ(short_sid_for("550e8400-e29b-41d4-a716-446655440000"), "5a3m403h9pgem");
  // Hex text is read as a number: 0xabc is 2748, or 2·1024 + 21·32 + 28, giving the digits 2, n
  // and w.
  EXPECT_EQ(derive_short_sid("abc"), "00000000002nw");
  EXPECT_EQ(derive_short_sid(""), "e7c648acfr70m");
  // Only the first sixteen hex digits count.
  EXPECT_EQ(derive_short_sid("0123456789abcdefXYZ"), "028t5cy4tqkff");
  EXPECT_EQ(derive_short_sid("+abc"), "00000000002nw");
  EXPECT_NE(derive_short_sid("session-42"), derive_short_sid("session42"));
  EXPECT_TRUE(is_short_sid(derive_short_sid("session-42")));
}

TEST(ShortSid, ValidatesExactly) {
  // The check is of shape, not range: no 64-bit number encodes to this.
  EXPECT_TRUE(is_short_sid("zzzzzzzzzzzzz"));
  EXPECT_FALSE(is_short_sid("000000000000"));
  EXPECT_FALSE(is_short_sid("00000000000000"));
  EXPECT_FALSE(is_short_sid("000000000000i"));
  EXPECT_FALSE(is_short_sid("000000000000A"));
  // Thirteen bytes long, so it is the alphabet that rejects it.
  EXPECT_FALSE(is_short_sid("00000000000\xc3\xa9"));
  EXPECT_EQ(short_sid_for("5a3m403h9pgem"), "5a3m403h9pgem");
  EXPECT_TRUE(is_short_sid(new_short_sid()));
  EXPECT_NE(new_short_sid(), new_short_sid());
}

TEST(ShortSid, SanitizesEmailLocalParts) {
  EXPECT_EQ(sanitize_email_local_part("dev user_1"), "dev-user-1");
  // The two-byte letter becomes a single dash.
  EXPECT_EQ(sanitize_email_local_part("J\xc3\xa9r.x"), "J-r.x");
}

TEST(SubstrateRefs, SessionOfRefAndWipUpdateLines) {
  EXPECT_EQ(sid_of_session_ref("refs/quaverlin/sessions/5a3m403h9pgem/lines/abc"), "5a3m403h9pgem");
  EXPECT_EQ(sid_of_session_ref("refs/quaverlin/sessions/"), "");
  // A ref outside the sessions prefix yields its first path segment, so a non-empty answer does
  // not prove a session ref.
  EXPECT_EQ(sid_of_session_ref("refs/heads/main"), "refs");
  EXPECT_TRUE(is_wip_update_line_ref("refs/quaverlin/sessions/s/lines/wipupdate0123456789abc"));
  EXPECT_FALSE(is_wip_update_line_ref("refs/quaverlin/sessions/s/lines/0123456789abc"));
  EXPECT_FALSE(is_wip_update_line_ref("refs/quaverlin/sessions/s/wipupdate0123456789abc"));
  EXPECT_FALSE(is_wip_update_line_ref("refs/quaverlin/sessions/s/lines/wipupdat"));
}

}  // namespace
}  // namespace quaverlin::substrate
