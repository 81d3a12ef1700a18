#include "session/session_state.h"

#include <gtest/gtest.h>

namespace tovik::session {
namespace {

// The one-stock mailbox: the newest request replaces one still waiting,
// its kind becomes the kind asked for, and taking it empties the box.
TEST(SharedState, TheOneStockMailboxKeepsTheNewestRequestAndItsKind) {
  SharedState state;
  EXPECT_FALSE(state.TakeOneStock());
  state.SetOneStockKind(2);
  state.RequestOneStock({"SH600100", 5});
  state.RequestOneStock({"SZ000001234", 6});  // cut to eight characters
  EXPECT_TRUE(state.OneStockPending());
  EXPECT_EQ(state.OneStockKind(), 6);
  const auto taken = state.TakeOneStock();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->code, "SZ000001");
  EXPECT_EQ(taken->kind, 6);
  EXPECT_FALSE(state.OneStockPending());
  EXPECT_FALSE(state.TakeOneStock());
  EXPECT_EQ(state.OneStockKind(), 6);  // the page's next request asks for it too
}

// Every pause asked for is told from the one before, even at the same length.
TEST(SharedState, EachPauseRequestHasANumberOfItsOwn) {
  SharedState state;
  EXPECT_EQ(state.LastPauseRequest(), (PauseRequest{0, 0}));
  state.AskForPause(1000);
  EXPECT_EQ(state.LastPauseRequest(), (PauseRequest{1, 1000}));
  state.AskForPause(1000);
  EXPECT_EQ(state.LastPauseRequest(), (PauseRequest{2, 1000}));
  state.AskForPause(0);
  EXPECT_EQ(state.LastPauseRequest(), (PauseRequest{3, 0}));
}

}  // namespace
}  // namespace tovik::session
