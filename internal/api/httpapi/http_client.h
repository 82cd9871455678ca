// A small blocking HTTP client over libcurl for the API's tests. Test-only.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace korvane::httpapi::testing {

// When the transfer fails before any response arrives, status stays 0 and error holds the reason.
// Repeated headers are kept as separate entries.
struct HttpAnswer {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // curl's, when the request failed

  // The name must be given in lower case, as the lookup is case-sensitive. A missing header and an
  // empty one both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

struct HttpCall {
  std::string method = "GET";
  std::string path;
  std::string token;  // sent as "Authorization: Bearer TOKEN" when not empty
  std::string body;
  // Lets a call send a body of zero bytes, which an empty string alone would not.
  bool has_body = false;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 30000;
};

inline HttpAnswer Call(int port, const HttpCall& c) {
  HttpAnswer a;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + c.path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // Changing the method word alone would leave curl waiting for a body that a HEAD answer does not
  // have.
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  if (!c.token.empty())
    list = curl_slist_append(list, ("Authorization: Bearer " + c.token).c_str());
  for (const std::string& x : c.headers) list = curl_slist_append(list, x.c_str());
  // An empty value removes the Expect header, so curl does not pause for a 100 Continue before
  // larger bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (c.has_body || !c.body.empty()) {
    // curl keeps the pointer without copying, so c must live until the transfer ends. The explicit
    // size lets bodies contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than s * n would abort the transfer.
  auto write = +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  auto header = +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    size_t colon = line.find(':');
    // Skips the status line and the closing blank line, which have no colon.
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<HttpAnswer*>(u)->headers.emplace(name, value);
    }
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // The list may be freed only after the transfer, because curl does not copy it.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

}  // namespace korvane::httpapi::testing
