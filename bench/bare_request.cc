// tessary-bench-bare-request: the floor for a worker started ahead of its input. It links
// JavaScriptCore and libcurl, creates a context and evaluates one expression, then reads its
// standard input to the end (a URL) and GETs that URL once with libcurl, and nothing else.
//
// Like bare_context.cc it includes the libraries' headers although it is not the adapter: it lives
// in bench/, outside the worker, and measures the libraries themselves.

#include <JavaScriptCore/JavaScript.h>
#include <curl/curl.h>
#include <unistd.h>

#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main() {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (context == nullptr) return 1;
  JSStringRef expression = JSStringCreateWithUTF8CString("'https://example.test/' + (6 * 7) + '.png'");
  JSValueRef value = JSEvaluateScript(context, expression, nullptr, nullptr, 0, nullptr);
  JSStringRelease(expression);
  if (value == nullptr || !JSValueIsString(context, value)) return 1;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;

  std::string url;
  char buffer[4096];
  for (ssize_t got; (got = read(0, buffer, sizeof buffer)) > 0;) url.append(buffer, static_cast<std::size_t>(got));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 1;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  JSGlobalContextRelease(context);
  return result == CURLE_OK ? 0 : 1;
}
