// Test harness: starts the provider stand-in (tests/provider) on an ephemeral port with its own state, routes the client to it and drives its control interface.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netservers.h"
#include "support/testsupport.h"

namespace vt {

// One stand-in process with its own state folder and port, stopped by the
// destructor. The client reaches it over TLS with certificate checks on: the
// stand-in's test CA becomes the SDK's CA bundle (vantixSetCaFile) and the
// three lookup host names are connected to its port (the URLs, server names
// and certificate checks stay those of the named hosts).
class Standin {
 public:
  using Json = nlohmann::ordered_json;

  // extraArgs go to standin.py (for example {"--cert-host", "name"}).
  explicit Standin(const std::vector<std::string>& extraArgs = {});
  // A stand-in that the test stops and starts again on the same port and
  // state: port 0 picks one, an empty stateDir is a folder of its own. Its TLS
  // files come from this build tree's test CA, and the client is not routed
  // to it (the test points the client at providerUrl() itself).
  Standin(int port, const std::string& stateDir);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ok() const { return running_ && port_ > 0; }
  int port() const { return port_; }
  const std::string& stateDir() const { return state_; }
  // Stops the process (SIGTERM: it closes its websockets with a close frame).
  void stop();
  // Kills the process without letting it close anything.
  void kill9();
  // Starts it again on the same port and state.
  bool start();
  // stop() and start(): the stored boxes and records stay, the faults and
  // the request log start empty.
  bool restart() {
    stop();
    return start();
  }
  const Json& info() const { return info_; }
  // "https://127.0.0.1:PORT/"
  std::string providerUrl() const;
  std::string caFile() const;
  // The demo account (userName, password, email, realName).
  const Json& demo() const { return info_["demo"]; }
  // The provider's "getConfiguration" reply as the client would receive it.
  Json configuration();
  // The signed provider data that the configuration carries.
  std::string providerData();

  // The connect-to rules (libcurl's "HOST:443:127.0.0.1:PORT") that route the
  // lookup hosts and the maker's site to this stand-in, joined by ",": what a
  // test program's VANTORO_E2E_CONNECT_TO takes.
  std::string connectRules() const;
  // Sets the provider list that the site serves (null: the stand-in itself).
  void setProviderList(const Json& list);
  // Points the client at this stand-in (CA bundle, lookup and site host routing).
  // The constructor does it; a test that starts a second stand-in calls it to switch.
  void routeClient() const;

  // Control interface: method "GET" or "POST", path below "/_control/".
  Json control(const std::string& method, const std::string& path, const Json& body = Json());
  // Request-log entries, optionally only those of one endpoint and operation.
  std::vector<Json> log(const std::string& endpoint = "", const std::string& op = "");
  void clearLog();
  // Protocol violations seen so far (a correct client causes none).
  std::vector<Json> violations();
  // Installs faults (one object or an array).
  void fault(const Json& faults);
  void setConfig(const Json& partial);
  // Adds an account; returns its id.
  int64_t addAccount(const std::string& userName, const std::string& password, const std::string& email,
                     const std::string& realName = "");
  // What the stand-in printed (stdout and stderr).
  std::string output() const { return readFile(logPath_); }

 private:
  // One HTTPS request with the stand-in's CA; returns the body ("" on failure).
  std::string request(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, bool form, long* httpCode);

  void seedTestCa() const;

  TempDir dir_{"standin"};
  std::string logPath_;
  std::string state_;
  std::vector<std::string> extraArgs_;
  ChildProcess child_;
  Json info_;
  int port_ = 0;
  int starts_ = 0;
  bool running_ = false;
};

}  // namespace vt
