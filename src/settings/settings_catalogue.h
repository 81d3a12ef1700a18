// Every registry value the program reads or writes, with its root, key,
// type and default, in one table: the program's own values under the
// product and settings keys, the values it writes for the analysis packages
// and the stock driver, and the values of other programs it reads. Callers
// name an entry (kAutoF10) and never repeat a path or a default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace tovik::settings {

using platform::RegistryRoot;

struct SettingName {
  RegistryRoot root;
  std::string key;
  std::string name;
};

struct BoolSetting : SettingName {
  bool default_value;
};
struct IntSetting : SettingName {
  std::int32_t default_value;
};
struct StringSetting : SettingName {
  std::string default_value;
  bool is_protected = false;  // a password: stored protected, never in the clear
};
// Whole days since 1899-12-30.
struct DaySetting : SettingName {
  std::int32_t default_value = 0;
  bool defaults_to_today = false;
};

inline constexpr RegistryRoot kLocalMachine = RegistryRoot::kLocalMachine;
inline constexpr RegistryRoot kCurrentUser = RegistryRoot::kCurrentUser;

inline constexpr std::string_view kProductKey = "Software\\MarlStockclt";
inline constexpr std::string_view kSettingsKey = "Software\\MarlStockclt\\Setting";

// The password of the guest account, which a new installation logs in with.
// A build setting (TOVIK_GUEST_PASSWORD), not a literal in the code.
std::string GuestPassword();

// The publisher's Ed25519 public key (64 hex digits) that received and
// downloaded programs must be signed with before they are run. A build
// setting (TOVIK_PUBLISHER_KEY); empty by default, so nothing received runs
// until a publisher key is configured. Never a value of the store, which
// engine clients may write: only the build, or publisher.pub in the state
// folder (platform::PublisherKeyOf), chooses it.
std::string BuiltInPublisherKey();

// The program's own name and version, as written for other programs.
inline constexpr std::string_view kProviderText = "Tovik网络";

// The catalogue is a table: one setting a line, whatever its length.
// clang-format off
// --- Product key: written by the program for other programs ---------------
inline const StringSetting kInstallPath{{kLocalMachine, std::string(kProductKey), "InstallPath"}, ""};
inline const StringSetting kTovikStock{{kLocalMachine, std::string(kProductKey), "TovikStock"}, ""};
inline const IntSetting kHndl{{kLocalMachine, std::string(kProductKey), "HNDL"}, 0};
inline const StringSetting kProvider{{kLocalMachine, std::string(kProductKey), "Provider"}, ""};
inline const StringSetting kVersion{{kLocalMachine, std::string(kProductKey), "Version"}, ""};
// host:port where the running program serves its metrics (tovik --metrics);
// empty when it serves none.
inline const StringSetting kMetricsAddress{{kLocalMachine, std::string(kProductKey), "MetricsAddress"}, ""};

// --- Settings key: account and connection ----------------------------------
inline const StringSetting kName{{kLocalMachine, std::string(kSettingsKey), "Name"}, "guest"};
inline const StringSetting kPswd{{kLocalMachine, std::string(kSettingsKey), "Pswd"}, GuestPassword(), true};
inline const BoolSetting kSavePswd{{kLocalMachine, std::string(kSettingsKey), "SavePswd"}, true};
inline const BoolSetting kAutoCnt{{kLocalMachine, std::string(kSettingsKey), "AutoCNT"}, true};
inline const BoolSetting kAutoChangeServer{{kLocalMachine, std::string(kSettingsKey), "A.C.S"}, true};
inline const IntSetting kSvr{{kLocalMachine, std::string(kSettingsKey), "Svr"}, 0};
inline const IntSetting kSvrSelect{{kLocalMachine, std::string(kSettingsKey), "SvrSelect"}, 0};
inline const IntSetting kPortSL{{kLocalMachine, std::string(kSettingsKey), "PortSL"}, 1};
inline const IntSetting kProxyIndex{{kLocalMachine, std::string(kSettingsKey), "ProxyIndex"}, 0};
inline const StringSetting kProxyIP{{kLocalMachine, std::string(kSettingsKey), "ProxyIP"}, ""};
inline const IntSetting kProxyPort{{kLocalMachine, std::string(kSettingsKey), "ProxyPort"}, 0};
inline const StringSetting kProxyUserID{{kLocalMachine, std::string(kSettingsKey), "ProxyUserID"}, ""};
inline const StringSetting kProxyUserPsw{{kLocalMachine, std::string(kSettingsKey), "ProxyUserPsw"}, "", true};
inline const BoolSetting kProxyChkPsw{{kLocalMachine, std::string(kSettingsKey), "ProxyChkPsw"}, false};

// --- Settings key: addresses of the server list (deployment values) --------
// The five built-in quote servers, as dotted IPv4 texts. Loopback by default,
// so that nothing leaves this machine until real servers are configured.
inline const StringSetting kServerAddress1{{kLocalMachine, std::string(kSettingsKey), "ServerAddress1"}, "127.0.0.1"};
inline const StringSetting kServerAddress2{{kLocalMachine, std::string(kSettingsKey), "ServerAddress2"}, "127.0.0.2"};
inline const StringSetting kServerAddress3{{kLocalMachine, std::string(kSettingsKey), "ServerAddress3"}, "127.0.0.3"};
inline const StringSetting kServerAddress4{{kLocalMachine, std::string(kSettingsKey), "ServerAddress4"}, "127.0.0.4"};
inline const StringSetting kServerAddress5{{kLocalMachine, std::string(kSettingsKey), "ServerAddress5"}, "127.0.0.5"};
// The developers' test entries are listed when this file exists: a
// Windows-style path, mapped under the home's drive folders (MapPeerPath).
inline const StringSetting kTestServerTrigger{{kLocalMachine, std::string(kSettingsKey), "TestServerTrigger"}, "E:\\MarlStockSvr\\MarlClientTest.exe"};
// Address of the internal test server "测试站(内部)".
inline const StringSetting kTestServerAddress{{kLocalMachine, std::string(kSettingsKey), "TestServerAddress"}, "127.0.0.6"};

// --- Settings key: data options (check boxes of the settings panel) --------
inline const BoolSetting kAutoFsx{{kLocalMachine, std::string(kSettingsKey), "AutoFsx"}, true};
inline const BoolSetting kAutoFB{{kLocalMachine, std::string(kSettingsKey), "AutoFB"}, true};
inline const BoolSetting kAutoPwr{{kLocalMachine, std::string(kSettingsKey), "AutoPwr"}, true};
inline const BoolSetting kAutoF10{{kLocalMachine, std::string(kSettingsKey), "AutoF10"}, true};
inline const BoolSetting kAddZentaqInfo{{kLocalMachine, std::string(kSettingsKey), "AddZentaqInfo"}, true};
inline const BoolSetting kAutoFin{{kLocalMachine, std::string(kSettingsKey), "AutoFin"}, true};
inline const BoolSetting kVer2{{kLocalMachine, std::string(kSettingsKey), "Ver2"}, false};
inline const BoolSetting kDM1A0001{{kLocalMachine, std::string(kSettingsKey), "DM1A0001"}, true};
inline const BoolSetting kDzhF10{{kLocalMachine, std::string(kSettingsKey), "dzhf10"}, false};
inline const BoolSetting kYM58Vol10000{{kLocalMachine, std::string(kSettingsKey), "YM58VOL10000"}, true};

// --- Settings key: dates, counters and hand-over values --------------------
inline const DaySetting kFinDate{{kLocalMachine, std::string(kSettingsKey), "FinDate"}, 0};
inline const DaySetting kCWDDate{{kLocalMachine, std::string(kSettingsKey), "CWDDate"}, 0};
inline const DaySetting kND{{kLocalMachine, std::string(kSettingsKey), "ND"}, 0, true};
inline const StringSetting kRMG{{kLocalMachine, std::string(kSettingsKey), "RMG"}, ""};
inline constexpr std::size_t kRMGMaxBytes = 250;
inline const IntSetting kLsid{{kLocalMachine, std::string(kSettingsKey), "lsid"}, 999999999};
inline const IntSetting kFShow{{kLocalMachine, std::string(kSettingsKey), "FShow"}, 0};
inline const IntSetting kSTKSWID{{kLocalMachine, std::string(kSettingsKey), "STKSWID"}, 0};
inline const StringSetting kFoxPath{{kLocalMachine, std::string(kSettingsKey), "FoxPath"}, ""};
inline const StringSetting kYmStock{{kLocalMachine, std::string(kSettingsKey), "ymStock"}, ""};
// How long a block may wait for an engine client that does not answer
// before the relay gives up on it for that block (milliseconds).
inline const IntSetting kClientSendTimeoutMs{{kLocalMachine, std::string(kSettingsKey), "ClientSendTimeout"}, 5000};
// The session recorder: the folder its files go to (empty: nothing is
// recorded; a relative path lies in the state folder), and how many of its
// files are kept (the oldest go first).
inline const StringSetting kRecordFolder{{kLocalMachine, std::string(kSettingsKey), "RecordFolder"}, ""};
inline const IntSetting kRecordFilesKept{{kLocalMachine, std::string(kSettingsKey), "RecordFilesKept"}, 20};
inline const StringSetting kTovikInfo{{kLocalMachine, std::string(kSettingsKey), "TovikInfo"}, ""};
// The vendor's web server (financial data, program update), its mirror, the
// home page the speed test fetches first, and the port every quote server
// serves its speed-test file on: "http://host[:port]", no trailing slash.
inline const StringSetting kVendorWebServer{{kLocalMachine, std::string(kSettingsKey), "VendorWebServer"}, "http://127.0.0.1"};
inline const StringSetting kVendorMirrorServer{{kLocalMachine, std::string(kSettingsKey), "VendorMirrorServer"}, "http://127.0.0.2"};
inline const StringSetting kVendorHomePage{{kLocalMachine, std::string(kSettingsKey), "VendorHomePage"}, "http://127.0.0.1/"};
// The YM package's received files (YFP.dat, YFM.dat): W1 = offset + factor
// x unpacked length; W2 = the zlib stream's first word + addend. The
// server's constants.
inline const IntSetting kYmLengthOffset{{kLocalMachine, std::string(kSettingsKey), "YmLengthOffset"}, 7919};
inline const IntSetting kYmLengthFactor{{kLocalMachine, std::string(kSettingsKey), "YmLengthFactor"}, 3};
inline const IntSetting kYmStreamAddend{{kLocalMachine, std::string(kSettingsKey), "YmStreamAddend"}, 0x1A2B3C4D};
// The files the installation puts beside the program: the engine library
// that replaces a package's driver, and Zentaq's news program.
inline const StringSetting kEngineLibraryFile{{kLocalMachine, std::string(kSettingsKey), "EngineLibraryFile"}, "Stock.dll"};
inline const StringSetting kNewsProgramFile{{kLocalMachine, std::string(kSettingsKey), "NewsProgramFile"}, "Zentaq2006News.exe"};
inline const IntSetting kSpeedTestPort{{kLocalMachine, std::string(kSettingsKey), "SpeedTestPort"}, 80};

// Per-package values, named after the current package (CurrentPackageName).
// The session count of the package (its low 16 bits are used).
IntSetting PackageSessionCounter(std::string_view package_name);
// Unix seconds of the package's last automatic F10 update.
IntSetting PackageLastF10Update(std::string_view package_name);
// A new automatic F10 update is skipped within this many seconds of the last.
inline constexpr std::int32_t kF10UpdateSpacingSeconds = 28'800;

// --- Values written into other programs' branches -------------------------
inline const StringSetting kStockDrvProvider{{kLocalMachine, "Software\\StockDrv", "Provider"}, ""};
inline const StringSetting kSSInfoPath{{kLocalMachine, "Software\\stockdrv", "SSInfoPath"}, ""};
inline const IntSetting kZentaqLargeRepDataSH{{kLocalMachine, "Software\\Zentaq\\Quorvex\\Market\\SH", "LargeRepData"}, 0};
inline const IntSetting kZentaqLargeRepDataSZ{{kLocalMachine, "Software\\Zentaq\\Quorvex\\Market\\SZ", "LargeRepData"}, 0};
inline const IntSetting kHuitianqiLargeRepDataSH{{kLocalMachine, "Software\\Huitianqi\\Quorvex\\Market\\SH", "LargeRepData"}, 0};
inline const IntSetting kHuitianqiLargeRepDataSZ{{kLocalMachine, "Software\\Huitianqi\\Quorvex\\Market\\SZ", "LargeRepData"}, 0};
inline constexpr std::int32_t kLargeRepDataValue = 2;
inline const StringSetting kZentaqDriver{{kLocalMachine, "Software\\Zentaq\\Quorvex\\Settings", "Driver"}, ""};
inline const IntSetting kHuitianqiShowInfoMask{{kCurrentUser, "Software\\Huitianqi\\Quorvex\\Settings", "SHOWINFOMASK"}, 0};
inline const DaySetting kZentaqUpdateFin{{kCurrentUser, "Software\\Zentaq\\Quorvex\\settings", "updatefin"}, 0};
inline const DaySetting kHuitianqiUpdateFin{{kCurrentUser, "Software\\Huitianqi\\Quorvex\\settings", "updatefin"}, 0};
inline const SettingName kZentaqAutoUpdateFin{kCurrentUser, "Software\\Zentaq\\Quorvex\\autoupdate", "财务数据.fin"};
inline const SettingName kHuitianqiAutoUpdateFin{kCurrentUser, "Software\\Huitianqi\\Quorvex\\autoupdate", "财务数据.fin"};

// --- Values of other programs that are read --------------------------------
inline const StringSetting kZentaqInstPath{{kLocalMachine, "Software\\Zentaq\\Quorvex", "InstPath"}, ""};
inline const StringSetting kHuitianqiInstPath{{kLocalMachine, "Software\\Huitianqi\\Quorvex", "InstPath"}, ""};
inline const StringSetting kHuitianqiVersion{{kLocalMachine, "Software\\Huitianqi\\Quorvex", "VERSION"}, ""};
inline const StringSetting kFoxAppPath{{kCurrentUser, "Software\\AeroFox R&D\\System", "AppPath"}, ""};
// Read with "" at start-up and with "0" by the installer and package upkeep.
inline const StringSetting kFoxVersion{{kCurrentUser, "Software\\AeroFox R&D\\System", "Version"}, ""};
// (The operating system's product name is read by wire's OsProductName.)
inline constexpr std::string_view kShellFoldersKey = "Software\\MicroSoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
inline const StringSetting kShellDesktop{{kCurrentUser, std::string(kShellFoldersKey), "Desktop"}, ""};
inline const StringSetting kShellPrograms{{kCurrentUser, std::string(kShellFoldersKey), "Programs"}, ""};
inline const StringSetting kShellStartMenu{{kCurrentUser, std::string(kShellFoldersKey), "Start Menu"}, ""};
// clang-format on

}  // namespace tovik::settings
