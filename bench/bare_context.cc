// tessary-bench-bare-context: the floor for the worker's start-up. It links JavaScriptCore, creates
// a context, evaluates one expression and ends, and nothing else.
//
// It includes JavaScriptCore's headers although it is not the engine adapter: it lives in bench/,
// outside the worker, and measures the library itself.

#include <JavaScriptCore/JavaScript.h>

int main() {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (context == nullptr) return 1;
  JSStringRef expression = JSStringCreateWithUTF8CString("'https://example.test/' + (6 * 7) + '.png'");
  JSValueRef value = JSEvaluateScript(context, expression, nullptr, nullptr, 0, nullptr);
  JSStringRelease(expression);
  bool isText = value != nullptr && JSValueIsString(context, value);
  JSGlobalContextRelease(context);
  return isText ? 0 : 1;
}
