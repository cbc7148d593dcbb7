/*
 * Draws a fresh token and checks a table of frames against it, each a valid sign-in or a near miss
 * such as a token one character short or long, a type in another case, or a frame wrapped in an
 * array. Members in another order and extra ones do no harm.
 */
#include "web_remote/ws_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quaverlin::web_remote {
namespace {

TEST(WebRemoteToken, OnlyAnAuthFrameWithTheExactTokenSignsIn) {
  const std::string token = new_ws_token();
  ASSERT_EQ(token.size(), 43u);
  struct Case {
    std::string frame;
    bool passes;
  };
  const Case cases[] = {
      {R"({"type":"auth","token":")" + token + R"("})", true},
      {R"({"token":")" + token + R"(","type":"auth","extra":[1,2]})", true},
      {R"({"type":"auth","token":")" + token.substr(1) + R"("})", false},
      {R"({"type":"auth","token":")" + token + R"(x"})", false},
      {R"({"type":"Auth","token":")" + token + R"("})", false},
      {R"({"type":"auth","token":null})", false},
      {R"({"type":"auth"})", false},
      {R"({"type":"auth","token":""})", false},
      {R"([{"type":"auth","token":")" + token + R"("}])", false},
      {R"({"type":"auth","token":")" + token + R"(")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_frame_passes(c.frame, token), c.passes) << c.frame;
  // An empty expected token admits nobody, although the frame's token equals it; a plain
  // comparison would let this frame through.
  EXPECT_FALSE(auth_frame_passes(R"({"type":"auth","token":""})", ""));
}

}  // namespace
}  // namespace quaverlin::web_remote
