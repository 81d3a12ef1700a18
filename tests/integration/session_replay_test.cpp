// A recorded session replayed into the session protocol alone. A real
// worker runs one session against the test quote server with the session
// recorder on its hooks, as the program records; then the recording is read
// back, and every recorded reply is handed straight to a fresh protocol given
// the inputs the worker had. Each request the protocol then builds must be
// the recorded request, byte for byte. The replay itself has no thread and
// no socket.
//
// Fields that could depend on the clock or on the machine: the login's
// Sequence carries the local address, and the worker and the replay are
// given the same one; the requests carry no time. So nothing is masked: the
// whole 65 bytes of every request are compared.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "recorder/recording_reader.h"
#include "recorder/session_recorder.h"
#include "session/session_protocol.h"
#include "session/session_window.h"
#include "session/session_worker.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"
#include "wire/file_record.h"
#include "wire/packed_block.h"
#include "worker_session.h"

namespace tovik {
namespace {

using quotesim::QuoteServer;
using quotesim::ServerOptions;
using wire::SessionHeader;

// 2009-05-13 10:30:00 local (Beijing) time.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);
constexpr const char* kLocalAddress = "10.20.30.40";
constexpr std::uint8_t kOsCode = 5;
constexpr std::int32_t kStoredSessionCounter = 0x1234;
const session::OneStockRequest kOneStock{"SH600100", wire::kKindTicks};

session::ControlSnapshot Controls() {
  session::ControlSnapshot c;
  c.user_no = "8001234";
  c.password = "pw";
  c.server_text = "测试主站";
  c.auto_fsx = true;
  c.auto_pwr = true;
  c.auto_fin = true;
  c.add_zentaq_info = true;
  c.kind_index = wire::kKindDaily;
  c.amount_index = 1;
  return c;
}

// The program's wiring of the recorder to the worker's hooks.
class RecordingHooks : public session::SessionHooks {
 public:
  explicit RecordingHooks(recorder::SessionRecorder& recorder) : recorder_(recorder) {}
  void RequestWritten(wire::Bytes header) override { recorder_.Request(header); }
  void ReplyHeaderRead(wire::Bytes header) override { recorder_.ReplyHeader(header); }
  void ReplyPayloadRead(wire::Bytes payload) override { recorder_.ReplyPayload(payload); }
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  std::string host;
  std::uint16_t port = 0;

 private:
  recorder::SessionRecorder& recorder_;
};

session::SessionFolders FoldersIn(const std::filesystem::path& home) {
  return {home, home / "data", home / "windows", home / "windows/system", {}};
}

// Records one session of a real worker and returns its records.
std::vector<recorder::Record> RecordASession(const std::filesystem::path& home,
                                             const std::filesystem::path& state_folder,
                                             std::size_t requests) {
  QuoteServer server(ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = kLocalAddress});
  server.Start();
  // Replies that the next requests must answer: flags to echo, blocks of
  // every kind, a pushed note and a web notice.
  quotesim::Reply flags = server.QuoteReply(20);
  flags.header.want_f10 = 0;
  flags.header.want_init = 0;
  flags.header.want_minute = 1;
  server.Enqueue(flags);
  server.Enqueue(server.NewsReply("\xB2\xC6\xBE\xAD news", "news text"));
  server.Enqueue(
      server.PushedFileReply(1, 0, 2, "", "600100.tovikx", std::vector<std::uint8_t>(40, 'x')));
  server.Enqueue(server.WebNoticeReply(42, "http://127.0.0.1/n.htm"));
  server.Enqueue(server.WebNoticeReply(42, "http://127.0.0.1/n.htm"));
  quotesim::Reply done = server.QuoteReply(5);
  done.header.want_minute = 0;
  server.Enqueue(done);

  const auto folder = home / "records";
  {
    auto recording = recorder::StartRecording(recorder::RecordingFilesOptions{folder});
    EXPECT_TRUE(recording) << "the recording did not start in " << folder;
    if (!recording) return {};
    platform::ManualUiLoop loop;
    session::SharedState state;
    state.SetCurrentPackageName("tovik");
    state.SetYmPackageFolder((home / "ym").string());
    state.RequestOneStock(kOneStock);  // goes out with request 4
    settings::SettingsStore settings{state_folder};
    settings.WriteSettingInteger(settings::PackageSessionCounter("tovik"), kStoredSessionCounter);
    testing::QuietSessionWindow window(loop, Controls());
    RecordingHooks hooks(*recording);
    hooks.host = server.address();
    hooks.port = server.port();
    session::QuoteConnection connection;
    session::ReceiveBuffers buffers;
    platform::VirtualSleepClock clock;
    platform::RecordingShellAction shell;
    session::SessionWorker worker(session::WorkerDeps{
        loop, window, hooks, state, settings, connection, buffers, clock, shell, FoldersIn(home),
        [] { return kNow; }, [] { return std::string(kLocalAddress); }, [] { return kOsCode; }});
    testing::RunWorkerSession(
        worker, loop, connection, [&] { return server.Requests().size(); }, requests);
  }  // the recorder writes what it holds and ends
  server.Stop();

  recorder::RecordingReader reader(folder);
  std::vector<recorder::Record> records;
  while (auto record = reader.Next()) records.push_back(std::move(*record));
  EXPECT_EQ(reader.counts().damaged + reader.counts().cut_tails + reader.counts().dropped, 0u);
  return records;
}

// The payload of a recorded reply, unpacked as its header says; empty when
// it does not unpack.
std::vector<std::uint8_t> Unpacked(const SessionHeader& header, wire::Bytes payload) {
  if (header.raw != 0) return {payload.begin(), payload.end()};
  return wire::UnpackBlock(payload);
}

// The protocol's inputs for a request, as the worker had them.
session::RequestInputs InputsFor(const session::RequestNeeds& needs) {
  session::RequestInputs in;
  in.controls = Controls();
  in.now = kNow;
  in.package = "tovik";
  in.ym_package_known = true;
  if (needs.login) {
    in.local_ip_text = kLocalAddress;
    in.os_code = kOsCode;
    in.edition_code = 1;  // SharedState's own value
  }
  if (needs.session_counter) in.stored_session_counter = kStoredSessionCounter;
  return in;
}

TEST(SessionReplay, TheProtocolFedARecordedSessionSendsTheRecordedRequests) {
  testing::TempDir home;
  testing::TempDir state_folder;
  const std::vector<recorder::Record> records =
      RecordASession(home.path(), state_folder.path(), 20);
  ASSERT_FALSE(records.empty());

  // The replay: recorded replies in, the protocol's requests out.
  session::SessionProtocol protocol(FoldersIn(home.path()));
  protocol.Connecting(Controls());
  protocol.Begin(session::SessionStart{kNow, 0, std::nullopt});
  std::int32_t last_notice_id = wire::kNoNoticeYet;  // the setting the protocol writes
  bool one_stock_waiting = true;
  std::size_t requests = 0;
  std::size_t payloads = 0;
  bool ended = false;
  for (std::size_t i = 0; i < records.size() && !ended; ++i) {
    const recorder::Record& record = records[i];
    ASSERT_NE(record.kind, recorder::RecordKind::kDropped);
    if (record.kind == recorder::RecordKind::kRequest) {
      const session::RequestNeeds needs = protocol.NextRequestNeeds();
      session::RequestInputs inputs = InputsFor(needs);
      if (needs.one_stock && one_stock_waiting) {
        inputs.one_stock = kOneStock;
        one_stock_waiting = false;
      }
      const wire::SessionHeaderBytes built =
          wire::WriteSessionHeader(protocol.NextRequest(std::move(inputs)).header);
      ASSERT_EQ(std::vector<std::uint8_t>(built.begin(), built.end()), record.body)
          << "request " << requests + 1;
      ++requests;
      continue;
    }
    ASSERT_GE(record.body.size(), wire::kSessionHeaderSize);
    const SessionHeader reply = *wire::ReadSessionHeader(record.body);
    session::ReplyInputs inputs;
    inputs.now = kNow;
    inputs.package = "tovik";
    session::Step step = protocol.OnReplyHeader(reply, inputs);
    if (step.next == session::Next::kReadPayload) {
      const wire::Bytes payload = wire::Bytes(record.body).subspan(wire::kSessionHeaderSize);
      if (payload.empty()) {
        // The disconnect came while the worker read this payload: the end.
        EXPECT_EQ(i + 1, records.size());
        break;
      }
      ASSERT_EQ(payload.size(), step.payload_bytes);
      inputs.last_notice_id = last_notice_id;
      const std::vector<std::uint8_t> unpacked = Unpacked(reply, payload);
      step = protocol.OnReplyPayload(unpacked, inputs);
      ++payloads;
      for (const session::Action& action : step.actions) {
        const auto* write = std::get_if<session::WriteSetting>(&action);
        if (write && write->setting.name == settings::kLsid.name) last_notice_id = write->value;
      }
    }
    ended = step.next == session::Next::kLeave;
  }
  EXPECT_FALSE(ended) << "the protocol left a session the worker went on with";
  EXPECT_GE(requests, 20u);
  EXPECT_GE(payloads, 15u);
  EXPECT_FALSE(one_stock_waiting);
  EXPECT_EQ(last_notice_id, 42);
}

}  // namespace
}  // namespace tovik
