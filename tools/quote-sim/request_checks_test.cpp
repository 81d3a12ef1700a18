#include "quote-sim/request_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovik::quotesim {
namespace {

using wire::SessionHeader;

constexpr std::uint32_t kAddress = 0x0A141E28;  // 10.20.30.40

// Request `number` as a well-behaved client sends it with no supplement
// running.
SessionHeader GoodRequest(std::uint32_t number) {
  SessionHeader r;
  r.sequence = number == 1 ? kAddress : number;
  r.req_type = wire::GetReqType(number);
  r.user_no = "8001234";
  r.password = "pw";
  if (number == 1) {
    r.text_arg = wire::VersionText(7);
    r.req_state = 5;  // the OS code
    r.data_len = 1;
  }
  return r;
}

struct Case {
  const char* name;
  std::uint32_t number;
  std::function<void(SessionHeader&)> change;
  std::string refused;  // the field named, or empty when the request passes
};

class RequestChecksTest : public ::testing::TestWithParam<Case> {};

TEST_P(RequestChecksTest, RefusesTheFieldAClientGotWrong) {
  const Case& c = GetParam();
  SessionHeader request = GoodRequest(c.number);
  c.change(request);
  // The latest reply reported a job at step 3 of 5.
  const RequestContext context{c.number, kAddress, 5, 3};
  const auto refusal = CheckRequest(wire::WriteSessionHeader(request), context, RequestChecks{});
  if (c.refused.empty()) {
    EXPECT_FALSE(refusal) << refusal->field << " " << refusal->value;
  } else {
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->field, c.refused);
  }
}

void Nothing(SessionHeader&) {}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestChecksTest,
    ::testing::Values(
        Case{"login", 1, Nothing, ""},
        Case{"pelmar_edition", 1, [](SessionHeader& r) { r.data_len = 101; }, ""},
        Case{"last_news_minute", 1, [](SessionHeader& r) { r.text_arg = "2.7856"; }, ""},
        Case{"login_as_data", 1, [](SessionHeader& r) { r.req_type = wire::RT_QUOTES; }, "ReqType"},
        Case{"login_sequence_one", 1, [](SessionHeader& r) { r.sequence = 1; }, "Sequence"},
        Case{"login_later", 3, [](SessionHeader& r) { r.req_type = wire::RT_LOGIN; }, "ReqType"},
        Case{"edition_zero", 1, [](SessionHeader& r) { r.data_len = 0; }, "DataLen"},
        Case{"news_minute_57", 1, [](SessionHeader& r) { r.text_arg = "2.7857"; }, "TextArg"},
        Case{"version_alone", 1, [](SessionHeader& r) { r.text_arg = "2.78"; }, "TextArg"},
        Case{"data", 3, Nothing, ""},
        Case{"sequence_skips", 3, [](SessionHeader& r) { r.sequence = 4; }, "Sequence"},
        Case{"status_zero", 3, [](SessionHeader& r) { r.status = 0; }, "Status"},
        Case{"stamp", 3, [](SessionHeader& r) { r.stamp = 50; }, "Stamp"},
        Case{"raw", 3, [](SessionHeader& r) { r.raw = 1; }, "Raw"},
        Case{"data_len", 3, [](SessionHeader& r) { r.data_len = 1; }, "DataLen"},
        Case{"index_option", 2, [](SessionHeader& r) { r.data_type = 1; }, ""},
        Case{"index_option_later", 3, [](SessionHeader& r) { r.data_type = 1; }, "DataType"},
        Case{"index_option_two", 2, [](SessionHeader& r) { r.data_type = 2; }, "DataType"},
        Case{"session_counter", 2, [](SessionHeader& r) { r.progress_max = 17; }, ""},
        Case{"single_stock", 4,
             [](SessionHeader& r) {
               r.text_arg = "SH600100";
               r.req_state = 1;
             },
             ""},
        Case{"single_stock_early", 3,
             [](SessionHeader& r) {
               r.text_arg = "SH600100";
               r.req_state = 1;
             },
             "TextArg"},
        Case{"lower_case_code", 5,
             [](SessionHeader& r) {
               r.text_arg = "sh600100";
               r.req_state = 1;
             },
             "TextArg"},
        Case{"supplement_echo", 5,
             [](SessionHeader& r) {
               r.req_state = 1;
               r.progress_max = 5;
               r.progress_pos = 3;
             },
             ""},
        Case{"automatic_request", 6, [](SessionHeader& r) { r.req_state = 1; }, ""},
        Case{"echo_wrong_position", 5,
             [](SessionHeader& r) {
               r.req_state = 1;
               r.progress_max = 5;
               r.progress_pos = 4;
             },
             "ProgressPos"},
        Case{"echo_without_supplement", 5,
             [](SessionHeader& r) {
               r.progress_max = 5;
               r.progress_pos = 3;
             },
             "ProgressMax"},
        Case{"req_state_two", 5, [](SessionHeader& r) { r.req_state = 2; }, "ReqState"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A length byte above the field's size is refused before the field is cut.
TEST(RequestChecks, LengthByteAboveTheFieldSizeIsRefused) {
  struct Field {
    std::size_t offset;
    std::uint8_t size;
    const char* name;
  };
  for (const Field& f : {Field{wire::header_offset::kUserNo, 10, "UserNo length"},
                         Field{wire::header_offset::kPassword, 8, "Password length"},
                         Field{wire::header_offset::kTextArg, 8, "TextArg length"}}) {
    RequestChecks checks;
    checks.stock_code = false;  // a full TextArg of zeros names no stock
    wire::SessionHeaderBytes bytes = wire::WriteSessionHeader(GoodRequest(3));
    bytes[f.offset] = f.size;
    EXPECT_FALSE(CheckRequest(bytes, {3, kAddress}, checks).has_value()) << f.name;
    bytes[f.offset] = static_cast<std::uint8_t>(f.size + 1);
    const auto refusal = CheckRequest(bytes, {3, kAddress}, checks);
    ASSERT_TRUE(refusal) << f.name;
    EXPECT_EQ(refusal->field, f.name);
    EXPECT_EQ(refusal->value, std::to_string(f.size + 1));
  }
}

// Each check turned off lets its own fault through and no other.
TEST(RequestChecks, ASingleCheckCanBeTurnedOff) {
  SessionHeader request = GoodRequest(3);
  request.stamp = 50;
  request.text_arg = "sh600100";
  const auto bytes = wire::WriteSessionHeader(request);
  RequestChecks lenient;
  lenient.fixed_fields = false;
  const auto refusal = CheckRequest(bytes, {3, kAddress}, lenient);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->field, "TextArg");
  EXPECT_EQ(refusal->value, "\"sh600100\"");
  lenient.stock_code = false;
  EXPECT_FALSE(CheckRequest(bytes, {3, kAddress}, lenient));
}

// With the login check off, a data request that comes first is held to the
// form of a data request, not of a login.
TEST(RequestChecks, WithoutTheLoginCheckADataRequestMayComeFirst) {
  RequestChecks lenient;
  lenient.login = false;
  EXPECT_FALSE(CheckRequest(wire::WriteSessionHeader(GoodRequest(1)), {1, kAddress}, lenient));
  SessionHeader data = GoodRequest(2);
  data.sequence = 1;
  EXPECT_FALSE(CheckRequest(wire::WriteSessionHeader(data), {1, kAddress}, lenient));
  data.data_len = 101;
  EXPECT_EQ(CheckRequest(wire::WriteSessionHeader(data), {1, kAddress}, lenient)->field, "DataLen");
}

}  // namespace
}  // namespace tovik::quotesim
