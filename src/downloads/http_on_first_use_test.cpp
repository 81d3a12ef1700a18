#include "downloads/http_on_first_use.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "downloads/scripted_http.h"
#include "platform/manual_ui_loop.h"

namespace tovik::downloads {
namespace {

// Counts the clients made; each is a ScriptedHttp the test drives, until
// `fail_makes` makes have failed as a client without libcurl does.
class FirstUseTest : public ::testing::Test {
 protected:
  HttpOnFirstUse::MakeClient Maker() {
    return [this]() -> std::unique_ptr<Http> {
      ++makes_;
      if (fail_makes_ > 0) {
        --fail_makes_;
        throw std::runtime_error("libcurl cannot make a handle");
      }
      auto client = std::make_unique<ScriptedHttp>();
      scripted_ = client.get();
      return client;
    };
  }
  // Starts a Get whose events go to events_.
  void Get(Http& http, const std::string& url) {
    HttpProgress progress;
    progress.work_ends = [this] { events_.push_back("work ends"); };
    http.Get(url, progress, [this](HttpResult result) {
      events_.push_back(result.outcome == HttpOutcome::kDone      ? "done " + result.body
                        : result.outcome == HttpOutcome::kAborted ? "aborted " + result.error
                                                                  : "failed " + result.error);
    });
  }

  platform::ManualUiLoop loop_;
  int makes_ = 0;
  int fail_makes_ = 0;
  ScriptedHttp* scripted_ = nullptr;
  std::vector<std::string> events_;
};

TEST_F(FirstUseTest, TheClientIsMadeAtTheFirstTransferAndServesEveryOne) {
  HttpOnFirstUse http(loop_, Maker());
  EXPECT_FALSE(http.Busy());
  http.Disconnect();  // nothing runs: no client is made for it
  EXPECT_EQ(makes_, 0);

  Get(http, "http://127.0.0.1/a");
  ASSERT_EQ(makes_, 1);
  EXPECT_TRUE(http.Busy());
  EXPECT_EQ(scripted_->RunningUrl(), "http://127.0.0.1/a");
  scripted_->Succeed("A");
  EXPECT_FALSE(http.Busy());

  Get(http, "http://127.0.0.1/b");
  http.Disconnect();
  EXPECT_EQ(makes_, 1);
  EXPECT_EQ(scripted_->disconnects, 1);  // the one before the first Get reached no client
  EXPECT_EQ(events_,
            (std::vector<std::string>{"work ends", "done A", "work ends", "aborted stopped"}));
}

TEST_F(FirstUseTest, AClientThatCannotBeMadeFailsItsTransferLaterAndTheNextOneTriesAgain) {
  HttpOnFirstUse http(loop_, Maker());
  fail_makes_ = 2;
  struct Case {
    bool disconnect;
    const char* outcome;
  };
  const Case cases[] = {{false, "failed libcurl cannot make a handle"},
                        {true, "aborted libcurl cannot make a handle"}};
  for (const Case& c : cases) {
    events_.clear();
    Get(http, "http://127.0.0.1/a");
    // Posted, as a transfer's end always is; busy until its done runs.
    EXPECT_TRUE(events_.empty()) << c.outcome;
    EXPECT_TRUE(http.Busy()) << c.outcome;
    EXPECT_THROW(Get(http, "http://127.0.0.1/b"), std::logic_error) << c.outcome;
    if (c.disconnect) http.Disconnect();
    loop_.RunPending();
    EXPECT_FALSE(http.Busy()) << c.outcome;
    EXPECT_EQ(events_, (std::vector<std::string>{"work ends", c.outcome}));
  }
  EXPECT_EQ(makes_, 2);

  events_.clear();
  Get(http, "http://127.0.0.1/c");
  EXPECT_EQ(makes_, 3);
  scripted_->Succeed("C");
  EXPECT_EQ(events_, (std::vector<std::string>{"work ends", "done C"}));
}

TEST_F(FirstUseTest, AFailedStartRunsNothingOnceTheClientIsGone) {
  fail_makes_ = 1;
  {
    HttpOnFirstUse http(loop_, Maker());
    Get(http, "http://127.0.0.1/a");
  }
  loop_.RunPending();
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tovik::downloads
