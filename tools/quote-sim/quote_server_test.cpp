#include "quote-sim/quote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "platform/code_signature.h"
#include "quote-sim/session_feed.h"
#include "support/test_log.h"
#include "wire/file_record.h"
#include "wire/market_blocks.h"
#include "wire/packed_block.h"
#include "wire/web_notice.h"

namespace tovik::quotesim {
namespace {

using std::chrono::milliseconds;
using wire::SessionHeader;

// Every wait of these tests gives up after this long, so that a broken
// server fails a test instead of hanging it.
constexpr milliseconds kLimit{5000};
constexpr std::uint32_t kStamp = 123;
constexpr int kStocks = 50;
// Four indexes and three funds come before the stocks.
constexpr std::size_t kInstruments = 7 + kStocks;
constexpr std::uint32_t kLocalAddress = 0x7F000001;

struct Received {
  SessionHeader header;
  std::vector<std::uint8_t> payload;  // as on the wire
};

// A plain blocking client, the way the session worker talks to a server.
class TestClient {
 public:
  // A receive buffer of `receive_buffer` bytes when not 0, so that the
  // server's writes back up.
  TestClient(const std::string& address, std::uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      const int error = errno;
      if (fd_ >= 0) close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
  }
  explicit TestClient(const QuoteServer& server) : TestClient(server.address(), server.port()) {}
  ~TestClient() { close(fd_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void SendBytes(wire::Bytes bytes) {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  void Send(const SessionHeader& header) { SendBytes(wire::WriteSessionHeader(header)); }

  // Up to n bytes; fewer when the server closes or the limit passes.
  std::vector<std::uint8_t> Read(std::size_t n) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      std::vector<std::uint8_t> chunk(n - out.size());
      const ssize_t got = recv(fd_, chunk.data(), chunk.size(), 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
  }

  // A reply header and the DataLen bytes after it; nothing when the header
  // does not arrive. An oversize DataLen is not read.
  std::optional<Received> ReadReply() {
    const std::vector<std::uint8_t> bytes = Read(wire::kSessionHeaderSize);
    if (bytes.size() < wire::kSessionHeaderSize) return std::nullopt;
    Received reply{*wire::ReadSessionHeader(bytes), {}};
    if (reply.header.data_len < wire::kReceiveBufferSize) {
      reply.payload = Read(reply.header.data_len);
    }
    return reply;
  }

  // True when the server closes the connection without sending anything more.
  bool ClosedWithNothingMore() { return Read(1).empty() && closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

SessionHeader LoginRequest(const std::string& user = "8001", const std::string& password = "pw") {
  SessionHeader login;
  login.sequence = kLocalAddress;
  login.req_type = wire::RT_LOGIN;
  login.data_len = 1;  // the edition code
  login.user_no = user;
  login.password = password;
  login.text_arg = wire::VersionText(7);
  login.req_state = 5;  // the OS code
  return login;
}

SessionHeader DataRequest(std::uint32_t sequence) {
  SessionHeader request;
  request.sequence = sequence;
  request.req_type = wire::RT_QUOTES;
  return request;
}

// The next request as the client builds it: the echo flags and, while a
// supplement runs, the progress fields of the reply.
SessionHeader EchoOf(const SessionHeader& reply, std::uint32_t sequence) {
  SessionHeader request = DataRequest(sequence);
  request.want_f10 = reply.want_f10;
  request.want_init = reply.want_init;
  request.want_minute = reply.want_minute;
  return request;
}

Received Exchange(TestClient& client, const SessionHeader& request) {
  client.Send(request);
  auto reply = client.ReadReply();
  if (!reply) throw std::runtime_error("no reply");
  return std::move(*reply);
}

std::vector<std::uint8_t> Unpacked(const Received& reply) {
  return reply.header.raw != 0 ? reply.payload : wire::UnpackBlock(reply.payload);
}

// Everything a well-formed data reply must satisfy on the wire.
void ExpectWellFramed(const Received& reply, std::uint32_t sequence) {
  EXPECT_EQ(reply.header.magic, wire::kSessionMagic);
  EXPECT_EQ(reply.header.status, 1);
  EXPECT_EQ(reply.header.sequence, sequence);
  EXPECT_EQ(reply.header.stamp, kStamp);
  EXPECT_EQ(reply.header.data_len, reply.payload.size());
  EXPECT_LT(reply.header.data_len, wire::kReceiveBufferSize);
  EXPECT_EQ(reply.header.raw, 0);
  const std::vector<std::uint8_t> block = Unpacked(reply);
  ASSERT_FALSE(block.empty()) << "payload does not unpack";
  if (wire::IsMarketDataCode(reply.header.data_type)) {
    EXPECT_EQ(wire::FrameOfBlock(reply.header.data_type, block).status, wire::FrameStatus::kOk);
    EXPECT_GT(wire::BlockRecordCount(reply.header.data_type, block), 0);
  }
}

class QuoteServerTest : public ::testing::Test {
 protected:
  static ServerOptions Options() {
    ServerOptions options;
    options.port = 0;
    options.stamp_ms = kStamp;
    options.stock_count = kStocks;
    options.seed = 7;
    options.client_address = "127.0.0.1";  // kLocalAddress
    return options;
  }

  void SetUp() override { Restart(Options()); }

  void Restart(const ServerOptions& options) {
    if (server_) server_->Stop();
    server_ = std::make_unique<QuoteServer>(options);
    server_->Start();
  }

  // A client that has logged in.
  std::unique_ptr<TestClient> LoggedIn() {
    auto client = std::make_unique<TestClient>(*server_);
    const Received login = Exchange(*client, LoginRequest());
    if (login.header.status != 1) throw std::runtime_error("login refused");
    return client;
  }

  // The reply to request 2 of a fresh session, for a scripted reply.
  Received ServeScripted(Reply reply) {
    server_->Enqueue(std::move(reply));
    auto client = LoggedIn();
    return Exchange(*client, DataRequest(2));
  }

  std::unique_ptr<QuoteServer> server_;
};

// ---- Login ------------------------------------------------------------------

TEST_F(QuoteServerTest, LoginAnswersTheSetStatusWithoutPayload) {
  for (const std::int8_t status : std::initializer_list<std::int8_t>{1, -1, -2, -3, -5, -9, 7}) {
    server_->SetLoginStatus(status);
    TestClient client(*server_);
    const Received reply = Exchange(client, LoginRequest());
    EXPECT_EQ(reply.header.magic, wire::kSessionMagic) << int{status};
    EXPECT_EQ(reply.header.status, status);
    EXPECT_EQ(reply.header.req_type, wire::RT_LOGIN);
    EXPECT_EQ(reply.header.data_len, 0u);
    EXPECT_EQ(reply.header.sequence, kLocalAddress);
  }
}

TEST_F(QuoteServerTest, LoginChecksUserNumberAndPasswordWhenConfigured) {
  ServerOptions options = Options();
  options.user_no = "80012345678";  // the client sends the first 10 characters
  options.password = "secret";
  Restart(options);
  struct Case {
    std::string user, password;
    std::int8_t status;
  };
  for (const Case& c :
       {Case{"80012345678", "secret", 1}, Case{"8001234567", "secret", 1},
        Case{"80012345678", "Secret", -2}, Case{"8001", "secret", -2}, Case{"", "", -2}}) {
    TestClient client(*server_);
    EXPECT_EQ(Exchange(client, LoginRequest(c.user, c.password)).header.status, c.status)
        << c.user << " / " << c.password;
  }
}

// A lenient peer answers a data request that comes before the login.
TEST_F(QuoteServerTest, DataBeforeLoginIsRefusedAsALoginResult) {
  ServerOptions options = Options();
  options.checks.login = false;
  options.checks.sequence = false;
  Restart(options);
  TestClient client(*server_);
  const Received reply = Exchange(client, DataRequest(2));
  EXPECT_EQ(reply.header.req_type, wire::RT_LOGIN);
  EXPECT_EQ(reply.header.status, wire::kLoginRefused);
  EXPECT_EQ(reply.header.data_len, 0u);
}

TEST_F(QuoteServerTest, ScriptedLoginReplyIsServedToTheNextLogin) {
  Reply scripted;
  scripted.header.status = 1;
  scripted.header.req_type = wire::RT_QUOTES;
  server_->EnqueueLogin(scripted);
  TestClient client(*server_);
  const Received login = Exchange(client, LoginRequest());
  EXPECT_EQ(login.header.req_type, wire::RT_QUOTES);
  EXPECT_EQ(login.header.status, 1);
  EXPECT_EQ(login.header.sequence, kLocalAddress);
  // The session runs: the next request gets data.
  EXPECT_EQ(Exchange(client, DataRequest(2)).header.data_type, wire::RCV_REPORT);
}

// ---- The default feed ---------------------------------------------------------

TEST_F(QuoteServerTest, DefaultFeedRepliesAreFramedAndCarryTheMovedQuotes) {
  auto client = LoggedIn();
  SessionHeader request = DataRequest(2);
  request.want_init = 1;
  for (std::uint32_t sequence = 2; sequence <= 6; ++sequence) {
    const Received reply = Exchange(*client, request);
    SCOPED_TRACE(sequence);
    ExpectWellFramed(reply, sequence);
    EXPECT_EQ(reply.header.req_type, wire::RT_QUOTES);
    ASSERT_EQ(reply.header.data_type, wire::RCV_REPORT);
    const auto count =
        static_cast<std::size_t>(wire::BlockRecordCount(wire::RCV_REPORT, Unpacked(reply)));
    if (sequence == 2) {
      EXPECT_EQ(count, kInstruments) << "the initial block holds every instrument";
    } else {
      EXPECT_GE(count, 4u) << "every index moves";
      EXPECT_LT(count, kInstruments + 1);
    }
    request = EchoOf(reply.header, sequence + 1);
  }
}

TEST_F(QuoteServerTest, SetStampChangesThePaceOfLaterReplies) {
  auto client = LoggedIn();
  server_->SetStamp(8001);
  EXPECT_EQ(Exchange(*client, DataRequest(2)).header.stamp, 8001u);
  server_->SetStamp(0);
  EXPECT_EQ(Exchange(*client, DataRequest(3)).header.stamp, 0u);
}

TEST_F(QuoteServerTest, EchoFlagsEndAsThePendingWorkIsDone) {
  auto client = LoggedIn();
  SessionHeader request = DataRequest(2);
  request.want_init = request.want_minute = request.want_f10 = 1;

  const Received init = Exchange(*client, request);
  EXPECT_EQ(init.header.data_type, wire::RCV_REPORT);
  EXPECT_EQ(init.header.want_init, 0);
  EXPECT_EQ(init.header.want_minute, 1);
  EXPECT_EQ(init.header.want_f10, 1);

  const Received minutes = Exchange(*client, EchoOf(init.header, 3));
  ExpectWellFramed(minutes, 3);
  EXPECT_EQ(minutes.header.req_type, wire::RT_MINUTE);
  const auto header = wire::ReadFileDataHeader(Unpacked(minutes));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->file_type, wire::kFileTypeMinute);
  EXPECT_EQ(minutes.header.want_minute, 0);
  EXPECT_EQ(minutes.header.want_f10, 1);

  const Received third = Exchange(*client, EchoOf(minutes.header, 4));
  EXPECT_EQ(third.header.want_f10, 0) << "F10 update complete";
  EXPECT_EQ(third.header.want_init, 0);
  EXPECT_EQ(third.header.want_minute, 0);
  EXPECT_EQ(third.header.req_type, wire::RT_QUOTES);
}

// The initial block names the Shanghai index as request 2's DataType asks.
TEST_F(QuoteServerTest, RequestTwoChoosesTheIndexCodeForm) {
  struct Case {
    std::uint32_t option;
    std::string code;
  };
  for (const Case& c : {Case{1, "1A0001"}, Case{0, "000001"}}) {
    auto client = LoggedIn();
    SessionHeader request = DataRequest(2);
    request.want_init = 1;
    request.data_type = c.option;
    const std::vector<std::uint8_t> block = Unpacked(Exchange(*client, request));
    const auto first =
        wire::ReadQuoteRecord(wire::Bytes(block).subspan(wire::kReportRecordsOffset));
    ASSERT_TRUE(first);
    EXPECT_EQ(wire::MarketText(first->market), "SH");
    EXPECT_EQ(first->code, c.code);
    EXPECT_EQ(first->name, "\xc9\xcf\xd6\xa4\xd6\xb8\xca\xfd");  // 上证指数
  }
}

// ---- Supplement jobs -------------------------------------------------------------

struct JobCase {
  std::uint8_t kind;
  std::uint32_t req_type;
  std::uint32_t data_type;
  std::uint16_t steps;
};

TEST_F(QuoteServerTest, WholeMarketJobReportsProgressThenFinishes) {
  for (const JobCase& c : {JobCase{0, wire::RT_NEWS, wire::RCV_FILEDATA, 5},
                           JobCase{1, wire::RT_MINUTE, wire::RCV_FILEDATA, 5},
                           JobCase{2, wire::RT_DAILY, wire::RCV_FILEDATA, 5},
                           JobCase{3, wire::RT_F10, wire::RCV_FILEDATA, 5},
                           JobCase{4, wire::RT_EXRIGHTS, wire::RCV_FILEDATA, 5},
                           JobCase{5, wire::RT_TICKS, wire::kTickBlock, 5},
                           JobCase{6, wire::RT_FIVEMIN, wire::kFiveMinuteBlock, 5},
                           JobCase{10, wire::RT_FILE, 0, 1}, JobCase{11, wire::RT_FILE, 0, 1}}) {
    SCOPED_TRACE(int{c.kind});
    auto client = LoggedIn();
    std::uint32_t sequence = 2;
    SessionHeader request = DataRequest(sequence);
    request.req_state = 1;
    request.kind = c.kind;
    request.amount = 1;
    for (std::uint16_t step = 1; step <= c.steps; ++step) {
      const Received reply = Exchange(*client, request);
      ExpectWellFramed(reply, sequence);
      EXPECT_EQ(reply.header.req_type, c.req_type);
      EXPECT_EQ(reply.header.data_type, c.data_type);
      EXPECT_EQ(reply.header.req_state, 1);
      EXPECT_EQ(reply.header.progress_max, c.steps);
      EXPECT_EQ(reply.header.progress_pos, step);
      if (c.req_type == wire::RT_FILE) {
        EXPECT_TRUE(wire::ParseFileRecord(Unpacked(reply)).record);
      }
      request.sequence = ++sequence;
      request.progress_max = reply.header.progress_max;
      request.progress_pos = reply.header.progress_pos;
    }
    const Received finished = Exchange(*client, request);
    EXPECT_EQ(finished.header.req_state, 2);
    EXPECT_EQ(finished.header.progress_max, c.steps);
    EXPECT_EQ(finished.header.progress_pos, c.steps);
    // The client asks on until it stops the supplement: still finished, not restarted.
    request.sequence = ++sequence;
    EXPECT_EQ(Exchange(*client, request).header.req_state, 2);

    const Received idle = Exchange(*client, DataRequest(++sequence));
    EXPECT_EQ(idle.header.req_state, 0);
    EXPECT_EQ(idle.header.progress_max, wire::kProgressNone);
  }
}

TEST_F(QuoteServerTest, SingleStockRequestAnswersThatStockAtOnce) {
  auto client = LoggedIn();
  Exchange(*client, DataRequest(2));
  Exchange(*client, DataRequest(3));
  SessionHeader request = DataRequest(4);
  request.req_state = 1;
  request.kind = wire::kKindTicks;
  request.text_arg = "SH600010";
  const Received ticks = Exchange(*client, request);
  ExpectWellFramed(ticks, 4);
  EXPECT_EQ(ticks.header.req_type, wire::RT_TICKS);
  EXPECT_EQ(ticks.header.req_state, 1);
  EXPECT_EQ(ticks.header.progress_max, 1);
  EXPECT_EQ(ticks.header.progress_pos, 1);
  const std::vector<std::uint8_t> block = Unpacked(ticks);
  const auto header = wire::ReadTickHeader(wire::Bytes(block).subspan(wire::kTickHeaderOffset));
  ASSERT_TRUE(header);
  EXPECT_EQ(wire::MarketText(header->market), "SH");
  EXPECT_EQ(header->code, "600010");
  EXPECT_EQ(header->count, SessionFeed::kTicksPerStep);

  // The client carries a single-stock request once; its next request ends the job.
  const Received after = Exchange(*client, DataRequest(5));
  EXPECT_EQ(after.header.req_state, 0);
  EXPECT_EQ(after.header.progress_max, wire::kProgressNone);
}

TEST_F(QuoteServerTest, JobForAnUnreadableCodeFinishesAtOnce) {
  auto client = LoggedIn();
  Exchange(*client, DataRequest(2));
  Exchange(*client, DataRequest(3));
  SessionHeader request = DataRequest(4);
  request.req_state = 1;
  request.kind = wire::kKindDaily;
  request.text_arg = "XX12";
  const Received reply = Exchange(*client, request);
  EXPECT_EQ(reply.header.req_state, 2);
  EXPECT_EQ(reply.header.progress_max, 0);
}

// ---- Builders -------------------------------------------------------------------

TEST_F(QuoteServerTest, EveryBuilderGivesAFramedReplyOfItsKind) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint32_t req_type;
    std::uint32_t data_type;
    std::int32_t records;  // the block's record count
  };
  const std::vector<std::uint8_t> file = {1, 2, 3};
  const std::vector<Case> cases = {
      {"quotes", server_->QuoteReply(130), wire::RT_QUOTES, wire::RCV_REPORT, 130},
      {"daily", server_->DailyBarsReply("SH600100", 30), wire::RT_DAILY, wire::RCV_FILEDATA, 31},
      {"minute", server_->MinuteReply("SZ000002"), wire::RT_MINUTE, wire::RCV_FILEDATA, 241},
      {"ex-rights", server_->ExRightsReply("SH600001"), wire::RT_EXRIGHTS, wire::RCV_FILEDATA, 4},
      {"news", server_->NewsReply("T", "text"), wire::RT_NEWS, wire::RCV_FILEDATA, 1},
      {"ticks", server_->TickReply("SZ000001", 77), wire::RT_TICKS, wire::kTickBlock, 77},
      {"five", server_->FiveMinuteReply("SH600000", 60), wire::RT_FIVEMIN, wire::kFiveMinuteBlock,
       60},
      {"file", server_->PushedFileReply(1, 0, 2, "", "a.txt", file), wire::RT_FILE, 0, 0},
      {"notice", server_->WebNoticeReply(42, "http://127.0.0.1/n"), wire::RT_WEBNOTICE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received reply = ServeScripted(c.reply);
    ExpectWellFramed(reply, 2);
    EXPECT_EQ(reply.header.req_type, c.req_type);
    EXPECT_EQ(reply.header.data_type, c.data_type);
    EXPECT_EQ(reply.header.progress_max, wire::kProgressNone);
    EXPECT_EQ(Unpacked(reply), c.reply.payload);
    if (c.records > 0) {
      EXPECT_EQ(wire::BlockRecordCount(c.data_type, c.reply.payload), c.records);
    }
  }
}

TEST_F(QuoteServerTest, FileDataBuildersOpenEachStockWithItsHeaderRecord) {
  const Reply daily = server_->DailyBarsReply("sh600100", 5);
  const wire::Bytes block(daily.payload);
  const auto header = wire::ReadFileDataHeader(block);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->file_type, wire::kFileTypeDaily);
  EXPECT_EQ(header->packet_count, 6);
  const auto stock = wire::ReadStockHeaderRecord(block.subspan(wire::kFileDataOffset));
  ASSERT_TRUE(stock);
  EXPECT_EQ(wire::MarketText(stock->market), "SH");
  EXPECT_EQ(stock->code, "600100");
  EXPECT_THROW(server_->DailyBarsReply("600100", 5), std::invalid_argument);
}

TEST_F(QuoteServerTest, NewsReplyIsANewsTextForTheDigests) {
  const std::string title = "\xd0\xc2\xce\xc5";  // 新闻
  const Reply news = server_->NewsReply(title, "body text");
  const auto text = wire::NewsTextOf(news.payload);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->file_name, "News\\" + title + ".txt");
  EXPECT_EQ(std::string(text->text.begin(), text->text.end()), "body text");
  EXPECT_FALSE(wire::IsNewsText(server_->NewsReply(title, "x", 2).payload));
}

TEST_F(QuoteServerTest, PushedFileAndNoticeCarryWhatTheyWereGiven) {
  const std::vector<std::uint8_t> data = {9, 8, 7, 6};
  const Reply pushed = server_->PushedFileReply(4, 3, 1, "C:\\up", "setup.sh", data);
  const auto record = wire::ParseFileRecord(pushed.payload).record;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->action, 4);
  EXPECT_EQ(record->target, 3);
  EXPECT_EQ(record->folder, 1);
  EXPECT_EQ(record->folder_path, "C:\\up");
  EXPECT_EQ(record->file_name, "setup.sh");
  EXPECT_TRUE(std::equal(record->data.begin(), record->data.end(), data.begin(), data.end()));

  const auto notice =
      wire::ParseWebNotice(server_->WebNoticeReply(77, "http://127.0.0.1/a").payload);
  ASSERT_TRUE(notice) << "the agreed guards are set";
  EXPECT_EQ(notice->notice_id, 77);
  EXPECT_EQ(notice->url, "http://127.0.0.1/a");
}

TEST(QuoteServerSigning, SignedProgramVerifiesUnderThePublishersKey) {
  const platform::SigningKeys keys = platform::MakeSigningKeys();
  const std::vector<std::uint8_t> program =
      QuoteServer::SignedProgram("#!/bin/sh\necho hi\n", keys.secret_key);
  EXPECT_TRUE(platform::VerifySignedBytes(program, keys.public_key_hex,
                                          platform::SignedPurpose::kPushedProgram));
  const platform::SigningKeys other = platform::MakeSigningKeys();
  EXPECT_FALSE(platform::VerifySignedBytes(program, other.public_key_hex,
                                           platform::SignedPurpose::kPushedProgram));
  // A pushed program never passes for an update, nor an update for one.
  EXPECT_FALSE(platform::VerifySignedBytes(program, keys.public_key_hex,
                                           platform::SignedPurpose::kProgramUpdate));
  const std::vector<std::uint8_t> update = QuoteServer::SignedUpdate(program, keys.secret_key, 300);
  EXPECT_EQ(platform::VerifySignedBytes(update, keys.public_key_hex,
                                        platform::SignedPurpose::kProgramUpdate)
                ->version,
            300u);
  EXPECT_FALSE(platform::VerifySignedBytes(update, keys.public_key_hex,
                                           platform::SignedPurpose::kPushedProgram));
}

// ---- Scripted replies ------------------------------------------------------------

TEST_F(QuoteServerTest, RawReplyGoesOutUnpacked) {
  Reply raw;
  raw.header.req_type = wire::RT_WEBNOTICE;
  raw.payload = {1, 2, 3, 4, 5};
  raw.raw = true;
  const Received reply = ServeScripted(raw);
  EXPECT_EQ(reply.header.raw, 1);
  EXPECT_EQ(reply.header.data_len, 5u);
  EXPECT_EQ(reply.payload, raw.payload);
}

TEST_F(QuoteServerTest, ExactReplyKeepsEveryHeaderField) {
  Reply exact;
  exact.header.magic = wire::kSessionMagic;
  exact.header.status = 3;
  exact.header.sequence = 999;
  exact.header.data_len = 4;  // says 4, the payload that follows is 3 raw bytes
  exact.header.raw = 1;
  exact.payload = {7, 7, 7};
  exact.raw = true;
  exact.exact = true;
  server_->Enqueue(exact);
  auto client = LoggedIn();
  client->Send(DataRequest(2));
  const std::vector<std::uint8_t> bytes = client->Read(wire::kSessionHeaderSize + 3);
  ASSERT_EQ(bytes.size(), wire::kSessionHeaderSize + 3);
  EXPECT_EQ(*wire::ReadSessionHeader(bytes), exact.header);
}

TEST_F(QuoteServerTest, ScriptedRepliesComeInOrderThenTheFeedResumes) {
  server_->Enqueue(server_->NewsReply("a", "1"));
  server_->Enqueue(server_->TickReply("SH600000", 3));
  auto client = LoggedIn();
  EXPECT_EQ(Exchange(*client, DataRequest(2)).header.req_type, wire::RT_NEWS);
  EXPECT_EQ(Exchange(*client, DataRequest(3)).header.req_type, wire::RT_TICKS);
  EXPECT_EQ(Exchange(*client, DataRequest(4)).header.req_type, wire::RT_QUOTES);
}

// ---- Misbehaviour -------------------------------------------------------------------

TEST_F(QuoteServerTest, HeaderMisbehaviourSpoilsOnlyItsField) {
  struct Case {
    Misbehaviour misbehaviour;
    bool magic_ok;
    std::int8_t status;
  };
  for (const Case& c :
       {Case{Misbehaviour::kBadMagic, false, 1}, Case{Misbehaviour::kStatusZero, true, 0}}) {
    auto client = LoggedIn();
    server_->MisbehaveNext(c.misbehaviour);
    const Received reply = Exchange(*client, DataRequest(2));
    EXPECT_EQ(reply.header.magic == wire::kSessionMagic, c.magic_ok);
    EXPECT_EQ(reply.header.status, c.status);
    EXPECT_EQ(reply.header.data_len, reply.payload.size());
    EXPECT_FALSE(Unpacked(reply).empty()) << "the payload follows as usual";
  }
}

TEST_F(QuoteServerTest, MisbehaviourAppliesToALoginToo) {
  server_->MisbehaveNext(Misbehaviour::kBadMagic);
  TestClient client(*server_);
  const Received login = Exchange(client, LoginRequest());
  EXPECT_NE(login.header.magic, wire::kSessionMagic);
  EXPECT_EQ(login.header.req_type, wire::RT_LOGIN);
}

TEST_F(QuoteServerTest, ScriptedReplyCarriesItsOwnMisbehaviour) {
  Reply reply = server_->QuoteReply(3);
  reply.misbehave = Misbehaviour::kStatusZero;
  EXPECT_EQ(ServeScripted(reply).header.status, 0);
}

TEST_F(QuoteServerTest, OversizeLengthIsFollowedByNothing) {
  auto client = LoggedIn();
  server_->MisbehaveNext(Misbehaviour::kOversizeLength);
  const Received reply = Exchange(*client, DataRequest(2));
  EXPECT_EQ(reply.header.data_len, wire::kReceiveBufferSize);
  // Had anything followed the header, it would come before the next reply's magic.
  const Received next = Exchange(*client, DataRequest(3));
  EXPECT_EQ(next.header.magic, wire::kSessionMagic);
  EXPECT_EQ(next.header.sequence, 3u);
}

TEST_F(QuoteServerTest, CorruptZlibKeepsTheSizeButCannotInflate) {
  for (const bool raw : {false, true}) {
    Reply quotes = server_->QuoteReply(20);
    quotes.raw = raw;
    quotes.misbehave = Misbehaviour::kCorruptZlib;
    const Received reply = ServeScripted(quotes);
    EXPECT_EQ(reply.header.raw, 0);
    EXPECT_EQ(reply.header.data_len, reply.payload.size());
    ASSERT_GT(reply.payload.size(), wire::kPackedBlockMinSize);
    EXPECT_EQ(wire::GetU32(reply.payload, 0), quotes.payload.size()) << "RawSize kept";
    std::vector<std::uint8_t> out(wire::kReceiveBufferSize);
    wire::BlockUnpacker unpacker;
    EXPECT_EQ(unpacker.Unpack(reply.payload, out), 0u);
    EXPECT_EQ(unpacker.UnpackWithZlib(reply.payload, out), 0u);
  }
}

TEST_F(QuoteServerTest, DropMidPayloadSendsHalfThenCloses) {
  auto client = LoggedIn();
  server_->MisbehaveNext(Misbehaviour::kDropMidPayload);
  client->Send(DataRequest(2));
  const std::vector<std::uint8_t> header = client->Read(wire::kSessionHeaderSize);
  ASSERT_EQ(header.size(), wire::kSessionHeaderSize);
  const std::uint32_t length = wire::ReadSessionHeader(header)->data_len;
  ASSERT_GT(length, 0u);
  EXPECT_EQ(client->Read(length).size(), length / 2);
  EXPECT_TRUE(client->ClosedWithNothingMore());
}

TEST_F(QuoteServerTest, DropOnALoginSendsHalfTheHeader) {
  server_->MisbehaveNext(Misbehaviour::kDropMidPayload);
  TestClient client(*server_);
  client.Send(LoginRequest());
  EXPECT_EQ(client.Read(wire::kSessionHeaderSize).size(), wire::kSessionHeaderSize / 2);
  EXPECT_TRUE(client.ClosedWithNothingMore());
}

TEST_F(QuoteServerTest, StallNeverAnswersUntilTheConnectionIsClosed) {
  auto client = LoggedIn();
  server_->MisbehaveNext(Misbehaviour::kStall);
  client->Send(DataRequest(2));
  ASSERT_TRUE(server_->WaitForRequests(2, kLimit));
  server_->CloseConnection();
  EXPECT_TRUE(client->ClosedWithNothingMore()) << "no byte of a reply before the close";
}

TEST_F(QuoteServerTest, StopEndsAStallPromptly) {
  auto client = LoggedIn();
  server_->MisbehaveNext(Misbehaviour::kStall);
  client->Send(DataRequest(2));
  ASSERT_TRUE(server_->WaitForRequests(2, kLimit));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(client->ClosedWithNothingMore());
  server_->Stop();  // idempotent
}

TEST_F(QuoteServerTest, StopEndsAWriteTheClientDoesNotRead) {
  // 8 MB on the wire, asked for at once by a client that reads nothing: more
  // than the socket buffers hold, so the server's write has to wait.
  constexpr std::uint32_t kBigReplies = 4;
  Reply big = server_->QuoteReply(kMaxQuoteRecords);
  big.raw = true;
  TestClient client(server_->address(), server_->port(), 4096);
  Exchange(client, LoginRequest());
  for (std::uint32_t i = 0; i < kBigReplies; ++i) {
    server_->Enqueue(big);
    client.Send(DataRequest(2 + i));
  }
  ASSERT_TRUE(server_->WaitForRequests(2, kLimit));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

// ---- Requests and connections -------------------------------------------------------

TEST_F(QuoteServerTest, RequestsAreRecordedByteForByteOverConnections) {
  std::vector<wire::SessionHeaderBytes> sent;
  for (int connection = 0; connection < 2; ++connection) {
    TestClient client(*server_);
    SessionHeader login = LoginRequest("8001", "pw" + std::to_string(connection));
    SessionHeader second = DataRequest(2);
    second.user_no = "tovik";  // the package name
    second.data_type = 1;
    second.progress_max = 17;
    for (const SessionHeader& request : {login, second}) {
      sent.push_back(wire::WriteSessionHeader(request));
      Exchange(client, request);
    }
  }
  ASSERT_TRUE(server_->WaitForRequests(sent.size(), kLimit));
  EXPECT_EQ(server_->Requests(), sent);
  EXPECT_EQ(server_->ConnectionCount(), 2);
}

TEST_F(QuoteServerTest, WaitForRequestsGivesUpAfterItsLimit) {
  EXPECT_FALSE(server_->WaitForRequests(1, milliseconds(20)));
}

TEST_F(QuoteServerTest, RequestWithWrongMagicIsDroppedUnanswered) {
  TestClient client(*server_);
  SessionHeader login = LoginRequest();
  login.magic = 0x12345678;
  client.Send(login);
  EXPECT_TRUE(client.ClosedWithNothingMore());
}

TEST_F(QuoteServerTest, ConnectionAfterCloseConnectionStartsFresh) {
  ServerOptions options = Options();
  options.checks.login = false;  // the new connection sends data before its login
  options.checks.sequence = false;
  Restart(options);
  SessionHeader init = DataRequest(2);
  init.want_init = 1;
  {
    auto client = LoggedIn();
    EXPECT_EQ(Exchange(*client, init).header.want_init, 0);
    server_->CloseConnection();
    EXPECT_TRUE(client->ClosedWithNothingMore());
  }
  TestClient again(*server_);
  EXPECT_EQ(Exchange(again, DataRequest(2)).header.status, wire::kLoginRefused)
      << "the login of the old connection does not carry over";
  Exchange(again, LoginRequest());
  const Received reply = Exchange(again, init);
  EXPECT_EQ(wire::BlockRecordCount(wire::RCV_REPORT, Unpacked(reply)),
            static_cast<std::int32_t>(kInstruments))
      << "the initial data is sent again";
  EXPECT_EQ(server_->ConnectionCount(), 2);
}

// ---- Strictness --------------------------------------------------------------------

TEST_F(QuoteServerTest, RefusedRequestIsLoggedAndEndsTheConnection) {
  ServerOptions options = Options();
  options.refusal_log = platform::LogKind::kFault;
  Restart(options);
  auto client = LoggedIn();
  SessionHeader request = DataRequest(2);
  request.stamp = 50;
  client->Send(request);
  EXPECT_TRUE(client->ClosedWithNothingMore());
  EXPECT_TRUE(test::LogHas("request 2 refused: Stamp 50"));
  // The server goes on serving new connections.
  auto again = LoggedIn();
  EXPECT_EQ(Exchange(*again, DataRequest(2)).header.status, 1);
}

TEST_F(QuoteServerTest, LoginMustCarryTheLocalAddress) {
  ServerOptions options = Options();
  options.refusal_log = platform::LogKind::kFault;
  options.client_address = "10.20.30.40";
  Restart(options);
  TestClient client(*server_);
  client.Send(LoginRequest());  // carries 127.0.0.1
  EXPECT_TRUE(client.ClosedWithNothingMore());
  EXPECT_TRUE(test::LogHas("request 1 refused: Sequence 0x7F000001"));
}

TEST_F(QuoteServerTest, SecondConcurrentLoginOfAUserIsInUseWhenAsked) {
  ServerOptions options = Options();
  options.one_login_per_user = true;
  Restart(options);
  auto first = LoggedIn();
  {
    TestClient second(*server_);
    EXPECT_EQ(Exchange(second, LoginRequest()).header.status, wire::kLoginUserInUse);
    TestClient other_user(*server_);
    EXPECT_EQ(Exchange(other_user, LoginRequest("8002")).header.status, 1);
  }
  // The first session is still served, and once it has gone the user logs in again.
  EXPECT_EQ(Exchange(*first, DataRequest(2)).header.status, 1);
  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::int8_t status = 0;
  while (status != 1 && std::chrono::steady_clock::now() < deadline) {
    TestClient again(*server_);
    status = Exchange(again, LoginRequest()).header.status;
  }
  EXPECT_EQ(status, 1);
}

TEST_F(QuoteServerTest, WithoutTheOptionTheSameUserLogsInTwice) {
  auto first = LoggedIn();
  TestClient second(*server_);
  EXPECT_EQ(Exchange(second, LoginRequest()).header.status, 1);
}

TEST_F(QuoteServerTest, JobEndsWhenTheClientStopsAsking) {
  auto client = LoggedIn();
  SessionHeader request = DataRequest(2);
  request.req_state = 1;
  request.kind = wire::kKindDaily;
  Received reply = Exchange(*client, request);
  ASSERT_EQ(reply.header.progress_pos, 1);
  const Received stopped = Exchange(*client, DataRequest(3));
  EXPECT_EQ(stopped.header.req_state, 0);
  EXPECT_EQ(stopped.header.progress_max, wire::kProgressNone);
  EXPECT_EQ(stopped.header.req_type, wire::RT_QUOTES);
  // Asked for again, the job starts from its first step.
  request.sequence = 4;
  reply = Exchange(*client, request);
  EXPECT_EQ(reply.header.req_type, wire::RT_DAILY);
  EXPECT_EQ(reply.header.progress_pos, 1);
}

// The echoed progress is the server's record of where the client stands.
TEST_F(QuoteServerTest, JobFollowsTheEchoedPosition) {
  ServerOptions options = Options();
  options.checks.progress = false;
  Restart(options);
  auto client = LoggedIn();
  SessionHeader request = DataRequest(2);
  request.req_state = 1;
  request.kind = wire::kKindDaily;
  const Received first = Exchange(*client, request);
  request.sequence = 3;
  request.progress_max = first.header.progress_max;
  request.progress_pos = 4;  // the client says four steps are done
  const Received last = Exchange(*client, request);
  EXPECT_EQ(last.header.req_state, 1);
  EXPECT_EQ(last.header.progress_pos, 5);
  request.sequence = 4;
  request.progress_pos = 5;
  EXPECT_EQ(Exchange(*client, request).header.req_state, 2);
}

TEST(QuoteServerAddress, OnlyLoopbackAddressesAreAccepted) {
  for (const char* address :
       {"10.0.0.1", "0.0.0.0", "192.168.1.2", "localhost", "::1", "127.1", ""}) {
    ServerOptions options;
    options.address = address;
    EXPECT_THROW(QuoteServer{options}, std::invalid_argument) << address;
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.3.4"));
}

TEST(QuoteServerAddress, ServesOnAnyLoopbackAddress) {
  ServerOptions options;
  options.address = "127.0.0.57";
  options.port = 0;
  options.client_address = "127.0.0.1";
  options.stock_count = 4;
  QuoteServer server(options);
  server.Start();
  TestClient client("127.0.0.57", server.port());
  EXPECT_EQ(Exchange(client, LoginRequest()).header.status, 1);
  EXPECT_THROW(server.Start(), std::logic_error);
}

}  // namespace
}  // namespace tovik::quotesim
