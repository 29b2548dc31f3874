#include "bridges/upload_file_bridge.h"

namespace tessary {

// Placeholder until the bridge is written: installs nothing.
void installUploadFileBridge(JsContext&, const RunState&, const WorkerInput&, const ProgressHandler&) {}

}  // namespace tessary
