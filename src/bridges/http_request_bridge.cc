#include "bridges/http_request_bridge.h"

namespace tessary {

// Placeholder until the bridge is written: installs nothing.
void installHttpRequestBridge(JsContext&, const RunState&) {}

}  // namespace tessary
