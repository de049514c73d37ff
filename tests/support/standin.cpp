// Test harness: starts, restarts and drives the provider stand-in.
#include "support/standin.h"

#include <curl/curl.h>
#include <signal.h>

#include <memory>

#include "net/curl_include.h"
#include "net/pool.h"
#include "sdk/sdksession.h"

namespace vt {

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The deleters let request() return early at several points without leaking the handle, the header
// list or the form.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// dir_ is declared before the members built from it, so the folder exists when their paths are
// formed.
Standin::Standin(const std::vector<std::string>& extraArgs)
    : logPath_(dir_ / "standin.log"), state_(dir_ / "state"), extraArgs_(extraArgs) {
  // Routing needs the CA path and lookup hosts from the ready file, so it follows only a start
  // that succeeded.
  if (start()) routeClient();
}

Standin::Standin(int port, const std::string& stateDir)
    : logPath_(dir_ / "standin.log"), state_(stateDir.empty() ? dir_ / "state" : stateDir),
      extraArgs_{"--quiet"}, port_(port) {
  // Comes before start(), so that the process finds the certificate in its state as it comes up.
  seedTestCa();
  (void)start();
}

Standin::~Standin() {
  child_.stop();
}

// The stand-in keeps a CA and server certificate it finds in its state: the
// build tree's test CA, so that a CA bundle of the tests trusts it.
void Standin::seedTestCa() const {
  const std::string tls = state_ + "/tls";
  // A server certificate already there is kept along with its CA, so a state folder used again
  // keeps its identity.
  if (!readFile(tls + "/server.pem").empty()) return;
  const TestCa& ca = testCa();
  // The certificate has to cover each name the client asks for as well as the bare address in use,
  // because routing changes where a connection goes but not the name that is checked.
  auto cert = issueServerCert(dir_.path(),
                              {"localhost", "provider.vantoro.test", "update.vantoro.test", "lookup1.vantoro.test",
                               "lookup2.vantoro.test", "lookup3.vantoro.test", "www.vantoro.test"},
                              {"127.0.0.1"});
  writeFile(tls + "/ca.pem", readFile(ca.cert));
  writeFile(tls + "/ca.key.pem", readFile(ca.key));
  writeFile(tls + "/server.pem", readFile(cert.first));
  writeFile(tls + "/server.key.pem", readFile(cert.second));
}

bool Standin::start() {
  running_ = false;
  const std::string source = vt::sourceDir();
  // Each start waits for a file name of its own, so the file left by the process before cannot
  // pass for an answer: the first start waits for ready-1.json, a restart for ready-2.json.
  const std::string ready = dir_ / ("ready-" + std::to_string(++starts_) + ".json");
  std::vector<std::string> argv = {"/usr/bin/python3", source + "/tests/provider/standin.py", "--port",
                                   std::to_string(port_), "--state", state_, "--ready-file", ready};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  if (!child_.start(argv, false, logPath_)) return false;
  // Up to a minute, polled every 20 ms; a file that exists but is still empty does not count as
  // ready.
  if (!waitUntil([&] { return !readFile(ready).empty(); }, 60000, 20)) return false;
  // Parsing with exceptions off turns bad text into a discarded value, which the next check makes
  // a failed start.
  info_ = Json::parse(readFile(ready), nullptr, false);
  if (info_.is_discarded() || !info_.contains("port")) return false;
  // Keeping the port that was really bound makes a later start() ask for the same one, so URLs
  // handed out earlier still hold.
  port_ = info_["port"].get<int>();
  running_ = port_ > 0;
  return running_;
}

void Standin::stop() {
  child_.stop();
  running_ = false;
}

void Standin::kill9() {
  // The check matters because kill() with pid 0 or -1 signals a whole group of processes instead
  // of one child.
  if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
  stop();
}

// Needs a ready file that was read: value() has a default for a missing key but throws when info_
// is no object.
std::string Standin::providerUrl() const { return info_.value("providerUrl", ""); }

std::string Standin::caFile() const { return info_.value("caFile", ""); }

namespace {
std::vector<std::string> standinConnectRules(const Standin::Json& info, int port) {
  std::vector<std::string> rules;
  for (const auto& host : info["lookupHosts"])
    rules.push_back(host.get<std::string>() + ":443:127.0.0.1:" + std::to_string(port));
  // The update server as shipped (https://update.vantoro.test/) and the
  // maker's site (provider list, sign-up page) reach this stand-in too.
  rules.push_back("update.vantoro.test:443:127.0.0.1:" + std::to_string(port));
  rules.push_back("www.vantoro.test:443:127.0.0.1:" + std::to_string(port));
  return rules;
}
}  // namespace

std::string Standin::connectRules() const {
  std::string out;
  for (const std::string& r : standinConnectRules(info_, port_)) out += (out.empty() ? "" : ",") + r;
  return out;
}

void Standin::routeClient() const {
  (void)vantixSetCaFile(caFile());
  std::vector<std::string> rules = standinConnectRules(info_, port_);
  setCurlConnectToForTest(rules);
  // Handles made for an earlier stand-in must not be reused.
  (void)CURL_Pool_ReleaseAllHandles();
}

std::string Standin::request(const std::string& method, const std::string& url, const std::string& body,
                             const std::vector<std::string>& headers, bool form, long* httpCode) {
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return "";
  std::string out;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // Append returns the head of the list, so ownership is released for the call and taken back from
  // its result; a plain reset would free the nodes still in use.
  for (const auto& line : headers) list.reset(curl_slist_append(list.release(), line.c_str()));
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, caFile().c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
  if (list) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list.get());
  // A form request sends the body as one multipart field named "data" and is a POST whatever
  // `method` says. Without a form, any method but "POST" goes out as libcurl's default, GET.
  // libcurl does not copy the header list, the form or the POSTFIELDS text, so they must live
  // until the transfer ends.
  if (form) {
    mime.reset(curl_mime_init(h.get()));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "data");
    curl_mime_data(part, body.c_str(), CURL_ZERO_TERMINATED);
    curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get());
  } else if (method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(h.get()) != CURLE_OK) return "";
  // Set only after a completed transfer, so on failure the caller's initial value stays. An HTTP
  // error status is no failure here, and its body is returned.
  if (httpCode) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, httpCode);
  return out;
}

Standin::Json Standin::control(const std::string& method, const std::string& path, const Json& body) {
  std::string url = info_.value("controlUrl", "") + path;
  // A null body becomes an empty object, so that a POST without arguments still carries valid
  // JSON.
  std::string text = body.is_null() ? std::string("{}") : body.dump();
  long code = 0;
  std::string reply = request(method, url, text,
                              {"X-Control-Token: " + info_.value("controlToken", ""), "Content-Type: application/json"},
                              false, &code);
  Json parsed = Json::parse(reply, nullptr, false);
  // A failed transfer ends here too, reported as HTTP 0. The test is marked failed but goes on
  // with a null value, which callers must expect; a JSON reply with an error status is returned
  // like any other.
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "control " << method << " " << path << " answered HTTP " << code << ": " << reply;
    return Json();
  }
  return parsed;
}

Standin::Json Standin::configuration() {
  long code = 0;
  std::string reply = request("POST", providerUrl() + "vantix2.php", "{\"op\":\"getConfiguration\"}", {}, true, &code);
  Json parsed = Json::parse(reply, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string Standin::providerData() {
  Json conf = configuration();
  return conf.is_object() ? conf.value("providerData", "") : "";
}

std::vector<Standin::Json> Standin::log(const std::string& endpoint, const std::string& op) {
  // log("a", "b") asks for "log?since=0&endpoint=a&op=b". The values are not URL-escaped, so they
  // must be plain names.
  std::string path = "log?since=0";
  if (!endpoint.empty()) path += "&endpoint=" + endpoint;
  if (!op.empty()) path += "&op=" + op;
  Json reply = control("GET", path);
  std::vector<Json> out;
  if (reply.contains("entries"))
    for (const auto& e : reply["entries"]) out.push_back(e);
  return out;
}

void Standin::clearLog() { (void)control("POST", "log/clear"); }

std::vector<Standin::Json> Standin::violations() {
  Json reply = control("GET", "violations");
  std::vector<Json> out;
  // A null reply contains nothing and yields an empty list; control() has by then recorded the
  // test failure.
  if (reply.contains("violations"))
    for (const auto& v : reply["violations"]) out.push_back(v);
  return out;
}

void Standin::fault(const Json& faults) { (void)control("POST", "faults", faults); }

void Standin::setConfig(const Json& partial) { (void)control("POST", "config", partial); }

// The braces build the object {"list": ...}, so a null list arrives as an explicit null and
// control() does not replace it with an empty object.
void Standin::setProviderList(const Json& list) { (void)control("POST", "providerlist", Json{{"list", list}}); }

int64_t Standin::addAccount(const std::string& userName, const std::string& password, const std::string& email,
                            const std::string& realName) {
  Json body = {{"userName", userName}, {"password", password}, {"email", email}};
  if (!realName.empty()) body["realName"] = realName;
  Json reply = control("POST", "accounts", body);
  // 0 stands for an account that was not created.
  return reply.is_object() && reply.contains("id") ? reply["id"].get<int64_t>() : 0;
}

}  // namespace vt
