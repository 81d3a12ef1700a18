// The worker's calls into the rest of the program: the relay, the info-mine
// and news files, the supplement, the supervisor, the server table and the
// notice displays. Each has a default that does nothing, so the worker runs
// before those parts exist; the program overrides what it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "wire/bytes.h"

namespace tovik::session {

class SessionHooks {
 public:
  virtual ~SessionHooks() = default;

  // --- worker thread ---
  // Every unpacked reply payload except pushed files; the relay forwards
  // the four market-data codes and ignores the rest.
  virtual void RelayBlock(wire::Bytes /*block*/, std::uint32_t /*data_type*/,
                          std::uint32_t /*sequence*/) {}
  // An info-mine note staged in the data root's temp folder, handed on as
  // its reply comes: it is checked and its writes planned at once, and
  // written with the notes planned before it at WritePlannedInfoNotes, so
  // that the notes of a run of replies share their syncs.
  virtual void PlanInfoNote(const std::filesystem::path& /*note*/) {}
  virtual void WritePlannedInfoNotes() {}
  // A news text block (file-data type 0x1002, attribute 6).
  virtual void News2todayNews(wire::Bytes /*block*/) {}
  // After every read of the quote connection: the bytes it took in and the
  // worker clock's time when it ended (the transfer rate of status panel 4).
  virtual void TCPClientWork(std::uint64_t /*bytes_read*/, std::uint64_t /*now_ms*/) {}
  // The session's messages as they pass on the wire, for a recording of it:
  // each request's 65 bytes once written, each reply's 65 header bytes once
  // read, and then its payload once read (a reply whose payload the session
  // leaves unread, because it ends there, has no payload call).
  virtual void RequestWritten(wire::Bytes /*header*/) {}
  virtual void ReplyHeaderRead(wire::Bytes /*header*/) {}
  virtual void ReplyPayloadRead(wire::Bytes /*payload*/) {}

  // --- UI thread (the worker posts or calls these) ---
  // The server table's host and port for a server index; both start as the
  // server choice's text and port 3743.
  virtual void GetHost_Port(int /*index*/, std::string& /*host*/, std::uint16_t& /*port*/) {}
  // Stops a running data supplement.
  virtual void StopSupplement() {}
  // Ends the session as the user's disconnect does (the supervisor's).
  virtual void Disconnect() {}
  // Forgets the address of a notice not yet shown.
  virtual void ClearPendingWebNotice() {}
  // A web notice taken from the server: its address is opened after a delay.
  virtual void SetPendingWebNotice(const std::string& /*url*/) {}
  // A pushed message text, copied to the temp folder, to be shown.
  virtual void SetPendingMessageFile(const std::filesystem::path& /*file*/) {}

  // --- UI thread: the session's events, for the supervisor (posted) ---
  // A session begins: a server the user pinned or the server asked to
  // leave was the last session's.
  virtual void SessionBeginning() {}
  // The connection to the quote server stands.
  virtual void SessionConnected() {}
  // The server answered the login, whatever it answered.
  virtual void LoginAnswered() {}
  // The server asked for another server (its login answer -9).
  virtual void ServerSwitchAsked() {}
  // The session has ended; `connected`: its connection had stood.
  virtual void SessionEnded(bool /*connected*/) {}
};

}  // namespace tovik::session
