#include "qyx/net.h"

#include "qyx/config.h"
#include "qyx/percent_encoding.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qyx::net {
namespace {

// Whole exchange: connection, request and reply body.
constexpr long kTimeoutMs = 300 * 1000;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* p) const { curl_free(p); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs of a raw query; malformed pairs (a ";" or a broken escape) are dropped.
Pairs ParseQuery(std::string_view raw) {
  Pairs pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// Sorted by key; pairs of one key keep their order.
std::string EncodeQuery(Pairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-TYPE" -> "Content-Type"; error for a name that is not an HTTP token.
Result<std::string> CanonicalHeaderName(std::string_view name) {
  if (name.empty()) return Error{"invalid header field name \"\""};
  std::string out;
  bool upper = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsTokenChar(c)) return Error{"invalid header field name \"" + std::string(name) + "\""};
    if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    out += static_cast<char>(c);
    upper = c == '-';
  }
  return out;
}

// A kept client: its connection to a local server stays open between requests (the servers keep
// connections alive), so a command costs no connect. A request to another server (the port in
// config.json changed) closes the old connection and opens one to the new server. A child after
// fork() leaves the parent's connection alone and makes its own.
class KeptClient {
 public:
  // A clean handle for a request to `origin` (host and port).
  CURL* For(const std::string& origin) {
    if (owner_ != ::getpid()) {
      (void)curl_.release();  // the parent's: neither used nor closed here
      owner_ = ::getpid();
    }
    if (curl_ && origin == origin_) {
      curl_easy_reset(curl_.get());  // keeps the open connection
    } else {
      curl_.reset(curl_easy_init());
      origin_ = origin;
    }
    return curl_.get();
  }
  // After a failed transfer the connection is not trusted again.
  void Drop() { curl_.reset(); }
  const std::string& origin() const { return origin_; }

 private:
  CurlPtr<CURL> curl_;
  std::string origin_;
  pid_t owner_ = ::getpid();
};

// The kept clients of this process: a request borrows one (one that last talked to the same
// server when there is one) and gives it back, so there are as many connections as requests run
// at once. Deliberately not thread_local: a thread-local object with a destructor pins a dlopen'ed
// SDK library until its thread ends, so the library could never be unloaded.
class ClientPool {
 public:
  std::unique_ptr<KeptClient> Take(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return std::make_unique<KeptClient>();
    auto same = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->origin() == origin; });
    if (same == idle_.end()) same = idle_.end() - 1;
    auto client = std::move(*same);
    idle_.erase(same);
    return client;
  }
  void Give(std::unique_ptr<KeptClient> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(client));
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<KeptClient>> idle_;
};

ClientPool& Clients() {
  static ClientPool pool;
  return pool;
}

// A borrowed client, given back to the pool on every way out.
class BorrowedClient {
 public:
  explicit BorrowedClient(const std::string& origin) : client_(Clients().Take(origin)) {}
  ~BorrowedClient() { Clients().Give(std::move(client_)); }
  BorrowedClient(const BorrowedClient&) = delete;
  BorrowedClient& operator=(const BorrowedClient&) = delete;
  KeptClient* operator->() { return client_.get(); }

 private:
  std::unique_ptr<KeptClient> client_;
};

// The local servers answer with small JSON texts; a peer that streams more is cut off instead of
// filling this process's memory.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  if (reply->size() + size * count > kMaxReplyBytes) return 0;  // curl ends the transfer
  reply->append(data, size * count);
  return size * count;
}

Result<std::string> Exchange(bool post, std::string_view base_url, std::string_view path, const StringMap& headers,
                             const StringMap& query, std::string_view body, long timeout_ms = kTimeoutMs) {
  GlobalInit();
  std::string url = std::string(base_url) + std::string(path);
  CurlPtr<CURLU> u(curl_url());
  if (!u) return Error{"out of memory"};
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error{"parse \"" + url + "\": " + curl_url_strerror(rc)};
  }
  // The local servers listen on 127.0.0.1 only; nothing here may reach another host.
  bool localhost = false;
  {
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
      return Error{"parse \"" + url + "\": no host"};
    }
    CurlPtr<char> owned(host);
    std::string name = host;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    localhost = name == "localhost";
    if (!localhost && name != "127.0.0.1") {
      return Error{std::string(post ? "Post" : "Get") + " \"" + url + "\": host is not 127.0.0.1 or localhost"};
    }
  }
  Pairs pairs;
  {
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw) {
      CurlPtr<char> owned(raw);
      pairs = ParseQuery(raw);
    }
  }
  for (const auto& [k, v] : query) pairs.emplace_back(k, v);
  std::string encoded = EncodeQuery(std::move(pairs));
  // The request URL is assembled here: curl would rewrite the escapes in lower case.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string request_url;
  {
    char* text = nullptr;
    if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK || !text) {
      return Error{"parse \"" + url + "\": " + curl_url_strerror(rc)};
    }
    CurlPtr<char> owned(text);
    request_url = text;
  }
  if (!encoded.empty()) request_url += "?" + encoded;

  // Headers by canonical name; a later entry for the same name replaces an earlier one.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    auto cname = CanonicalHeaderName(name);
    if (!cname) return Error{cname.error()};
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error{"invalid header field value for \"" + cname.value() + "\""};
    }
    canonical[cname.value()] = value;
  }
  if (post && canonical.find("Content-Type") == canonical.end()) canonical["Content-Type"] = "application/json";

  CurlPtr<curl_slist> list;
  auto add = [&list](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : canonical) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error{"out of memory"};
  }
  if (post && !add("Expect:")) return Error{"out of memory"};

  long port = 80;
  {
    char* port_text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK && port_text) {
      CurlPtr<char> owned(port_text);
      port = std::strtol(port_text, nullptr, 10);
    }
  }
  CurlPtr<curl_slist> resolve;  // outlives the transfer that uses it
  BorrowedClient client((localhost ? "localhost:" : "127.0.0.1:") + std::to_string(port));
  CURL* c = client->For((localhost ? "localhost:" : "127.0.0.1:") + std::to_string(port));
  if (!c) return Error{"cannot create HTTP client"};
  std::string reply;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request_url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (localhost) {
    // Resolved here, never by the system's resolver: localhost is 127.0.0.1 for the local servers.
    resolve.reset(curl_slist_append(nullptr, ("localhost:" + std::to_string(port) + ":127.0.0.1").c_str()));
    if (!resolve) return Error{"out of memory"};
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers to this call's lists and buffers.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK) {
    client->Drop();
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) text = "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    return Error{std::string(post ? "Post" : "Get") + " \"" + url + "\": " + text};
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Error{reply};
  return reply;
}

}  // namespace

Result<std::string> DoGet(std::string_view base_url, std::string_view path, const StringMap& headers,
                          const StringMap& query) {
  return Exchange(false, base_url, path, headers, query, {});
}

Result<std::string> DoGet(std::string_view base_url, std::string_view path, const StringMap& headers,
                          const StringMap& query, std::chrono::milliseconds timeout) {
  return Exchange(false, base_url, path, headers, query, {}, static_cast<long>(std::max<int64_t>(1, timeout.count())));
}

#if defined(QYX_FLAVOUR_KEYBOARD_SDK) || defined(QYX_FLAVOUR_MOUSE_SDK)
Result<std::string> DoPost(std::string_view base_url, std::string_view path, const StringMap& headers,
                           const StringMap& query, std::string_view body) {
  return Exchange(true, base_url, path, headers, query, body);
}
#endif

Result<std::string> LoopbackBaseUrl(const nlohmann::json& port) {
  auto n = config::ParsePort(port);
  if (!n) return Error{n.error()};
  return "http://127.0.0.1:" + std::to_string(*n);
}

}  // namespace qyx::net
