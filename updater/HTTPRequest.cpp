/*
 * Performs one HTTP GET through a libcurl easy handle and returns the reply with its status.
 * BuildUrl appends escaped query values to the base URL. GET then configures the handle with the
 * caller's limits and runs the transfer. The write callback sends a 200 reply's body to the sink
 * and keeps any other body in the response, up to a byte limit. It stops the transfer by returning
 * 0, and GET then tells a sink stop (accepted), an overflow (thrown) and other libcurl errors
 * (thrown) apart.
 */
#include "updater/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/Log.h"

namespace {

// Lets the handle be cleaned up on every exit from GET, including the throws from sSet and sFail.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// State shared between GET and sReceiveData through CURLOPT_WRITEDATA; the callback sets
// overflowed and GET reads it after the transfer.
struct Receiver {
  HTTPResponse* response;
  size_t maxBodyBytes;
  bool overflowed;
  CURL* handle;
  const HTTPSink* sink;
};

// Whether this reply's body goes to the sink: only a 200 reply's; other
// bodies are kept (within the limit) for the log.
bool sToSink(const Receiver& receiver) {
  if (receiver.sink == nullptr || !*receiver.sink) return false;
  // The status is queried again for each chunk; if the query fails, the chunk goes to the response
  // instead of the sink.
  long status = 0;
  return curl_easy_getinfo(receiver.handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
}

size_t sReceiveData(char* data, size_t size, size_t count, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  const size_t bytes = size * count;
  // At most 100 bytes of the chunk are shown, and never past its end: the
  // chunk is not terminated.
  const int shown = static_cast<int>(std::min<size_t>(bytes, 100));
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)), shown, data);
  if (sToSink(*receiver)) {
    if (!(*receiver->sink)(data, bytes)) {
      // Marks the stop as wanted, so GET accepts the CURLE_WRITE_ERROR that returning 0 causes.
      receiver->response->set_stopped();
      return 0;
    }
  } else if (!receiver->response->process(data, bytes, receiver->maxBodyBytes)) {
    // Any count other than bytes makes libcurl end the transfer.
    receiver->overflowed = true;
    return 0;
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
  return bytes;
}

// Unknown or negative counts are reported as 0; returning 0 lets the transfer go on.
int sProgress(void* user, curl_off_t length, curl_off_t received, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const HTTPProgress*>(user);
  (*progress)(received > 0 ? static_cast<uint64_t>(received) : 0,
              length > 0 ? static_cast<uint64_t>(length) : 0);
  return 0;
}

// The error-buffer detail only goes to the log; the exception carries libcurl's short reason and
// the URL.
[[noreturn]] void sFail(CURLcode code, const char* detail, const std::string& url) {
  const char* reason = curl_easy_strerror(code);
  if (detail && detail[0]) {
    Log::log(DEBUG_ServerComm, "GET(%s) failed: %s (%s)\n", url.c_str(), reason, detail);
  } else {
    Log::log(DEBUG_ServerComm, "GET(%s) failed: %s\n", url.c_str(), reason);
  }
  throw std::runtime_error(std::string(reason) + " (" + url + ")");
}

template <typename T>
void sSet(CURL* handle, CURLoption option, T value, const std::string& url) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) sFail(rc, nullptr, url);
}

}  // namespace

// Only values are escaped, and every pair ends in "&": base "h/f" with {a: "x y"} gives
// "h/f?a=x%20y&".
std::string HTTPRequest::BuildUrl(const std::string& baseUrl, const HTTPParameters& parameters) {
  std::string url = baseUrl;
  if (!parameters.empty()) {
    url += "?";
    for (const auto& [key, value] : parameters) {
      std::unique_ptr<char, decltype(&curl_free)> escaped(
          curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
      if (!escaped) throw std::runtime_error("Could not encode the query value for " + key);
      url += key;
      url += "=";
      url += escaped.get();
      url += "&";
    }
  }
  return url;
}

HTTPResponse HTTPRequest::GET(const std::string& baseUrl, const HTTPParameters& parameters,
                              const HTTPLimits& limits, const HTTPProgress& progress, const HTTPSink& sink) {
  CurlHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("Could not create curl instance");

  HTTPResponse response(BuildUrl(baseUrl, parameters));
  // This string lives inside response, which outlives the transfer, so the pointer handed to
  // CURLOPT_URL stays valid.
  const std::string& url = response.get_request();
  CURL* h = handle.get();

  // libcurl writes failure text here during curl_easy_perform, so the buffer must stay in scope
  // until then.
  char detail[CURL_ERROR_SIZE] = "";
  sSet(h, CURLOPT_ERRORBUFFER, detail, url);
  sSet(h, CURLOPT_WRITEFUNCTION, &sReceiveData, url);
  Receiver receiver{&response, limits.maxBodyBytes, false, h, &sink};
  sSet(h, CURLOPT_WRITEDATA, static_cast<void*>(&receiver), url);
  sSet(h, CURLOPT_URL, url.c_str(), url);
  // Firmware must come from the server it claims to be: the peer's
  // certificate chain and its host name are both checked.
  sSet(h, CURLOPT_SSL_VERIFYHOST, 2L, url);
  sSet(h, CURLOPT_SSL_VERIFYPEER, 1L, url);
  // Checking the certificate status is turned off; only the chain and host name checks above
  // apply.
  sSet(h, CURLOPT_SSL_VERIFYSTATUS, 0L, url);
  // The download runs on a worker thread: no signals for name look-up
  // time-outs.
  sSet(h, CURLOPT_NOSIGNAL, 1L, url);
  sSet(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs, url);
  sSet(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond, url);
  sSet(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSeconds, url);
  sSet(h, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs, url);
  if (progress) {
    sSet(h, CURLOPT_XFERINFOFUNCTION, &sProgress, url);
    sSet(h, CURLOPT_XFERINFODATA, static_cast<const void*>(&progress), url);
    // libcurl calls the progress function only after NOPROGRESS is cleared; &progress stays valid
    // because the caller's object outlives the call.
    sSet(h, CURLOPT_NOPROGRESS, 0L, url);
  }

  Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
  const CURLcode rc = curl_easy_perform(h);
  // Checked before rc because an overflow also ends as CURLE_WRITE_ERROR; the partial body is
  // freed before the throw.
  if (receiver.overflowed) {
    const std::string text =
        "Reply from " + url + " exceeds " + std::to_string(limits.maxBodyBytes) + " bytes";
    Log::log(DEBUG_ServerComm, "GET(%s) failed: %s\n", url.c_str(), text.c_str());
    std::string().swap(response.get_response());
    throw std::runtime_error(text);
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.stopped())) sFail(rc, detail, url);

  // A non-200 status is only recorded, not thrown; the caller reads it from the response.
  long status = 0;
  const CURLcode infoRc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (infoRc != CURLE_OK) sFail(infoRc, detail, url);
  response.set_status(status);
  return response;
}
